/*
 * Offers two large buttons, the former places or a folder, and keeps the choice for the caller to
 * read after the dialog has closed. The constructor creates the buttons and their captions, and
 * resizeEvent and paintEvent both work from ButtonArea, so the buttons and the frame around them
 * stay in step. A choice sets m_answer and then accepts; a refused or cancelled one leaves it as
 * it was.
 */
#include "desktop/pages/restore_select_dlg.h"

#include <QtGui/QPainter>
#include <QtWidgets/QPushButton>

#include "desktop/pages/restore_texts.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/vyk_button.h"

namespace velmo::desktop
{

QString RestoreChoiceMarkup(const QString& title, const QString& sentence, const QString& sizeLine,
                            const QString& timeLine)
{
    // All four values go into one arg() call, which fills the places in a single pass. With
    // chained calls, a "%2" inside the title would be taken for a place to fill.
    return QStringLiteral("<table cellspacing='0' cellpadding='0'><tr>"
                          "<td valign='top'><img src=':/velmo/glyph.png'></td>"
                          "<td style='padding-left:5px'>"
                          "<div style='color:#151c55; font-size:20px'>%1</div>"
                          "<div style='font-size:11px'>%2</div>"
                          "<div style='font-size:11px'>%3</div>"
                          "<div style='font-size:11px'>%4</div></td></tr></table>")
        .arg(title.toHtmlEscaped(), sentence.toHtmlEscaped(), sizeLine.toHtmlEscaped(),
             timeLine.toHtmlEscaped());
}

CVELMORestoreSelectDlg::CVELMORestoreSelectDlg(const RestoreSelectInfo& info, Prompter& prompter,
                                               const QString& now, QWidget* parent)
    : QDialog(parent), m_info(info), m_prompter(prompter), m_overwrite(new CVELMOButton(this)),
      m_newFolder(new CVELMOButton(this)), m_cancel(new QPushButton(this))
{
    setWindowTitle(UiQText(restoretext::IDS_VELMO));
    setObjectName(QStringLiteral("226"));
    m_overwrite->setObjectName(QStringLiteral("1152"));
    m_newFolder->setObjectName(QStringLiteral("2011"));
    m_cancel->setObjectName(QStringLiteral("2"));
    resize(DialogUnitsRect(0, 0, 386, 234).size());
    m_cancel->setText(UiQText(restoretext::IDC_CANCEL_BUTTON));
    m_cancel->setGeometry(DialogUnitsRect(329, 216, 50, 14));

    // The total arrives as a double and any fraction is dropped, since the formatter takes whole
    // bytes.
    const QString size =
        QString::fromStdU16String(Util_FormatSizeText(static_cast<uint64_t>(info.totalSize)));
    const QString timeLine =
        QStringLiteral("%1: %2 ").arg(UiQText(restoretext::IDS_DATA_MODIFY), now);
    m_overwrite->SetMarkup(RestoreChoiceMarkup(
        UiQText(restoretext::IDS_OVERWRITE), UiQText(restoretext::IDS_XML_CONFIG),
        QStringLiteral("%1:%2").arg(UiQText(restoretext::IDS_SIZE), size), timeLine));
    m_newFolder->SetMarkup(RestoreChoiceMarkup(
        UiQText(restoretext::IDS_SELECT_FOLDER), UiQText(restoretext::IDS_SELECT_NEW_FILE),
        QStringLiteral("%1: %2").arg(UiQText(restoretext::IDS_SIZE), size), timeLine));

    connect(m_overwrite, &QAbstractButton::clicked, this, &CVELMORestoreSelectDlg::OnOverwrite);
    connect(m_newFolder, &QAbstractButton::clicked, this, &CVELMORestoreSelectDlg::OnNewFolder);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QRect CVELMORestoreSelectDlg::ButtonArea() const
{
    QRect area = rect();
    // Leaves the Cancel button's height and 20 pixels free at the bottom. In a dialog 400 high
    // with a 23 high Cancel button, the bottom moves from 399 to 356, so the area is 357 high.
    area.setBottom(area.bottom() - m_cancel->height() - 20);
    return area;
}

void CVELMORestoreSelectDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    const QRect area = ButtonArea();
    // With an area 357 high, this button covers rows 2 to 174 and the other one rows 178 to 355.
    // Rows 175 to 177 stay free for the line that paintEvent draws at 176, so a change to these
    // numbers has to be matched there.
    m_overwrite->setGeometry(area.left() + 2, area.top() + 2, area.width() - 4,
                             area.height() / 2 - 5);
    m_newFolder->setGeometry(area.left() + 2, area.height() / 2, area.width() - 4,
                             area.height() / 2);
}

void CVELMORestoreSelectDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = ButtonArea();
    painter.fillRect(area, palette().color(QPalette::Light));
    painter.setPen(palette().color(QPalette::Shadow));
    // A one-pixel outline is drawn one pixel beyond the rectangle's width and height, so it is
    // made smaller by one to stay inside the area.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    // The gap between the two choices, so they read as two.
    const int middle = area.height() / 2 - 2;
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawLine(area.left() + 8, middle, area.right() - 8, middle);
}

void CVELMORestoreSelectDlg::OnOverwrite()
{
    if (m_info.missingVolumes.empty()) {
        m_answer = kRestoreToFormerPlaces;
        accept();
        return;
    }
    // A single missing volume is named in the message; two or more share a general text. The
    // dialog stays open in both cases, so a folder can still be chosen.
    const std::u16string text =
        m_info.missingVolumes.size() == 1
            ? InsertAfterAngle(UiText(restoretext::IDS_VOLUME_NO_EXIST), m_info.missingVolumes[0])
            : UiText(restoretext::IDS_SOME_NO_EXIST);
    m_prompter.ShowMessage(
        {text, UiText(restoretext::IDS_VELMO), BoxIcon::Information, BoxButtons::Ok});
}

void CVELMORestoreSelectDlg::OnNewFolder()
{
    // Missing media are not looked at here, because a restore into a folder does not write to
    // them.
    m_answer = kRestoreIntoFolder;
    accept();
}

} // namespace velmo::desktop
