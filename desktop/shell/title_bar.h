#pragma once

#include <functional>
#include <string>

#include <QtCore/QRectF>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

// The title banner across the top of the main window: the logo, the signed-in account as a
// link to its web home (opened signed in), a Logout link and a small link button.
namespace velmo::desktop
{

class CVykButton;
class UrlOpener;

// A link label. With auto-login its address gets the web sign-in query when clicked; without,
// a click runs onActivate instead (the Logout link) and opens nothing.
class CAutoLoginLinkCtrl : public QLabel
{
    Q_OBJECT

  public:
    CAutoLoginLinkCtrl(bool underline, QWidget* parent = nullptr);

    void SetLink(const QString& text, const std::u16string& address);
    int m_bAutoLogin = 1;
    std::function<void()> onActivate;
    // Builds the address to open (with the sign-in query); set by the banner.
    std::function<std::u16string(const std::u16string&)> buildQuery;
    UrlOpener* opener = nullptr;
    // Answers what was opened, or empty.
    std::u16string Open();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void Restyle(bool hover);

    bool m_bUnderline;
    QString m_text;
    std::u16string m_address;
};

class CTitleBar : public QWidget
{
    Q_OBJECT

  public:
    // linkButtonAddress: the build's address behind button 1137.
    CTitleBar(const QSize& size, const std::string& programDir, UrlOpener& opener,
              QWidget* parent = nullptr);

    void SetUserName(const std::u16string& userName, const std::u16string& accountHome);
    CAutoLoginLinkCtrl* AccountLink() const { return m_account; }
    CAutoLoginLinkCtrl* LogoutLink() const { return m_logout; }
    CVykButton* LinkButton() const { return m_linkButton; }

    std::function<std::u16string(const std::u16string&)> buildQuery;
    // Runs the log-out (the main window's CTitleBar::Logout).
    std::function<void()> onLogout;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_logoPath;
    QRectF m_logoRect;
    CVykButton* m_linkButton = nullptr;
    CAutoLoginLinkCtrl* m_account = nullptr;
    CAutoLoginLinkCtrl* m_logout = nullptr;
    CAutoLoginLinkCtrl* m_hidden = nullptr;
};

} // namespace velmo::desktop
