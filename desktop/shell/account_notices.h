#pragma once

#include <QtWidgets/QDialog>

class QLabel;
class QPushButton;

// The account notices (not activated, proxy warning, computer not bound), the upgrade notice
// and the About box.
namespace velmo::desktop
{

class CVELMOGUIApp;
class UrlOpener;

// One notice for the whole run; its form follows the application's flags when it is built.
class CComputerdeletedDlg : public QDialog
{
    Q_OBJECT

  public:
    enum class Form { NotActivated, ProxyWarning, NotBound };

    // The program's one notice, made on first use.
    static CComputerdeletedDlg& Instance(CVELMOGUIApp& app);
    static void ReleaseInstance();

    // Sets the form from the application's flags; call before each modal run.
    void Prepare();
    Form CurrentForm() const { return m_form; }
    QString Text() const;
    // Button 1009: opens the activation page again and closes.
    void OnResendActivation();

  private:
    explicit CComputerdeletedDlg(CVELMOGUIApp& app);

    CVELMOGUIApp& m_app;
    Form m_form = Form::NotBound;
    QLabel* m_text = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_resend = nullptr;
    QPushButton* m_ignore = nullptr;
};

// The storage text of the upgrade notice: the free space (never below 0) put right after the
// first "<" of the template (at its start when it has none).
QString UpgradeSpaceText(const std::u16string& templ, uint64_t used, uint64_t total);

class CUpgradeDialog : public QDialog
{
    Q_OBJECT

  public:
    // quotaFlag: the account has no space left or runs low (the status polling decides).
    CUpgradeDialog(CVELMOGUIApp& app, bool quotaFlag, QWidget* parent = nullptr);
    QString Text() const;
    void OnOk();

  private:
    CVELMOGUIApp& m_app;
    QLabel* m_text = nullptr;
};

class CAboutDlg : public QDialog
{
    Q_OBJECT

  public:
    CAboutDlg(CVELMOGUIApp& app, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QLabel* m_license = nullptr;
    QPushButton* m_ok = nullptr;
};

} // namespace velmo::desktop
