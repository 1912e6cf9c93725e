#pragma once

#include <memory>
#include <string>

#include <QtCore/QRectF>
#include <QtWidgets/QDialog>

#include "desktop/shell/seams.h"
#include "desktop/shell/service_call_thread.h"
#include "desktop/shell/ui_text.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The sign-in dialog: e-mail and password, the service's sign-in polled once a second under a
// countdown, every outcome mapped to a message, a notice or the update offer. The sign-in is
// asked and polled over one connection (the service-call thread's), which its outcome belongs
// to. A sign-in the service refused to start ends the attempt with a message; one it answered
// busy is asked again each tick, a note saying so, until the countdown ends. It also carries
// the silent sign-in with the stored credentials.
namespace velmo::desktop
{

class CVELMOGUIApp;
class CProxySetting;
class CBusyPicture;
class CVykButton;
struct SignInResultData;

class CVELMOLoginDlg : public QDialog
{
    Q_OBJECT

  public:
    static constexpr int kTimerId = 2000;
    static constexpr int kTickMs = 1000;
    static constexpr int kCountdownStart = 60;

    explicit CVELMOLoginDlg(CVELMOGUIApp& app, QWidget* parent = nullptr);
    ~CVELMOLoginDlg() override;

    // Trims the e-mail in place; shows why and answers false when it cannot be sent.
    bool ValidateInput(std::u16string& email, const std::u16string& password);
    void OnOK();
    void OnCancel();
    void OnTimerTick();
    // 0 signed in, 1 an update was required, 3 the service was lost, 4 any other failure.
    int SilentSignIn();
    void OnSignUp();
    void OnForgotPassword();
    void OnProxySettings();

    // The program-wide countdown.
    static int Countdown();
    static void ResetCountdown();

    QLineEdit* EmailEdit() const { return m_email; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QPushButton* LoginButton() const { return m_login; }
    QLabel* CountdownLabel() const { return m_countdown; }
    // Shown in the countdown's place while another sign-in keeps this one waiting.
    QLabel* NoteLabel() const { return m_note; }
    bool Polling() const { return m_timer != 0 || m_signInCall.pending; }
    std::u16string Email() const { return m_strEmail; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    // Asks the service to sign in, off the main thread; the answer comes to OnSignInAsked.
    void AskSignIn();
    void OnSignInAsked(const ServiceResult& result, int32_t started);
    // Busy: the note shows and the next tick asks again.
    void WaitForTurn();
    void ShowNote(bool shown);
    // The poll's answer, on the main thread.
    void OnSignInResult(const ServiceResult& result, std::unique_ptr<SignInResultData> record,
                        int32_t flag);
    void BuildControls();
    void SetInputsEnabled(bool enabled);
    void ShowBusy(bool busy);
    void ShowBox(const UiTextEntry& text, const std::u16string& caption, BoxIcon icon);
    // Ends a signing-in attempt with a message and the inputs back.
    void EndAttempt(const UiTextEntry& text, const std::u16string& caption, BoxIcon icon);
    void OnSuccess(std::unique_ptr<SignInResultData> record);
    void OnFailure(int code, const SignInResultData& record);
    void StartTick();
    void ShowTray();
    void HideTray();
    std::u16string Caption() const;

    CVELMOGUIApp& m_app;
    std::u16string m_strEmail;
    std::u16string m_strPassword; // never shown or logged
    int m_nResult = -1;
    int m_nCode = -1;
    Scheduler::TimerId m_timer = 0;
    CallGate m_signInCall; // the sign-in's ask and its polls
    bool m_askAgain = false;
    QRectF m_logoRect;
    QString m_logoPath;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_login = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_signUp = nullptr;
    CVykButton* m_forgot = nullptr;
    CVykButton* m_proxy = nullptr;
    QLabel* m_countdown = nullptr;
    QLabel* m_note = nullptr;
    CBusyPicture* m_busy = nullptr;
    std::unique_ptr<CProxySetting> m_proxyDialog;
};

} // namespace velmo::desktop
