/*
 * Builds the banner and its links and routes their clicks. A left press on a link goes to Open,
 * which either runs onActivate or passes the address through buildQuery to the opener. The banner
 * gives its links lambdas that read its own buildQuery and onLogout at click time, so the owner
 * may set those after construction. The opener is kept by pointer and has to stay alive while the
 * links can be clicked.
 */
#include "desktop/shell/title_bar.h"

#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include "desktop/shell/dbus_conversions.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/image_fit.h"
#include "desktop/shell/look.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/vyk_button.h"
#include "desktop/shell/web_addresses.h"
#include "desktop/shell/window_texts.h"
#include "platform/locations.h"

namespace velmo::desktop
{

namespace
{

// The link button's picture: a small globe.
QImage LinkButtonIcon(bool hot)
{
    QImage image(20, 20, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the parts outside the globe need clearing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = hot ? QColor(0xFF, 0x4D, 0x00) : QColor(0x36, 0x5f, 0x91);
    painter.setPen(QPen(ink, 1.5));
    painter.drawEllipse(QRectF(2, 2, 16, 16));
    painter.drawEllipse(QRectF(6, 2, 8, 16));
    painter.drawLine(QPointF(2, 10), QPointF(18, 10));
    return image;
}

} // namespace

CAutoLoginLinkCtrl::CAutoLoginLinkCtrl(bool underline, QWidget* parent)
    : QLabel(parent), m_bUnderline(underline)
{
    QFont font = ProgramFont(16);
    font.setWeight(QFont::Medium);
    setFont(font);
    setTextFormat(Qt::RichText);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setCursor(Qt::PointingHandCursor);
    Restyle(false);
}

void CAutoLoginLinkCtrl::SetLink(const QString& text, const std::u16string& address)
{
    m_text = text;
    m_address = address;
    setToolTip(text);
    // Draws the new text in the normal colour even if the pointer is over the link; the next enter
    // event colours it again.
    Restyle(false);
}

// A COLORREF keeps red in its low byte, so 0x88211D becomes #1D2188, while 0x800080 is the same
// both ways.
void CAutoLoginLinkCtrl::Restyle(bool hover)
{
    // Link colour COLORREF 0x88211D and hover 0x800080, as RGB.
    const QString colour = hover ? QStringLiteral("#800080") : QStringLiteral("#1D2188");
    // The label takes rich text, so the text is escaped: a user name with an angle bracket must
    // appear as typed.
    setText(QStringLiteral("<span style=\"color:%1;%2\">%3</span>")
                .arg(colour,
                     m_bUnderline ? QStringLiteral(" text-decoration:underline") : QString(),
                     m_text.toHtmlEscaped()));
}

// Returns the address handed to the opener, after buildQuery, or an empty string when the link is
// in callback mode or has nothing to open. An empty address never reaches buildQuery.
std::u16string CAutoLoginLinkCtrl::Open()
{
    if (m_bAutoLogin == 0) {
        if (onActivate)
            onActivate();
        return {};
    }
    if (m_address.empty() || opener == nullptr)
        return {};
    const std::u16string target = buildQuery ? buildQuery(m_address) : m_address;
    opener->Open(target);
    return target;
}

void CAutoLoginLinkCtrl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Open();
    else
        QLabel::mousePressEvent(event);
}

void CAutoLoginLinkCtrl::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    Restyle(true);
}

void CAutoLoginLinkCtrl::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    Restyle(false);
}

CTitleBar::CTitleBar(const QSize& size, const std::string& programDir, UrlOpener& opener,
                     QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("183"));
    setFixedSize(size);
    m_logoPath = QString::fromStdString(platform::JoinPath(programDir, "res/VelmoLOGO_new.png"));
    // Fits the logo into the 183 by 40 dialog-unit area less 8 at each side and 6 at top and
    // bottom. m_logoPath has to be set first, since the fit takes it.
    m_logoRect =
        Util_GetImageFitRect(m_logoPath, DialogUnitsRect(0, 0, 183, 40).adjusted(8, 6, -8, -6));

    m_linkButton = new CVykButton(false, this);
    m_linkButton->setObjectName(QStringLiteral("1137"));
    m_linkButton->setGeometry(DialogUnitsRect(502, 22, 16, 15));
    m_linkButton->SetIcon(LinkButtonIcon(true), LinkButtonIcon(false));
    m_linkButton->m_bTransparent = true;
    m_linkButton->m_bDrawFlatFocus = false;
    m_linkButton->SetDefaultCursor();
    m_linkButton->SetLinkAddress(kSupportAddress, &opener);
    m_linkButton->setFocusPolicy(Qt::NoFocus);

    m_account = new CAutoLoginLinkCtrl(true, this);
    m_account->setObjectName(QStringLiteral("1184"));
    m_account->setGeometry(DialogUnitsRect(328, 5, 139, 12));
    m_account->opener = &opener;
    // While the banner has no buildQuery, the plain address is opened.
    m_account->buildQuery = [this](const std::u16string& address) {
        return buildQuery ? buildQuery(address) : address;
    };

    m_logout = new CAutoLoginLinkCtrl(true, this);
    m_logout->setObjectName(QStringLiteral("1185"));
    m_logout->setGeometry(DialogUnitsRect(470, 5, 45, 12));
    // Makes Open run onActivate, so the empty address given below is never used.
    m_logout->m_bAutoLogin = 0;
    m_logout->SetLink(QString::fromStdU16String(UiText(wintext::IDC_BTN_LOGOUT)), {});
    m_logout->onActivate = [this] {
        if (onLogout)
            onLogout();
    };

    m_hidden = new CAutoLoginLinkCtrl(false, this);
    m_hidden->setObjectName(QStringLiteral("1186"));
    m_hidden->setGeometry(DialogUnitsRect(242, 23, 225, 15));
    m_hidden->hide();
}

void CTitleBar::SetUserName(const std::u16string& userName, const std::u16string& accountHome)
{
    // With an empty accountHome the name is still shown, but a click opens nothing.
    m_account->SetLink(QString::fromStdU16String(userName), accountHome);
}

void CTitleBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0xfb, 0xfc, 0xfd));
    gradient.setColorAt(1, QColor(0xe8, 0xee, 0xf4));
    painter.fillRect(rect(), gradient);
    // Loaded again at each paint; a missing or unreadable file gives a null image, and the banner
    // then shows only the gradient and the line.
    QImage logo(m_logoPath);
    if (!logo.isNull() && !m_logoRect.isEmpty()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(m_logoRect, logo);
    }
    painter.setPen(QColor(0xA7, 0xA7, 0xA7));
    // height() - 1 is the last row inside the widget; a line at height() would be clipped.
    painter.drawLine(0, height() - 1, width(), height() - 1);
}

} // namespace velmo::desktop
