/*
 * Builds the account notices, the upgrade notice and the About box as fixed-size dialogs laid out
 * in dialog units. The account notice is one shared object: Instance makes it on first use,
 * Prepare picks its text and buttons from flags on the application object, and ReleaseInstance
 * destroys it. The upgrade notice and the About box take what they show when they are constructed
 * and do not follow later changes. Web pages are opened through the URL opener in the
 * application's environment, so the dialogs never start a browser themselves.
 */
#include "desktop/shell/account_notices.h"

#include <memory>

#include <QtCore/QUrl>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "desktop/shell/account_info.h"
#include "desktop/shell/dbus_conversions.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/look.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/web_addresses.h"
#include "desktop/shell/window_texts.h"
#include "foundation/base64.h"
#include "platform/locations.h"

namespace velmo::desktop
{

namespace
{

// Instance and ReleaseInstance share this slot. Left alone, a function-local static is destroyed
// only at process exit, while a Qt widget has to go before QApplication does; ReleaseInstance
// exists to empty it in time.
std::unique_ptr<CComputerdeletedDlg>& NoticeSlot()
{
    static std::unique_ptr<CComputerdeletedDlg> notice;
    return notice;
}

} // namespace

// The app argument matters only while the slot is empty; later calls return the existing notice,
// still bound to the application it was built with.
CComputerdeletedDlg& CComputerdeletedDlg::Instance(CVELMOGUIApp& app)
{
    std::unique_ptr<CComputerdeletedDlg>& slot = NoticeSlot();
    // The constructor is private, which std::make_unique could not reach, hence the plain new.
    if (!slot)
        slot.reset(new CComputerdeletedDlg(app));
    return *slot;
}

// Harmless when no notice was made. References from earlier Instance calls dangle afterwards, and
// the next Instance call builds a new notice.
void CComputerdeletedDlg::ReleaseInstance()
{
    NoticeSlot().reset();
}

// Creates the widgets of all the forms at once. The text stays empty and all three buttons count
// as visible until Prepare has run.
CComputerdeletedDlg::CComputerdeletedDlg(CVELMOGUIApp& app) : m_app(app)
{
    setWindowTitle(QStringLiteral("Velmo"));
    setFixedSize(DialogUnitsToPixels(238, 74));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("2083"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setFont(ProgramFont(16));
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("1008"));
    // Two buttons read "OK" but do different things: this one opens the activation page, m_ok
    // merely closes. Prepare shows one of them at a time.
    m_resend = new QPushButton(QStringLiteral("OK"), this);
    m_resend->setObjectName(QStringLiteral("1009"));
    m_ignore = new QPushButton(QStringLiteral("Ignore"), this);
    m_ignore->setObjectName(QStringLiteral("2091"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_resend);
    buttons->addWidget(m_ok);
    buttons->addWidget(m_ignore);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text, 1);
    layout->addLayout(buttons);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ignore, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_resend, &QPushButton::clicked, this, &CComputerdeletedDlg::OnResendActivation);
}

void CComputerdeletedDlg::Prepare()
{
    // The order is a priority. With both the activation flag and a proxy flag set, the activation
    // form wins; NotBound is what remains when none of the three flags is set.
    if (m_app.m_bNotActivatedNotice != 0)
        m_form = Form::NotActivated;
    else if (m_app.m_bProxyAddressWarning != 0 || m_app.m_bProxyCredentialsWarning != 0)
        m_form = Form::ProxyWarning;
    else
        m_form = Form::NotBound;
    const bool activation = m_form == Form::NotActivated;
    m_text->setText(activation                     ? UiQText(wintext::IDS_INACTIVE_ACCOUNT)
                    : m_form == Form::ProxyWarning ? UiQText(wintext::IDS_PROXY_ERROR)
                                                   : UiQText(wintext::IDC_NOTIFY_SENTENCES));
    m_resend->setVisible(activation);
    m_ignore->setVisible(activation);
    m_ok->setVisible(!activation);
    // The default moves along with the visibility, so Enter acts on the button the user can see.
    m_resend->setDefault(activation);
    m_ok->setDefault(!activation);
}

QString CComputerdeletedDlg::Text() const
{
    return m_text->text();
}

void CComputerdeletedDlg::OnResendActivation()
{
    // The Base64 is percent-encoded: a raw "+" would arrive as a blank.
    const std::u16string base64 = Util_Base64EncodeAnsi(m_app.m_strNoticeUserName);
    // Base64 padding and slashes are escaped too: "=" becomes "%3D" and "/" becomes "%2F". The
    // result is pure ASCII, which makes the fromLatin1 below lossless.
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdU16String(base64));
    const std::u16string address =
        AccountAddress(m_app.m_strServerWebName, u"/login_customer.php?referrer=") +
        QString::fromLatin1(encoded).toStdU16String();
    m_app.Environment().urlOpener.Open(address);
    // The result is Rejected, the same as for Ignore, so a caller cannot tell the two apart by it.
    reject();
}

QString UpgradeSpaceText(const std::u16string& templ, uint64_t used, uint64_t total)
{
    // More used than the total leaves nothing free, never a wrapped-around size.
    const uint64_t free = used > total ? 0 : total - used;
    QString text = QString::fromStdU16String(templ);
    const int at = text.indexOf(QLatin1Char('<'));
    // For the template "Left: <>" the "<" is at 6 and the size goes in at 7, between the brackets.
    // Without a "<" indexOf gives -1 and the size goes in at 0.
    text.insert(at < 0 ? 0 : at + 1, QString::fromStdU16String(Util_FormatSizeText(free)));
    return text;
}

