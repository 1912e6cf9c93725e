/*
 * Signs a user in, either through the dialog or with the stored credentials and no dialog. In the
 * dialog, OnOK validates the input and AskSignIn hands the request to the service-call thread. Its
 * answer arms a timer, the timer's tick polls for the outcome, and that answer arms the next tick,
 * so an attempt waits on a timer or on a call, not on both. The countdown is shared by these steps
 * and goes down as answers come in. An attempt ends in EndAttempt, OnFailure, OnSuccess or
 * OnCancel. SilentSignIn walks the same states in a loop of its own, calling the service directly.
 */
#include "desktop/shell/login_dlg.h"

#include <QtGui/QCloseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "desktop/shell/account_info.h"
#include "desktop/shell/account_notices.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/event_wait.h"
#include "desktop/shell/image_fit.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/look.h"
#include "desktop/shell/proxy_setting.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/vyk_button.h"
#include "desktop/shell/web_addresses.h"
#include "desktop/shell/window_texts.h"
#include "foundation/base64.h"
#include "platform/locations.h"

namespace velmo::desktop
{

namespace
{

// Lives outside the dialog, so its value outlasts one dialog and is seen by the next. It goes down
// where an answer is handled, not where a tick fires: while a call is held up, the countdown
// stands still.
int g_nSignInCountdown = CVELMOLoginDlg::kCountdownStart;

constexpr int kTrayQuitCommand = 32787;
// The sign-in code of a sign-in that never reached the server.
constexpr int kCodeServerNotReached = 3;

std::u16string Trimmed(const std::u16string& text)
{
    const size_t first = text.find_first_not_of(u" \t");
    if (first == std::u16string::npos)
        return {};
    const size_t last = text.find_last_not_of(u" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

int CVELMOLoginDlg::Countdown()
{
    return g_nSignInCountdown;
}

void CVELMOLoginDlg::ResetCountdown()
{
    g_nSignInCountdown = kCountdownStart;
}

CVELMOLoginDlg::CVELMOLoginDlg(CVELMOGUIApp& app, QWidget* parent)
    : QDialog(parent), m_app(app), m_strEmail(app.m_strUserName)
{
    setObjectName(QStringLiteral("169"));
    setWindowTitle(QString::fromStdU16String(Caption()));
    setFixedSize(DialogUnitsToPixels(202, 248));
    // Escape and Ctrl+Break do nothing here; Enter still presses Login.
    KeyFilter::Apply(this, KeyFilter::kNoEscape | KeyFilter::kNoBreak);
    // Must come before the lines that fill m_email and m_password, whose widgets are created in
    // here.
    BuildControls();
    // The stored password is decoded for the dialog but never shown; a typed one replaces it.
    m_strPassword = Util_Base64DecodeAnsi(app.m_strPassword);
    m_email->setText(QString::fromStdU16String(m_strEmail));
    m_password->clear();
    ShowTray();
}

// The timer's callback and the tray's click handler both hold this dialog's pointer, and the
// scheduler and tray belong to the environment, which goes on without the dialog. Both are
// therefore detached here, even if the dialog is destroyed without OnCancel having run. A timer id
// of 0 means none is waiting.
CVELMOLoginDlg::~CVELMOLoginDlg()
{
    if (m_timer != 0)
        m_app.Environment().scheduler.Stop(m_timer);
    HideTray();
}

std::u16string CVELMOLoginDlg::Caption() const
{
    return UiText(uitext::IDD_LOGIN_DIALOG);
}

// Runs once, from the constructor. The widgets get the dialog as their parent, so Qt deletes them
// with it and the member pointers own nothing.
void CVELMOLoginDlg::BuildControls()
{
    m_logoPath =
        QString::fromStdString(platform::JoinPath(m_app.m_strProgramDir, "res/VelmoLOGO_new.png"));
    m_logoRect = Util_GetImageFitRect(m_logoPath, DialogUnitsRect(21, 6, 158, 32));

    auto* signInGroup = new QGroupBox(this);
    signInGroup->setObjectName(QStringLiteral("2050"));
    signInGroup->setGeometry(DialogUnitsRect(20, 38, 162, 144));
    auto* signUpGroup = new QGroupBox(this);
    signUpGroup->setObjectName(QStringLiteral("2051"));
    signUpGroup->setGeometry(DialogUnitsRect(20, 183, 162, 60));

    auto* emailLabel = new QLabel(UiQText(wintext::IDC_STATIC_EMAIL), this);
    emailLabel->setGeometry(DialogUnitsRect(38, 51, 56, 10));
    m_email = new QLineEdit(this);
    m_email->setObjectName(QStringLiteral("1003"));
    m_email->setGeometry(DialogUnitsRect(38, 62, 126, 14));
    auto* passwordLabel = new QLabel(UiQText(wintext::IDC_STATIC_PSW), this);
    passwordLabel->setGeometry(DialogUnitsRect(38, 86, 94, 11));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("1027"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setGeometry(DialogUnitsRect(38, 98, 126, 14));

    const auto makeLink = [this](const char* id, const QString& text, const QString& tip) {
        auto* link = new CVykButton(false, this);
        link->setObjectName(QString::fromLatin1(id));
        link->setText(text);
        link->SetDefaultCursor();
        link->m_colors.textHot = QColor(29, 32, 172);
        link->m_colors.textFocus = QColor(29, 32, 172);
        link->m_colors.textNormal = QColor(250, 131, 58);
        link->m_bDrawBorder = false;
        link->m_bTransparent = true;
        link->SetTipText(tip);
        // The links can be reached with Tab, but a mouse click on one does not take the focus away
        // from the field being typed in.
        link->setFocusPolicy(Qt::TabFocus);
        link->m_captionFlags = Qt::AlignLeft | Qt::AlignVCenter;
        return link;
    };
    m_forgot = makeLink("2082", UiQText(wintext::IDC_PSW_LINK), UiQText(wintext::IDS_GET_PWD));
    m_forgot->setGeometry(DialogUnitsRect(38, 114, 120, 12));
    m_proxy = makeLink("3", UiQText(wintext::IDC_PROXY_SETTING), UiQText(wintext::IDS_PROXY_TIP));
    m_proxy->setGeometry(DialogUnitsRect(38, 126, 80, 12));

    m_busy = new CBusyPicture(this);
    m_busy->setObjectName(QStringLiteral("1035"));
    m_busy->setGeometry(DialogUnitsRect(92, 136, 20, 14));
    m_busy->hide();
    m_countdown = new QLabel(this);
    m_countdown->setObjectName(QStringLiteral("1078"));
    m_countdown->setAlignment(Qt::AlignCenter);
    m_countdown->setGeometry(DialogUnitsRect(88, 148, 25, 10));
    // Lies on the same row as the countdown label and across it (22 to 180 against 88 to 113 in
    // dialog units), so the two must not be visible together; ShowNote switches between them.
    m_note = new QLabel(UiQText(wintext::IDS_SIGNIN_WAITING), this);
    m_note->setObjectName(QStringLiteral("1079"));
    m_note->setAlignment(Qt::AlignCenter);
    m_note->setGeometry(DialogUnitsRect(22, 148, 158, 10));
    m_note->hide();

    m_login = new QPushButton(UiQText(wintext::IDC_LOGIN_OK), this);
    m_login->setObjectName(QStringLiteral("1"));
    m_login->setDefault(true);
    m_login->setAutoDefault(true);
    m_login->setFont(ProgramFont(14));
    m_login->setGeometry(DialogUnitsRect(38, 160, 54, 17));
    m_cancel = new QPushButton(UiQText(wintext::IDC_LOGIN_CANCEL), this);
    m_cancel->setObjectName(QStringLiteral("2"));
    // Buttons in a QDialog are auto-default unless told otherwise, and a focused one would then
    // take Enter for itself. Cancel and the sign-up button opt out, which leaves Enter to Login.
    m_cancel->setAutoDefault(false);
    m_cancel->setFont(ProgramFont(14));
    m_cancel->setGeometry(DialogUnitsRect(110, 160, 54, 17));

    auto* question = new QLabel(UiQText(wintext::IDC_STATIC_COUNT), this);
    question->setAlignment(Qt::AlignCenter);
    question->setGeometry(DialogUnitsRect(30, 194, 142, 10));
    m_signUp = new QPushButton(UiQText(wintext::IDC_CREATE), this);
    m_signUp->setObjectName(QStringLiteral("1164"));
    m_signUp->setAutoDefault(false);
    QFont big = ProgramFont(18);
    big.setWeight(QFont::Light);
    m_signUp->setFont(big);
    m_signUp->setGeometry(DialogUnitsRect(38, 208, 127, 23));

    connect(m_login, &QPushButton::clicked, this, &CVELMOLoginDlg::OnOK);
    connect(m_cancel, &QPushButton::clicked, this, &CVELMOLoginDlg::OnCancel);
    connect(m_signUp, &QPushButton::clicked, this, &CVELMOLoginDlg::OnSignUp);
    connect(m_forgot, &QAbstractButton::clicked, this, &CVELMOLoginDlg::OnForgotPassword);
    connect(m_proxy, &QAbstractButton::clicked, this, &CVELMOLoginDlg::OnProxySettings);
}

// The tray icon belongs to the environment and is borrowed while the dialog is up. Its handler
// captures the dialog, so HideTray has to run before the dialog goes away. Quit in the menu takes
// the same way out as Cancel.
void CVELMOLoginDlg::ShowTray()
{
    TrayIcon& tray = m_app.Environment().trayIcon;
    tray.SetToolTip(Caption());
    tray.SetClickHandler([this](TrayClick click) {
        if (click != TrayClick::Right)
            return;
        const int chosen = m_app.Environment().trayIcon.PopupMenu(
            {{UiText({u"StatusDialog", u"ID_STATUSDLG_CLOSE", u"Quit"}), kTrayQuitCommand, true}});
        if (chosen == kTrayQuitCommand)
            OnCancel();
    });
    tray.Show();
}

// Drops the handler as well as the icon. It may run more than once for one dialog: code 10 hides
// the tray before the update offer, then OnCancel and the destructor do so again.
void CVELMOLoginDlg::HideTray()
{
    TrayIcon& tray = m_app.Environment().trayIcon;
    tray.SetClickHandler({});
    tray.Hide();
}

void CVELMOLoginDlg::ShowBox(const UiTextEntry& text, const std::u16string& caption, BoxIcon icon)
{
    m_app.Environment().prompter.ShowMessage({UiText(text), caption, icon, BoxButtons::Ok});
}

// The e-mail is changed even when the check fails, as it is trimmed before it is looked at. The
// password is tested for being empty but otherwise left alone, since blanks may belong to it.
bool CVELMOLoginDlg::ValidateInput(std::u16string& email, const std::u16string& password)
{
    email = Trimmed(email);
    const std::u16string caption = UiText(wintext::IDS_LOG_ERR);
    if (email.empty() || password.empty()) {
        ShowBox(wintext::IDS_USER_OR_PWD, caption, BoxIcon::Exclamation);
        return false;
    }
    if (email.find_first_of(u" '") != std::u16string::npos) {
        ShowBox(wintext::IDS_INVALID_USER_OR_PWD, caption, BoxIcon::Exclamation);
        return false;
    }
    return true;
}

// Covers what must not change during an attempt. Cancel, the sign-up button and the password link
// are left out, so the user can still break off while the service is working.
void CVELMOLoginDlg::SetInputsEnabled(bool enabled)
{
    m_login->setEnabled(enabled);
    m_proxy->setEnabled(enabled);
    m_email->setEnabled(enabled);
    m_password->setEnabled(enabled);
}

void CVELMOLoginDlg::ShowBusy(bool busy)
{
    m_busy->setVisible(busy);
}

void CVELMOLoginDlg::StartTick()
{
    m_timer = m_app.Environment().scheduler.Start(kTickMs, true, [this] {
        // Cleared before the tick runs, because this timer is spent: Polling() and OnCancel would
        // otherwise take it for one still waiting. Each further round arms a new one through
        // StartTick.
        m_timer = 0;
        OnTimerTick();
    });
}

void CVELMOLoginDlg::OnOK()
{
    m_strEmail = m_email->text().toStdU16String();
    m_strPassword = m_password->text().toStdU16String();
    if (!ValidateInput(m_strEmail, m_strPassword))
        return;
    // Puts the trimmed address back in the field, so the user sees what is being sent.
    m_email->setText(QString::fromStdU16String(m_strEmail));
    ShowBusy(true);
    // Locked before the service is asked, so a second Enter or click on Login cannot start another
    // attempt beside this one.
    SetInputsEnabled(false);
    m_app.m_nSignInState = 0;
    m_askAgain = false;
    // Without a connection the first tick says so.
    if (m_app.Client() == nullptr) {
        StartTick();
        return;
    }
    AskSignIn();
}

void CVELMOLoginDlg::AskSignIn()
{
    struct Asked {
        ServiceResult result;
        // Refused is the starting value, so an answer of NotReady that leaves it untouched ends
        // the attempt instead of being waited on.
        int32_t started = kSignInRefused;
    };
    m_app.ServiceCalls().CallGated(
        m_signInCall, this,
        [email = m_strEmail, password = m_strPassword,
         remember = static_cast<int32_t>(m_app.m_nSignInFlag)](ServiceApi& api) {
            Asked asked;
            asked.result = api.SignIn(email, password, 60000, remember, asked.started);
            return asked;
        },
        [this](Asked asked) { OnSignInAsked(asked.result, asked.started); }, [] {});
}

// Sorts the start into four ways on. A lost connection closes the dialog, busy waits for its turn,
// and refused ends the attempt with the inputs back. Whatever is left goes on to the poll, where
// GetSignInResult has the last word.
void CVELMOLoginDlg::OnSignInAsked(const ServiceResult& result, int32_t started)
{
    m_app.m_nSignInState = started;
    if (result.Lost()) {
        ShowBox(wintext::IDS_SERVICE_CLOSED, Caption(), BoxIcon::Exclamation);
        OnCancel();
        return;
    }
    if (result.status == ServiceStatus::NotReady) {
        if (started == kSignInBusy) {
            WaitForTurn();
            return;
        }
        // Nothing runs for this attempt: polling would only wait out the countdown.
        EndAttempt(wintext::IDS_SIGNIN_REFUSED, UiText(wintext::IDS_LOG_ERR), BoxIcon::Exclamation);
        return;
    }
    m_askAgain = false;
    ShowNote(false);
    StartTick();
}

void CVELMOLoginDlg::WaitForTurn()
{
    m_askAgain = true;
    ShowNote(true);
    // A busy round has to be counted here, as it does not reach the countdown steps in
    // OnSignInResult. Without this, a sign-in that stays busy would be asked again without end.
    --g_nSignInCountdown;
    StartTick();
}

void CVELMOLoginDlg::ShowNote(bool shown)
{
    m_note->setVisible(shown);
    m_countdown->setVisible(!shown);
}

// The state is put back before the message is shown, so nothing of the old attempt is left while
// the box is up. The inputs return after it, and the focus comes last because a disabled button
// cannot take it.
void CVELMOLoginDlg::EndAttempt(const UiTextEntry& text, const std::u16string& caption,
                                BoxIcon icon)
{
    m_askAgain = false;
    ShowNote(false);
    ShowBusy(false);
    m_countdown->clear();
    g_nSignInCountdown = kCountdownStart;
    ShowBox(text, caption, icon);
    SetInputsEnabled(true);
    m_login->setFocus();
}

// One round of the attempt: shows the countdown, ends it when it has run out, otherwise asks again
// or polls. Starting from 60 with polls that are not ready, the first tick sees 60, the 61st sees
// 0, and the 62nd sees -1 and ends the attempt.
void CVELMOLoginDlg::OnTimerTick()
{
    const int counter = g_nSignInCountdown;
    // Other values leave the label as it is, so "30" stays up until 20 is reached, and from 10
    // down each number shows.
    if (counter == 30 || counter == 20 || (counter >= 0 && counter <= 10))
        m_countdown->setText(QString::number(counter));
    if (counter < 0) {
        if (m_askAgain)
            EndAttempt(wintext::IDS_SIGNIN_BUSY, Caption(), BoxIcon::Exclamation);
        else
            EndAttempt(wintext::IDS_TIME_OUT, Caption(), BoxIcon::None);
        return;
    }
    if (m_app.Client() == nullptr) {
        // Without a connection the attempt cannot go on: say so and give the inputs back.
        EndAttempt(wintext::IDS_SERVICE_CLOSED, Caption(), BoxIcon::Exclamation);
        return;
    }
    // While the start was answered busy, nothing runs for this dialog that could be polled; the
    // request itself is made again.
    if (m_askAgain) {
        AskSignIn();
        return;
    }
    // Asked off the main thread: a slow service must not hold the dialog. The next tick is
    // armed once the answer is in.
    struct Answer {
        ServiceResult result;
        // Created with the answer and moved along with it, so the same record travels from the
        // service-call thread to OnSignInResult and, on success, into the application.
        std::unique_ptr<SignInResultData> record = std::make_unique<SignInResultData>();
        int32_t flag = 1;
    };
    m_app.ServiceCalls().CallGated(
        m_signInCall, this,
        [](ServiceApi& api) {
            Answer answer;
            answer.result = api.GetSignInResult(*answer.record, answer.flag);
            return answer;
        },
        [this](Answer answer) {
            OnSignInResult(answer.result, std::move(answer.record), answer.flag);
        },
        [] {});
}

void CVELMOLoginDlg::OnSignInResult(const ServiceResult& result,
                                    std::unique_ptr<SignInResultData> record, int32_t flag)
{
    if (result.Lost()) {
        ShowBox(wintext::IDS_SERVICE_CLOSED, Caption(), BoxIcon::Exclamation);
        OnCancel();
        return;
    }
    if (result.status == ServiceStatus::NotReady) {
        --g_nSignInCountdown;
        StartTick();
        return;
    }
    if (!result.Ok()) {
        // A failed poll ends the attempt; the inputs come back for another try.
        EndAttempt(wintext::IDS_SERVICE_CLOSED, Caption(), BoxIcon::Exclamation);
        return;
    }
    // Its turn never came while another sign-in ran: asked again, as a busy start is.
    if (static_cast<int>(record->fResult) != 1 &&
        static_cast<int>(record->fSignInCode) == kSignInCodeBusy) {
        WaitForTurn();
        return;
    }
    ShowNote(false);
    m_app.m_nSignInRestoreFlag = flag;
    m_nResult = static_cast<int>(record->fResult);
    m_nCode = static_cast<int>(record->fSignInCode);
    m_app.m_nResumeKind = record->nResumeKind;
    // The XML is read into a copy of the current profile, and the account then takes that copy as
    // a whole.
    UserProfileInfo profile = m_app.m_account.Get().profile;
    Util_ParseProfileXml(record->strProfile, profile);
    m_app.m_account.SetProfile(profile);
    if (m_nResult == 1)
        OnSuccess(std::move(record));
    else
        OnFailure(m_nCode, *record);
    // Counts the round that brought the outcome, after the handlers may have reset the countdown.
    // With one unready poll before it, code 5 leaves 59 (reset to 60, less one), while code 4,
    // which resets nothing, leaves 58.
    --g_nSignInCountdown;
}

// The update offer comes before the sign-in is stored. If the update is taken, the dialog is
// cancelled and name, password and record are not kept; if it is declined, the sign-in completes
// with the dialog already hidden.
void CVELMOLoginDlg::OnSuccess(std::unique_ptr<SignInResultData> record)
{
    ShowBusy(false);
    if (m_app.m_bCheckForUpdate != 0 && record->dwLatestVersion > record->dwInstalledVersion) {
        HideTray();
        hide();
        const int answer = m_app.Environment().steps.RunUpdateOffer(
            m_app, record->strDownloadUrl, Util_FormatVersionNumber(record->dwLatestVersion),
            false);
        if (answer == kIdOk || m_app.m_bUpdateLaunched != 0) {
            m_app.m_bUpdateLaunched = 0;
            OnCancel();
            return;
        }
    }
    m_app.m_strUserName = m_strEmail;
    m_app.m_nSignInFlag = 1;
    // Encoded the way the constructor and SilentSignIn decode it.
    m_app.m_strPassword = Util_Base64EncodeAnsi(m_strPassword);
    g_nSignInCountdown = kCountdownStart;
    m_app.m_bSignedIn = 1;
    // The application owns the record from here on. The download address and version were read
    // above, and the pointer must not be used after this line.
    m_app.m_pSignInResult = std::move(record);
    SetInputsEnabled(true);
    HideTray();
    done(Accepted);
}

// Maps the server's code to what the user sees. Most cases show a message and fall through to the
// common end, which unlocks the inputs. A code without a case, such as 4, does just that, with no
// message and the countdown left where it stood.
void CVELMOLoginDlg::OnFailure(int code, const SignInResultData& record)
{
    ShowBusy(false);
    const std::u16string caption = UiText(wintext::IDS_LOG_ERR);
    const auto message = [&](const UiTextEntry& text) {
        ShowBox(text, caption, BoxIcon::Exclamation);
        m_email->setEnabled(true);
        m_password->setEnabled(true);
        g_nSignInCountdown = kCountdownStart;
    };
    switch (code) {
    case 2:
        message(wintext::IDS_TIME_OUT);
        break;
    case 3:
        message(wintext::IDS_INVALID_SERVER_NAME);
        break;
    case 5:
        message(wintext::IDS_INVALID_USER_OR_PWD);
        break;
    case 8:
        message(wintext::IDS_ALREADY_REG);
        break;
    case 9:
        message(wintext::IDS_REG_COMPUTERS_LIMIT);
        break;
    case 14:
        message(wintext::IDS_SERVICE_MAINTENANCE);
        break;
    // A required update leaves no way to try again, so this case closes the dialog and returns
    // past the common end.
    case 10: {
        HideTray();
        m_app.Environment().steps.RunUpdateOffer(
            m_app, record.strDownloadUrl, Util_FormatVersionNumber(record.dwLatestVersion), true);
        m_nResult = m_nCode = -1;
        OnCancel();
        return;
    }
    case 13: {
        // Set before Prepare(), which picks the notice's form from it, and cleared once the notice
        // is closed. The typed address is used because m_strUserName is written on success and may
        // still name someone else.
        m_app.m_bNotActivatedNotice = 1;
        m_app.m_strNoticeUserName = m_strEmail;
        CComputerdeletedDlg& notice = CComputerdeletedDlg::Instance(m_app);
        notice.Prepare();
        m_app.Environment().prompter.RunModal(notice);
        m_app.m_bNotActivatedNotice = 0;
        m_email->setEnabled(true);
        m_password->setEnabled(true);
        g_nSignInCountdown = kCountdownStart;
        break;
    }
    default:
        break;
    }
    m_nResult = m_nCode = -1;
    m_countdown->clear();
    SetInputsEnabled(true);
}

// Uses the name taken over by the constructor and the stored password. The service is called
// directly on the caller's thread, and messages are shown from here, so the caller has just the
// returned number to act on.
int CVELMOLoginDlg::SilentSignIn()
{
    m_strPassword = Util_Base64DecodeAnsi(m_app.m_strPassword);
    ServiceApi* api = m_app.Client();
    const std::u16string loginCaption = Caption();
    if (api == nullptr) {
        ShowBox(wintext::IDS_SERVICE_CLOSED, loginCaption, BoxIcon::Exclamation);
        return 3;
    }
    int32_t state = kSignInRefused;
    ServiceResult result = api->SignIn(m_strEmail, m_strPassword, 60000, 0, state);
    if (result.Lost()) {
        ShowBox(wintext::IDS_SERVICE_CLOSED, loginCaption, BoxIcon::Exclamation);
        return 3;
    }
    // Busy: asked again each second. Refused: nothing runs, so nothing is polled.
    bool busy = result.status == ServiceStatus::NotReady && state == kSignInBusy;
    bool refused = result.status == ServiceStatus::NotReady && !busy;
    // Polled once a second, no longer than the dialog's countdown, with the windows kept alive.
    auto record = std::make_unique<SignInResultData>();
    int32_t flag = 1;
    bool lost = false;
    ShellEnvironment& env = m_app.Environment();
    // One round of the wait; true ends it. A busy start is asked again, and once taken the round
    // still answers false, so polling begins with the next one. A poll ends the wait on a loss or
    // on a status other than NotReady, unless the outcome says its turn never came.
    const auto answeredNow = [&] {
        if (busy) {
            result = api->SignIn(m_strEmail, m_strPassword, 60000, 0, state);
            lost = result.Lost();
            busy = !lost && result.status == ServiceStatus::NotReady && state == kSignInBusy;
            refused = !lost && !busy && result.status == ServiceStatus::NotReady;
            return lost || refused;
        }
        *record = SignInResultData{};
        result = api->GetSignInResult(*record, flag);
        lost = result.Lost();
        // Its turn never came while another sign-in ran.
        busy = result.Ok() && static_cast<int>(record->fResult) != 1 &&
               static_cast<int>(record->fSignInCode) == kSignInCodeBusy;
        return !busy && (lost || result.status != ServiceStatus::NotReady);
    };
    // A start refused at once skips the wait. Otherwise it is bounded by (60 + 2) * 1000 = 62000
    // ms, with a round each 1000 ms.
    const bool answered =
        !refused && WaitKeepingEventsAlive(env.scheduler, env.clock,
                                           (kCountdownStart + 2) * kTickMs, kTickMs, answeredNow);
    const std::u16string errorCaption = UiText({u"LoginDlg", u"IDS_LOG_ERR", u"Login error."});
    // Checked before the other ends because a refusal can come with answered either way: false
    // when the first ask was refused, true when a later one ended the wait.
    if (refused) {
        ShowBox(wintext::IDS_SIGNIN_REFUSED, errorCaption, BoxIcon::Exclamation);
        return 4;
    }
    if (lost || (answered && !result.Ok())) {
        ShowBox(wintext::IDS_SERVICE_CLOSED, loginCaption, BoxIcon::Exclamation);
        return lost ? 3 : 4;
    }
    if (!answered) {
        ShowBox(busy ? wintext::IDS_SIGNIN_BUSY : wintext::IDS_TIME_OUT, errorCaption,
                BoxIcon::Exclamation);
        return 4;
    }
    m_app.m_nSignInRestoreFlag = flag;
    m_app.m_nResumeKind = record->nResumeKind;
    m_nResult = static_cast<int>(record->fResult);
    m_nCode = static_cast<int>(record->fSignInCode);
    UserProfileInfo profile = m_app.m_account.Get().profile;
    Util_ParseProfileXml(record->strProfile, profile);
    m_app.m_account.SetProfile(profile);
    // The remembered name and password are what was just used, so unlike OnSuccess nothing is
    // written back to them.
    if (m_nResult == 1) {
        m_app.m_pSignInResult = std::move(record);
        return 0;
    }
    // The server is away, but the service is still signed in as this user (its session's user
    // ID comes along): the remembered user sees what it does, and is asked for no password.
    if (m_nCode == kCodeServerNotReached && !record->strUserId.empty()) {
        m_app.m_pSignInResult = std::move(record);
        return 0;
    }
    const std::u16string caption = UiText({u"LoginDlg", u"IDS_LOG_ERR", u"Login error."});
    switch (m_nCode) {
    case 2:
        ShowBox(wintext::IDS_TIME_OUT, caption, BoxIcon::Exclamation);
        break;
    case 3:
        ShowBox(wintext::IDS_INVALID_SERVER_NAME, caption, BoxIcon::Exclamation);
        break;
    case 5:
        ShowBox(wintext::IDS_INVALID_USER_OR_PWD, caption, BoxIcon::Exclamation);
        break;
    case 8:
        ShowBox(wintext::IDS_ALREADY_REG, caption, BoxIcon::Exclamation);
        break;
    case 9:
        ShowBox(wintext::IDS_REG_COMPUTERS_LIMIT, caption, BoxIcon::Exclamation);
        break;
    case 10:
        env.steps.RunUpdateOffer(m_app, record->strDownloadUrl,
                                 Util_FormatVersionNumber(record->dwLatestVersion), true);
        return 1;
    case 13: {
        m_app.m_strNoticeUserName = m_app.m_strUserName;
        m_app.m_bNotActivatedNotice = 1;
        CComputerdeletedDlg& notice = CComputerdeletedDlg::Instance(m_app);
        notice.Prepare();
        env.prompter.RunModal(notice);
        m_app.m_bNotActivatedNotice = 0;
        break;
    }
    default:
        break;
    }
    return 4;
}

// The common way out for Cancel, the close box, the tray's Quit, a lost service and an accepted
// update. The timer and the gate are dealt with first, so neither a tick nor a late answer works
// on a dialog that has ended.
void CVELMOLoginDlg::OnCancel()
{
    if (m_timer != 0) {
        m_app.Environment().scheduler.Stop(m_timer);
        m_timer = 0;
    }
    m_signInCall.Renew(); // an answer still on its way is not acted on
    m_askAgain = false;
    hide();
    HideTray();
    // Ends through done() and not reject(), which is overridden to come back here.
    done(Rejected);
}

void CVELMOLoginDlg::reject()
{
    // Escape is filtered out; the close box and Cancel come here.
    OnCancel();
}

void CVELMOLoginDlg::closeEvent(QCloseEvent* event)
{
    // The event is refused because OnCancel hides and ends the dialog itself.
    event->ignore();
    OnCancel();
}

void CVELMOLoginDlg::OnSignUp()
{
    m_app.Environment().urlOpener.Open(kSignUpAddress);
}

void CVELMOLoginDlg::OnForgotPassword()
{
    m_app.Environment().urlOpener.Open(kResetPasswordAddress);
}

void CVELMOLoginDlg::OnProxySettings()
{
    // Created on first use and kept for later ones, so the fields are loaded again before each
    // showing.
    if (!m_proxyDialog)
        m_proxyDialog = std::make_unique<CProxySetting>(m_app, this);
    m_proxyDialog->LoadFields();
    m_app.Environment().prompter.RunModal(*m_proxyDialog);
}

void CVELMOLoginDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    QPainter painter(this);
    const QImage logo(m_logoPath);
    // An image that cannot be read, or an empty rectangle, leaves the space blank; the dialog
    // works without its logo.
    if (!logo.isNull() && !m_logoRect.isEmpty()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(m_logoRect, logo);
    }
}

} // namespace velmo::desktop
