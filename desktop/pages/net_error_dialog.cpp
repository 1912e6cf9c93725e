/*
 * Builds a small fixed-size message box whose wording and buttons are settled once, in the
 * constructor, by the Form it is given. The widgets are first created for a single OK; the switch
 * then puts in the text, and for PathTooLong turns OK into Skip and reveals Cancel. Only after
 * that is the button row measured and centred.
 */
#include "desktop/pages/net_error_dialog.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "desktop/pages/page_texts.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/window_texts.h"

namespace velmo::desktop
{

NetErrorDialog::NetErrorDialog(Form form, QWidget* parent) : QDialog(parent), m_form(form)
{
    setWindowTitle(UiQText(pagetext::IDS_VELMO_ERROR));
    setFixedSize(DialogUnitsToPixels(240, 77));
    setStyleSheet(QStringLiteral("NetErrorDialog { background: rgb(238, 238, 238); }"));

    m_text = new QLabel(this);
    m_text->setGeometry(DialogUnitsRect(3, 13, 233, 25));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_text->setFont(ProgramFont(15));

    m_ok = new QPushButton(UiQText(wintext::IDC_UPGRADE_OK), this);
    m_ok->setGeometry(DialogUnitsRect(94, 52, 50, 14));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(UiQText(pagetext::IDS_DOWNLOAD_CANCEL), this);
    m_cancel->setGeometry(DialogUnitsRect(145, 52, 50, 14));
    m_cancel->hide();
    // Hiding Cancel does not take away the rejected result: Escape or closing the window still
    // rejects the dialog in the forms that show a single OK.
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    m_ok->setFont(ProgramFont(15));
    switch (form) {
    case Form::PathTooLong:
        m_text->setText(UiQText(pagetext::IDS_DOWNLOAD_RESULT));
        m_ok->setText(UiQText(pagetext::IDS_DOWNLOAD_SKIP));
        m_cancel->show();
        break;
    case Form::OverwriteRefused:
        m_text->setText(UiQText(pagetext::IDS_ERROR_OVERWRITE));
        break;
    case Form::UpdateError:
        m_text->setText(UiQText(pagetext::IDS_UPDATE_ERROR));
        break;
    }
    // One button sits in the middle; Skip and Cancel are centred together.
    const int gap = DialogUnitsToPixels(1, 0).width();
    // isVisibleTo, because the dialog itself is not shown yet and isVisible would be false for
    // Cancel too. In dialog units, one button starts at (240 - 50) / 2 = 95, and two at about (240
    // - 101) / 2 = 69.
    const int buttons = m_ok->width() + (m_cancel->isVisibleTo(this) ? gap + m_cancel->width() : 0);
    const int left = (width() - buttons) / 2;
    m_ok->move(left, m_ok->y());
    m_cancel->move(left + m_ok->width() + gap, m_cancel->y());
}

QString NetErrorDialog::Text() const
{
    return m_text->text();
}

} // namespace velmo::desktop