CUpgradeDialog::CUpgradeDialog(CVELMOGUIApp& app, bool quotaFlag, QWidget* parent)
    : QDialog(parent), m_app(app)
{
    setWindowTitle(UiQText(wintext::IDD_EXCEED_NOTIFY));
    setFixedSize(DialogUnitsToPixels(240, 77));
    m_text = new QLabel(QStringLiteral("You will exceed your available space. "), this);
    m_text->setObjectName(QStringLiteral("2021"));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setFont(ProgramFont(15));
    if (quotaFlag) {
        // One snapshot supplies both numbers, so the used and total space belong together even if
        // the polling thread refreshes them meanwhile.
        const AccountFigures::Snapshot figures = app.m_account.Get();
        m_text->setText(UpgradeSpaceText(UiText(wintext::IDS_UPGRADE_USEDSPACE),
                                         figures.profile.m_ullUsedSpace,
                                         figures.profile.m_ullTotalSpace));
        setWindowTitle(UiQText(wintext::IDS_ACCOUNT_SUBSCRIBE));
    }
    auto* ok = new QPushButton(UiQText(wintext::IDC_UPGRADE_OK), this);
    ok->setObjectName(QStringLiteral("2066"));
    auto* cancel = new QPushButton(UiQText(wintext::IDC_UPGRADE_Cancel), this);
    cancel->setObjectName(QStringLiteral("2040"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text, 1);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &CUpgradeDialog::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString CUpgradeDialog::Text() const
{
    return m_text->text();
}

void CUpgradeDialog::OnOk()
{
    m_app.Environment().urlOpener.Open(
        Util_BuildAutoLoginQuery(AccountAddress(m_app.m_strServerWebName, u"/login.php/"),
                                 m_app.m_strUserName, m_app.m_strPassword));
    accept();
}

CAboutDlg::CAboutDlg(CVELMOGUIApp& app, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(UiQText(wintext::IDC_ABOUT_TITLE));
    setFixedSize(DialogUnitsToPixels(317, 220));
    // DialogUnitsToPixels yields a QSize, so the position is converted as if it were a size and
    // then turned into a point.
    const auto place = [](QWidget* widget, int x, int y, int w, int h) {
        const QSize origin = DialogUnitsToPixels(x, y);
        widget->setGeometry(
            QRect(QPoint(origin.width(), origin.height()), DialogUnitsToPixels(w, h)));
    };
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("2039"));
    place(picture, 8, 8, 105, 187);
    const QPixmap about(
        QString::fromStdString(platform::JoinPath(app.m_strProgramDir, "res/ABOUT.bmp")));
    // A missing or unreadable picture gives a null pixmap; the label then stays empty and the rest
    // of the box is unaffected.
    if (!about.isNull())
        picture->setPixmap(
            about.scaled(picture->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    auto* name = new QLabel(QStringLiteral("Velmo"), this);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    place(name, 128, 8, 114, 10);
    // "Version" and the number, with the blank the template's "Version 1.0.0" had.
    QString versionText = UiQText(wintext::IDC_ABOUT_APPVERSION);
    // An empty label text gets no blank, so the number then stands alone without a leading space.
    if (!versionText.isEmpty() && !versionText.endsWith(QLatin1Char(' ')))
        versionText += QLatin1Char(' ');
    auto* version =
        new QLabel(versionText + QString::fromStdU16String(app.m_strDisplayVersion), this);
    version->setTextFormat(Qt::PlainText);
    place(version, 128, 22, 174, 10);
    auto* copyright = new QLabel(UiQText(wintext::IDC_ABOUT_COPYRIGHT), this);
    copyright->setTextFormat(Qt::PlainText);
    place(copyright, 128, 36, 174, 10);
    m_license = new QLabel(this);
    m_license->setObjectName(QStringLiteral("2038"));
    // The label is rich text, so the link text is HTML-escaped. Passing both values in one arg
    // call keeps a "%2" inside the address from being taken as a placeholder.
    m_license->setText(QStringLiteral("<a href=\"%1\" style=\"color:#3634F7\">%2</a>")
                           .arg(QString::fromStdU16String(kLicenseAddress),
                                UiQText(wintext::IDC_ABOUT_LICENSE).toHtmlEscaped()));
    m_license->setToolTip(UiQText(wintext::IDC_ABOUT_LICENSE));
    m_license->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // The lambda keeps a bare pointer, so the application's environment must outlive this dialog.
    UrlOpener* opener = &app.Environment().urlOpener;
    connect(m_license, &QLabel::linkActivated, this,
            [opener](const QString& link) { opener->Open(link.toStdU16String()); });
    place(m_license, 127, 63, 87, 14);
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("143"));
    m_ok->setDefault(true);
    place(m_ok, 259, 198, 50, 14);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
}

void CAboutDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    QPainter painter(this);
    painter.setPen(QColor(0xC8, 0xC8, 0xC8));
    // The line runs half the link's height above it, from the link's left edge to the OK button's
    // right edge. In dialog units that is 63 - 14 / 2 = 56, so moving either widget moves the
    // line.
    const int y = m_license->y() - m_license->height() / 2;
    painter.drawLine(m_license->x(), y, m_ok->geometry().right(), y);
}

} // namespace velmo::desktop
