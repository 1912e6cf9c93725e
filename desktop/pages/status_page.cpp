/*
 * Runs the status page: it starts, pauses, resumes and cancels backups and restores through the
 * service and shows their progress. Clicks, service status events and the poller's reports drive
 * it; reports only store the snapshot in m_record, while events and the refresh timer paint from
 * it through UpdateCurUI. The application's m_nOperationState is -1 when idle, 0 or 1 for a
 * running or paused backup, 2 or 3 for a running or paused restore. m_nCommandState is 0 with no
 * command under way, 1 while a job runs and 2 once a pause or a restore's cancellation is asked
 * for.
 */
#include "desktop/pages/status_page.h"

#include <utility>

#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "desktop/pages/gg_progress_bar.h"
#include "desktop/pages/net_error_dialog.h"
#include "desktop/pages/page_texts.h"
#include "desktop/pages/status_display.h"
#include "desktop/pages/status_icons.h"
#include "desktop/shell/account_notices.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/service_call_thread.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/vyk_button.h"
#include "desktop/shell/web_addresses.h"
#include "foundation/property_bag.h"

namespace velmo::desktop
{

namespace
{

constexpr char16_t kCancelBackupQuestion[] = u"Are you sure to cancel the current backup?";
constexpr char16_t kCancelRestoreQuestion[] = u"Are you sure to cancel the current restore?";
// Used twice at the end of a backup: once before the progress display is cleared, and again before
// BackupEndedFinish.
constexpr int kEndPauseMs = 1000;
constexpr int kEndStepMs = 100;

std::u16string T(const UiTextEntry& entry)
{
    return UiText(entry);
}

std::u16string Labelled(const UiTextEntry& label, const std::u16string& value)
{
    return T(label) + u" " + value;
}

QLabel* MakeLabel(QWidget* parent, const QRect& place, Qt::Alignment align)
{
    auto* label = new QLabel(parent);
    label->setGeometry(place);
    label->setAlignment(align | Qt::AlignVCenter);
    label->setFont(ProgramFont(14));
    return label;
}

} // namespace

CVELMOStatusDlg::CVELMOStatusDlg(CVELMOGUIApp& app, StatusPageHost& host,
                                 std::shared_ptr<ServiceApi> pollApi, QWidget* parent)
    : QWidget(parent), m_app(app), m_host(host), m_scheduler(app.Environment().scheduler)
{
    KeyFilter::Apply(this, KeyFilter::kAll);
    // The shared values point into the application, which therefore has to outlive this page. They
    // are all filled in before the poller is made from them.
    m_shared.operationState = &app.m_nOperationState;
    m_shared.account = &app.m_account;
    m_shared.userName = app.m_strUserName;
    m_shared.freeTrialText = UiText(uitext::IDS_ACCOUNT_TYPE_FREE);
    m_shared.onServiceLost = [&app] { app.HandleServiceLost(); };
    // The flag is read under the application's lock because the restore page's thread keeps it.
    // OnRefreshTimer asks this before it treats a restore as paused or ended.
    m_shared.restoreRequestIdle = [&app] {
        std::lock_guard<std::mutex> guard(app.m_restoreRequestLock);
        return app.m_bRestoreRequestIdle != 0;
    };
    Build();
    // Without a poll connection the page still works on events and clicks; SetPollEvent then only
    // counts the requests.
    if (pollApi) {
        m_poller = std::make_unique<StatusPoller>(std::move(pollApi), m_shared);
        // Queued delivery runs OnPolled from the page's own event loop, so it can touch the
        // widgets and m_record without a lock. The connection is made before Start so the first
        // report is not missed.
        connect(m_poller.get(), &StatusPoller::polled, this, &CVELMOStatusDlg::OnPolled,
                Qt::QueuedConnection);
        m_poller->Start();
    }
}

CVELMOStatusDlg::~CVELMOStatusDlg()
{
    // The timers' callbacks hold a pointer to this page, so none may be left to fire after it is
    // gone.
    StopRefresh();
    StopEndTimers();
    m_poller.reset(); // stops the thread before the shared values go
}

void CVELMOStatusDlg::Build()
{
    resize(DialogUnitsToPixels(531, 254));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(240, 240, 240));
    setPalette(palette);

    m_big = new CVykButton(true, this);
    m_big->setGeometry(DialogUnitsRect(221, 63, 88, 81));
    m_big->m_bDrawBorder = false;
    m_big->m_bTransparent = true;
    m_big->SetPressShift(2);
    m_big->SetDefaultCursor();
    m_big->m_colors.backHot = m_big->m_colors.backNormal = m_big->m_colors.backFocus =
        QColor(236, 236, 236);
    m_big->m_imageOrigin = QPoint((m_big->width() - 112) / 2, (m_big->height() - 112) / 2);
    SetLook(BigLook::Start);
    connect(m_big, &QAbstractButton::clicked, this, &CVELMOStatusDlg::OnStartPauseResume);

    struct PageButton {
        QRect place;
        const UiTextEntry* text;
        StatusIcon icon;
    };
    // The position in this table matters: the connections below pass 0 to 3 on to ShowPage, 4
    // opens the about box and 5 gets a web address instead of a handler. Swapping two rows here
    // would swap what the buttons do.
    const PageButton buttons[6] = {
        {DialogUnitsRect(150, 21, 45, 42), &pagetext::IDC_BTN_STATUS_SETTING, StatusIcon::Backup},
        {DialogUnitsRect(105, 82, 45, 42), &pagetext::IDC_BTN_STATUS_RESTORE, StatusIcon::Restore},
        {DialogUnitsRect(330, 21, 45, 42), &pagetext::IDC_BTN_STATUS_OPTIONS, StatusIcon::Options},
        {DialogUnitsRect(150, 144, 45, 42), &pagetext::IDC_BTN_HISTORY, StatusIcon::History},
        {DialogUnitsRect(377, 82, 45, 42), &pagetext::IDC_BTN_STATUS_ABOUT, StatusIcon::About},
        {DialogUnitsRect(330, 144, 45, 42), &pagetext::IDC_BTN_STATUS_SUPPORT, StatusIcon::Support},
    };
    for (int i = 0; i < 6; ++i) {
        auto* button = new CVykButton(false, this);
        // A little wider than the old layout, so "Options" and "History" never clip.
        button->setGeometry(buttons[i].place.adjusted(-12, 0, 12, 0));
        button->setText(UiQText(*buttons[i].text));
        button->m_nAlign = 1;
        button->SetButtonFont(QString(), 16, 500, false, false);
        button->m_colors.textHot = QColor(250, 131, 58);
        button->m_colors.textNormal = button->m_colors.textFocus = QColor(41, 41, 41);
        // One picture serves both looks, so under the pointer only the text changes its colour.
        const QImage icon = DrawStatusIcon(buttons[i].icon);
        button->SetIcon(icon, icon);
        button->m_imageOrigin = QPoint((button->width() - icon.width()) / 2, 6);
        button->m_bDrawBorder = false;
        button->m_bTransparent = true;
        button->SetDefaultCursor();
        m_pageButtons[i] = button;
    }
    connect(m_pageButtons[0], &QAbstractButton::clicked, this, [this] { ShowPage(0); });
    connect(m_pageButtons[1], &QAbstractButton::clicked, this, [this] { ShowPage(1); });
    connect(m_pageButtons[2], &QAbstractButton::clicked, this, [this] { ShowPage(2); });
    connect(m_pageButtons[3], &QAbstractButton::clicked, this, [this] { ShowPage(3); });
    connect(m_pageButtons[4], &QAbstractButton::clicked, this, [this] { m_host.ShowAbout(); });
    m_pageButtons[5]->SetLinkAddress(kSupportAddress, &m_app.Environment().urlOpener);

    m_busy = new CBusyPicture(this);
    m_busy->setObjectName(QStringLiteral("1036"));
    m_busy->setGeometry(DialogUnitsRect(262, 147, 15, 12));
    m_state = MakeLabel(this, DialogUnitsRect(19, 220, 90, 13), Qt::AlignLeft);
    m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE_BACKUP)));
    m_count = MakeLabel(this, DialogUnitsRect(400, 238, 114, 11), Qt::AlignRight);
    m_bar = new CGGProgressBar(this);
    m_bar->setGeometry(DialogUnitsRect(113, 219, 340, 12));
    m_cancel = new QPushButton(UiQText(pagetext::IDS_DOWNLOAD_CANCEL), this);
    m_cancel->setGeometry(DialogUnitsRect(459, 219, 55, 13));
    connect(m_cancel, &QPushButton::clicked, this, &CVELMOStatusDlg::OnCancelButton);
    m_speed = MakeLabel(this, DialogUnitsRect(19, 238, 140, 11), Qt::AlignLeft);
    m_time = MakeLabel(this, DialogUnitsRect(161, 238, 230, 11), Qt::AlignLeft);
    m_error = MakeLabel(this, DialogUnitsRect(137, 198, 256, 11), Qt::AlignHCenter);
    m_error->setStyleSheet(QStringLiteral("color: rgb(180, 40, 40)"));

    // A page without a job shows only its buttons; events and RefreshProgress bring these widgets
    // up when there is something to tell. The casts give the list one element type.
    for (QWidget* hidden : {static_cast<QWidget*>(m_count), static_cast<QWidget*>(m_state),
                            static_cast<QWidget*>(m_bar), static_cast<QWidget*>(m_speed),
                            static_cast<QWidget*>(m_time), static_cast<QWidget*>(m_error),
                            static_cast<QWidget*>(m_cancel), static_cast<QWidget*>(m_busy)})
        hidden->hide();
}

void CVELMOStatusDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QColor(167, 167, 167));
    // The line follows the bar's place, which a hidden widget keeps, so it is drawn at the same
    // height with or without a job.
    const int y = m_bar->y() - 5;
    painter.drawLine(0, y, width(), y);
}

// ----- looks and small steps -------------------------------------------------------------

void CVELMOStatusDlg::SetLook(BigLook look)
{
    // Kept so that OnCancelButton can put the former look back when the service refuses a
    // cancellation.
    m_look = look;
    switch (look) {
    case BigLook::Start:
        // The start look is the only one with a picture of its own for hovering; the other two
        // pass the same picture twice.
        m_big->SetIcon(DrawStatusIcon(StatusIcon::StartHover),
                       DrawStatusIcon(StatusIcon::StartNormal));
        break;
    case BigLook::Pause:
        m_big->SetIcon(DrawStatusIcon(StatusIcon::Pause), DrawStatusIcon(StatusIcon::Pause));
        break;
    case BigLook::Busy:
        m_big->SetIcon(DrawStatusIcon(StatusIcon::Busy), DrawStatusIcon(StatusIcon::Busy));
        break;
    }
}

void CVELMOStatusDlg::SetPollEvent(bool armLowSpace)
{
    // Counted even when there is no poller to start a round.
    ++m_roundRequests;
    if (m_poller)
        m_poller->StartRound(armLowSpace);
}

void CVELMOStatusDlg::ArmRefresh(int ms)
{
    // At most one refresh is pending: arming again replaces the earlier timer and its interval.
    StopRefresh();
    m_refreshTimer = m_scheduler.Start(ms, true, [this] {
        // The id is cleared before the handler runs, because the handler often arms the next
        // refresh. Clearing it afterwards would lose the new timer's id, and StopRefresh could no
        // longer stop it.
        m_refreshTimer = 0;
        OnRefreshTimer();
    });
}

void CVELMOStatusDlg::StopRefresh()
{
    if (m_refreshTimer != 0)
        m_scheduler.Stop(m_refreshTimer);
    m_refreshTimer = 0;
}

void CVELMOStatusDlg::ShowBusy(bool show)
{
    m_busy->setVisible(show);
}

void CVELMOStatusDlg::BusyOff()
{
    // With the command state at 0 the next click on the big button starts or resumes instead of
    // pausing.
    m_nCommandState = 0;
    ShowBusy(false);
}

void CVELMOStatusDlg::ServerWaitLine(bool hideOther)
{
    // The service waits for a server it cannot reach: the run goes on once it answers.
    if (m_record.m_dwWaitingForServer == 0) {
        // With hideOther any error line goes. Without it only the server-wait text is taken away,
        // so another message, such as a full disk, stays.
        if (hideOther || m_error->text() == QString::fromStdU16String(T(pagetext::IDS_SERVER_WAIT)))
            HideErrorLine();
        return;
    }
    m_error->show();
    SetWhenChanged(m_error, T(pagetext::IDS_SERVER_WAIT));
}

void CVELMOStatusDlg::HideErrorLine()
{
    m_error->clear();
    m_error->hide();
}

void CVELMOStatusDlg::SetWhenChanged(QLabel* label, const std::u16string& text)
{
    // Refreshes repeat at short intervals, so a label whose words have not changed is left alone.
    const QString value = QString::fromStdU16String(text);
    if (label->text() != value)
        label->setText(value);
}

void CVELMOStatusDlg::SetLines(const std::u16string& speed, const std::u16string& time)
{
    SetWhenChanged(m_speed, Labelled(pagetext::IDC_STATUS_SPEED_AREA, speed));
    SetWhenChanged(m_time, Labelled(pagetext::IDC_STATUS_REMAINING_TIME, time));
}

void CVELMOStatusDlg::ShowLines(bool show)
{
    m_speed->setVisible(show);
    m_time->setVisible(show);
}

void CVELMOStatusDlg::ShowCalculating()
{
    m_count->clear();
    m_count->show();
    SetLines(T(pagetext::IDC_STATUS_CALCULATING), T(pagetext::IDC_STATUS_CALCULATING));
    ShowLines(true);
}

void CVELMOStatusDlg::ShowCancel(bool enabled)
{
    m_cancel->show();
    m_cancel->setEnabled(enabled);
}

ServiceApi* CVELMOStatusDlg::Client() const
{
    return m_app.Client();
}

// Tells whether the connection to the service is gone and, if so, reports it to the application.
// Other failures give false as well, so a caller that cares about a refusal has to look at Ok()
// itself, as OnCancelButton does.
bool CVELMOStatusDlg::Lost(const ServiceResult& result)
{
    if (!result.Lost())
        return false;
    m_app.ReportIfLost(result);
    return true;
}

QString CVELMOStatusDlg::StateText() const
{
    // isVisible is also false while the page itself is hidden, so the text is then empty.
    // ErrorShown and CancelShown use isHidden, which looks only at the widget's own flag.
    return m_state->isVisible() ? m_state->text() : QString();
}
QString CVELMOStatusDlg::CountText() const
{
    return m_count->text();
}
QString CVELMOStatusDlg::SpeedText() const
{
    return m_speed->text();
}
QString CVELMOStatusDlg::TimeText() const
{
    return m_time->text();
}
QString CVELMOStatusDlg::ErrorText() const
{
    return m_error->text();
}
bool CVELMOStatusDlg::ErrorShown() const
{
    return !m_error->isHidden();
}
bool CVELMOStatusDlg::CancelShown() const
{
    return !m_cancel->isHidden();
}
bool CVELMOStatusDlg::CancelEnabled() const
{
    return m_cancel->isEnabled();
}

// ----- commands --------------------------------------------------------------------------

int CVELMOStatusDlg::OnMessage(int message)
{
    // Only 1730 answers 1. A 1736 acts just like a click on the big button, with the same checks
    // and questions, and an unknown message is ignored with 0.
    switch (message) {
    case 1730:
        show();
        return 1;
    case 1732:
        OnRestoreStarted();
        return 0;
    case 1736:
        OnStartPauseResume();
        return 0;
    default:
        return 0;
    }
}

void CVELMOStatusDlg::ShowPage(int index)
{
    // The page button's index picks the message: 0 sends 1725 and 3 sends 1728. Any index outside
    // 0 to 3 is ignored.
    static constexpr int kMessages[] = {1725, 1729, 1727, 1728};
    if (index >= 0 && index < 4)
        m_host.SendPageMessage(kMessages[index]);
}

// One button serves for start, pause and resume. With command state 0 it starts from idle or
// resumes a paused backup or restore; with 1 it asks the running job to pause; with 2 a request is
// already on its way, so a click only repaints.
void CVELMOStatusDlg::OnStartPauseResume()
{
    const int state = m_app.m_nOperationState.load();
    if (m_nCommandState == 0) {
        if (state == -1 || state == 1) {
            if (state == -1) {
                const auto figures = m_app.m_account.Get();
                // The start is given up only if the upgrade notice was really shown, which
                // ShowUpgradeDialog tells with 0. With 5 bytes used and a total of 0 the
                // comparison holds, but the answer is 1 and the backup starts.
                if (figures.profile.m_ullUsedSpace > figures.profile.m_ullTotalSpace &&
                    ShowUpgradeDialog() == 0)
                    return;
                // Checked before any state changes, so a refused start leaves the page idle.
                if (m_app.m_nSelectedFolderCount.load() == 0) {
                    m_app.Environment().prompter.ShowMessage(
                        {T(pagetext::IDS_BACKUP_NOFILES), T(pagetext::IDS_BACKUP_NOFILES_TITLE),
                         BoxIcon::Exclamation, BoxButtons::Ok});
                    return;
                }
            } else {
                // Marks a resumed run. UpdateCurUI then keeps the resume text and the moving bar
                // until real progress arrives, and BackupEnded may play its short climb.
                m_bResuming = 1;
            }
            const std::u16string text = state == 1 ? T(pagetext::IDC_STATUS_RESUME_BACKUP)
                                                   : T(pagetext::IDC_STATUS_CURSTATE_BACKUP);
            m_nCommandState = 1;
            m_app.m_nOperationState = 0;
            m_state->setText(QString::fromStdU16String(text));
            // Makes the first kBackupResuming of this run set the shown and saved figures back to
            // 0, once.
            m_bProgressInitialised = 0;
            if (ServiceApi* client = Client()) {
                int32_t out = 0;
                if (Lost(client->StartBackUp(1, 0, 0, out)))
                    return;
            }
            // The computers on the restore page stay locked while the backup runs; kBackupPaused
            // and BackupEndedFinish unlock them.
            m_host.EnableRestoreComputers(false);
            m_app.m_bRestoreRefreshPending = 0;
            m_record.m_dwRestoreStatus = 0;
            // This is the one place that passes true, so the low-space check is armed by starting
            // or resuming a backup, not by the page's other rounds.
            SetPollEvent(true);
        } else if (state == 3) {
            m_nCommandState = 1;
            m_app.m_nOperationState = 2;
            m_bResuming = 1;
            ShowCancel(true);
            if (ServiceApi* client = Client(); client && Lost(client->StartRestoreCmd(3)))
                return;
            m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_RESUME_BACKUP)));
            m_state->show();
            SetLines(T(pagetext::IDC_STATUS_CALCULATING), T(pagetext::IDC_STATUS_CALCULATING));
            ShowLines(true);
            SetLook(BigLook::Pause);
            m_record.m_dwBackupStatus = m_record.m_dwRestoreStatus = 0;
            SetPollEvent();
        }
    } else if (m_nCommandState == 1) {
        // UpdateCurUI takes a backup's paused event only while this is 2, so it is set before the
        // service is asked.
        m_nCommandState = 2;
        ShowBusy(true);
        ServiceApi* client = Client();
        // Starts as a success, so with no client the code below goes on as if the request had been
        // taken.
        ServiceResult result{kS_OK, ServiceStatus::Ok};
        if (state == 0 && client) {
            SetLook(BigLook::Busy);
            m_cancel->setEnabled(false);
            int32_t out = 0;
            result = client->StopBackup(0, out);
        } else if (state == 2 && client) {
            SetLook(BigLook::Busy);
            m_cancel->setEnabled(false);
            result = client->StartRestoreCmd(2);
        }
        // A lost connection brings no paused event, so the busy look and the disabled cancel
        // button are undone here.
        if (result.Lost()) {
            SetLook(BigLook::Start);
            ShowCancel(true);
            Lost(result);
            return;
        }
    }
    update();
}

// Asks the user where needed, raises the shared cancel flag and then tells the service. The
// display does not end here: the service's own cancelling and ended events do that through
// OnServiceStatusEvent.
void CVELMOStatusDlg::OnCancelButton()
{
    const int state = m_app.m_nOperationState.load();
    Prompter& prompter = m_app.Environment().prompter;
    const auto ask = [&](const char16_t* question) {
        return prompter.ShowMessage(
                   {question, u"Velmo", BoxIcon::Exclamation, BoxButtons::OkCancel}) == kIdOk;
    };
    if (state == 0 || state == 1) {
        if (!ask(kCancelBackupQuestion))
            return;
    } else if (state == 2 || state == 3) {
        // 3 means that no path question is being answered. When the user has just refused a path
        // that is too long, OnRefreshTimer sets 2 and calls this method, so the same person is not
        // asked a second time.
        if (m_nPathAnswer == 3 && !ask(kCancelRestoreQuestion))
            return;
    } else {
        // With no job known there is nothing to stop, so only the flag is left for the shared
        // state.
        m_shared.cancelRequested = 1;
        update();
        return;
    }
    // Set before the service is called. While it is up, OnRefreshTimer goes on refreshing even
    // after a paused event, where it would otherwise stop.
    m_shared.cancelRequested = 1;
    ServiceApi* client = Client();
    if (state == 0 || state == 1) {
        m_cancel->setEnabled(false);
        // A job that is already paused has to be watched again until its cancellation is through,
        // so a new poll round is asked for.
        if (m_nCommandState == 0 && state == 1)
            SetPollEvent();
        m_app.m_nOperationState = 0;
        if (client) {
            const BigLook before = m_look;
            SetLook(BigLook::Busy);
            int32_t out = 0;
            // The first argument 1 cancels the backup; OnStartPauseResume passes 0 to the same
            // call for a pause.
            const ServiceResult result = client->StopBackup(1, out);
            if (result.Lost()) {
                SetLook(BigLook::Start);
                ShowCancel(true);
                Lost(result);
                return;
            }
            if (!result.Ok()) {
                // Not taken: the run goes on as it was, and the user may ask again.
                m_shared.cancelRequested = 0;
                // The state read at the top goes back, so a backup that was paused is paused again
                // (1) and not shown as running.
                m_app.m_nOperationState = state;
                SetLook(before);
                ShowCancel(true);
                prompter.ShowMessage({T(pagetext::IDS_CANCEL_NOT_RECORDED), u"Velmo",
                                      BoxIcon::Exclamation, BoxButtons::Ok});
                return;
            }
        }
    } else {
        m_cancel->setEnabled(false);
        if (state == 3 && m_nCommandState == 0)
            SetPollEvent();
        m_app.m_nOperationState = 2;
        m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CANCEL)));
        if (client) {
            SetLook(BigLook::Busy);
            m_nCommandState = 2;
            // Restore commands are numbers: 1 cancels here, while OnStartPauseResume sends 2 to
            // pause and 3 to resume.
            const ServiceResult result = client->StartRestoreCmd(1);
            if (result.Lost()) {
                SetLook(BigLook::Start);
                ShowCancel(true);
                Lost(result);
                return;
            }
        }
    }
    ShowBusy(true);
    update();
}

void CVELMOStatusDlg::OnRestoreStarted()
{
    // Comes first because a backup that ended just before may still have an end timer waiting,
    // which would hide the labels and set the state to idle in the middle of this restore.
    NewJobBegins();
    ShowCancel(true);
    m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE_RESTORE)));
    m_state->show();
    ShowCalculating();
    m_bar->show();
    m_bar->StartMarquee();
    SetLook(BigLook::Pause);
    m_nCommandState = 1;
    // UpdateCurUI takes a restore's figure only if it is not below the shown one, so a value left
    // from an earlier job would hold the new one back.
    m_ullShownDone = 0;
    // Only an idle page moves to 2 and asks for a poll round; a state that is already set stays as
    // it is.
    if (m_app.m_nOperationState.load() == -1) {
        m_app.m_nOperationState = 2;
        SetPollEvent();
    }
}

// ----- service events --------------------------------------------------------------------

int CVELMOStatusDlg::OnServiceStatusEvent(int status)
{
    // Kept even for a code without a case below, because OnRefreshTimer decides by the last event
    // what to paint and whether to go on. Codes 1 to 9 belong to backups and 12 to 18 to restores.
    m_shared.lastServiceStatus = status;
    switch (status) {
    case 0:
        UpdateCurUI(kIdle, 0);
        break;
    case 1:
        // Settles a former backup's ending before anything of the new job is shown. The later
        // start events, 2, 3 and 12, do the same, since a page may hear one of them first.
        NewJobBegins();
        m_nCommandState = 1;
        m_app.m_nOperationState = 0;
        SetPollEvent();
        UpdateCurUI(kBackupStarting, 0);
        break;
    case 2:
        NewJobBegins();
        UpdateCurUI(kBackupStarting, 0);
        break;
    case 3:
        NewJobBegins();
        m_app.m_nOperationState = 0;
        // Nothing is painted yet: the timer shows kBackupRunning when it fires and repeats that
        // while 3 stays the last event.
        ArmRefresh(kRefreshTimerMs);
        break;
    case 4:
        m_bDiskSpaceOk = 1;
        UpdateCurUI(kBackupCleaning, 0);
        break;
    case 5:
        UpdateCurUI(kBackupEnded, 0);
        break;
    case 6:
        m_bDiskSpaceOk = 1;
        UpdateCurUI(kBackupCancelling, 0);
        break;
    case 7:
        // The 1 marks an end by cancellation. It decides which result the closing page message
        // carries.
        UpdateCurUI(kBackupEnded, 1);
        break;
    case 8:
        UpdateCurUI(kBackupPausing, 0);
        break;
    case 9:
        UpdateCurUI(kBackupPaused, 0);
        break;
    case 12:
        NewJobBegins();
        ArmRefresh(kRefreshTimerMs);
        break;
    case 13:
        UpdateCurUI(kRestoreCleaning, 0);
        break;
    case 14:
        UpdateCurUI(kRestoreEnded, 0);
        break;
    case 15:
        UpdateCurUI(kRestoreCancelling, 0);
        break;
    case 16:
        UpdateCurUI(kRestoreEnded, 1);
        break;
    case 17:
        UpdateCurUI(kRestorePausing, 0);
        break;
    case 18:
        UpdateCurUI(kRestorePaused, 0);
        break;
    default:
        break;
    }
    return 0;
}

int CVELMOStatusDlg::OnSpecialCaseEvent(int caseCode)
{
    switch (caseCode) {
    case 1:
        m_app.Environment().prompter.ShowMessage({T(pagetext::IDS_BACKUP_NOFILES),
                                                  T(pagetext::IDS_BACKUP_NOFILES_TITLE),
                                                  BoxIcon::Exclamation, BoxButtons::Ok});
        break;
    case 2:
        ComputerDeleted();
        break;
    case 4:
        // Only remembered here. The next kBackupRunning shows the no-space line while this is 0,
        // and goes back to the server-wait line once it is 1.
        m_bDiskSpaceOk = 0;
        break;
    case 5:
        m_bDiskSpaceOk = 1;
        break;
    default:
        break;
    }
    return 0;
}

void CVELMOStatusDlg::OnPolled(const PollReport& report)
{
    // With the network down nothing else in the report is used. The refresh timer keeps running
    // but paints nothing until a later report sets m_bNetworkUp again.
    if (report.networkDown) {
        m_bNetworkUp = 0;
        UpdateCurUI(kNoNetwork, 0);
        return;
    }
    // Has to come before the flag is set to 1 below, or the disconnected message would never be
    // taken away. A report with networkLost changes neither the line nor the flag.
    if (!report.networkLost && m_bNetworkUp == 0)
        HideErrorLine();
    if (!report.networkLost)
        m_bNetworkUp = 1;
    if (report.progressLost) {
        // Set before the ending is shown, because the ending then skips its result message and
        // clears the flag. States 2 and 3 end as a restore, all others as a backup.
        m_bComFailureSeen = 1;
        UpdateCurUI(m_app.m_nOperationState.load() >= 2 ? kRestoreEnded : kBackupEnded, 0);
        return;
    }
    // A 0 is not copied, so a later report cannot wipe out a question that the refresh timer has
    // yet to ask.
    if (report.pathPending != 0)
        m_app.m_bPathTooLong = report.pathPending;
    // Only stored. The figures reach the widgets with the next refresh or status event, and a
    // report without a snapshot leaves the old ones in place.
    if (report.hasSnapshot)
        m_record = report.record;
    // Stays set until CheckAccountState has shown the notice, even if later reports no longer
    // carry it.
    if (report.lowSpace)
        m_bLowSpacePending = 1;
    if (report.accountChanged)
        m_host.UpdateAccountTypePane();
    if (report.spaceChanged) {
        const auto figures = m_app.m_account.Get();
        m_host.UpdateStorageSpaceText(figures.profile.m_ullUsedSpace,
                                      figures.profile.m_ullTotalSpace);
    }
}

// ----- refresh timer and account checks --------------------------------------------------

void CVELMOStatusDlg::OnRefreshTimer()
{
    if (m_bNetworkUp == 0) {
        ArmRefresh(kRefreshTimerMs); // keeps firing without effect while the network is down
        return;
    }
    // The timer fires once per arming, so a path below that does not call ArmRefresh ends the
    // refreshing. That happens after an ended job, after a pause with no cancellation pending, and
    // when the account check closes the program.
    const int state = m_app.m_nOperationState.load();
    const int last = m_shared.lastServiceStatus.load();
    const bool cancel = m_shared.cancelRequested.load() != 0;
    if (state == 0 || state == 1) {
        // Not 0 means that the program is on its way out, so nothing is painted and the timer is
        // not armed again.
        if (CheckAccountState() != 0)
            return;
        if (last == 5) {
            m_shared.cancelRequested = 0;
        } else if (last == 9) {
            // A paused backup's figures stand still, so refreshing goes on only while a
            // cancellation is awaited.
            if (cancel)
                ArmRefresh(kRefreshTimerMs);
        } else if (last == 3) {
            UpdateCurUI(kBackupRunning, 0);
            ArmRefresh(kRefreshTimerMs);
        } else if (m_record.m_dwBackupStatus == 29) {
            // The snapshot's status counts only when the last event was none of 5, 9 and 3. This
            // display has an interval of its own.
            UpdateCurUI(kBackupResuming, 0);
            ArmRefresh(kResumingRefreshMs);
        } else if (m_record.m_dwBackupStatus == 23) {
            UpdateCurUI(kDiskShort, 0);
            ArmRefresh(kRefreshTimerMs);
        } else {
            ArmRefresh(kRefreshTimerMs);
        }
    } else if (state == 2 || state == 3) {
        if (m_app.m_bPathTooLong.load() == 1) {
            // With no dialog installed the answer is Cancel, so an unanswered question stops the
            // restore instead of leaving it waiting.
            const int answer = runNetErrorDialog ? runNetErrorDialog(0) : kIdCancel;
            if (answer == kIdOk) {
                m_nPathAnswer = 1;
            } else {
                // Set before OnCancelButton runs, since the 2 is what keeps it from asking again.
                m_nPathAnswer = 2;
                OnCancelButton();
            }
            m_app.m_bPathTooLong = 0;
            if (ServiceApi* client = Client()) {
                int32_t pending = 0;
                Lost(client->AnswerPathTooLong(m_nPathAnswer, pending));
            }
            // Back to 3 only after the answer has been sent, so the next click on the cancel
            // button asks its question as usual.
            m_nPathAnswer = 3;
        }
        if (CheckAccountState() != 0)
            return;
        // While the restore page's own request is still running, even an ended or paused event is
        // left for a later tick.
        if (!m_shared.restoreRequestIdle()) {
            ArmRefresh(kRefreshTimerMs);
        } else if (last == 18) {
            if (m_shared.cancelRequested.load() != 0)
                ArmRefresh(kRefreshTimerMs);
        } else if (last == 14) {
            // The job is over: the cancel request is used up and the timer is not armed again.
            m_record.m_dwRestoreStatus = 0;
            m_shared.cancelRequested = 0;
        } else if (last == 12) {
            UpdateCurUI(kRestoreRunning, 0);
            ArmRefresh(kRefreshTimerMs);
        } else {
            ArmRefresh(kRefreshTimerMs);
        }
    }
}

// Shows the notices that the snapshot calls for. A 1 means that the program was told to exit and
// the caller must stop at once; 0 lets it go on, also after the low-space notice, which is only a
// warning. The two space notices appear only at account level 2, the deleted computer at any
// level.
int CVELMOStatusDlg::CheckAccountState()
{
    const auto figures = m_app.m_account.Get();
    if (figures.accountLevel == 2) {
        // Only a backup's snapshot speaks of the account's space: a restore's no-space flag
        // says that its own disk is short.
        const int state = m_app.m_nOperationState.load();
        if (m_record.m_dwNoSpace != 0 && (state == 0 || state == 1)) {
            CUpgradeDialog notice(m_app, true, this);
            m_app.Environment().prompter.RunModal(notice);
            m_app.m_nOperationState = -1;
            m_host.Exit();
            return 1;
        }
        if (m_bLowSpacePending != 0) {
            // Cleared before the dialog opens, because reports may come in while it is up;
            // clearing it afterwards would drop a new warning.
            m_bLowSpacePending = 0;
            CUpgradeDialog notice(m_app, true, this);
            m_app.Environment().prompter.RunModal(notice);
        }
    }
    if (m_record.m_dwComputerDeleted == 1) {
        ComputerDeleted();
        return 1;
    }
    return 0;
}

// Returns 0 when the notice was shown and 1 when it was not because the total is 0. The caller
// gives up its start on 0, so the values must not be read as success and failure.
int CVELMOStatusDlg::ShowUpgradeDialog()
{
    const auto figures = m_app.m_account.Get();
    if (figures.profile.m_ullTotalSpace == 0)
        return 1;
    CUpgradeDialog notice(m_app, false, this);
    m_app.Environment().prompter.RunModal(notice);
    return 0;
}

void CVELMOStatusDlg::ComputerDeleted()
{
    CComputerdeletedDlg& notice = CComputerdeletedDlg::Instance(m_app);
    // The notice is one shared object rather than a new one, so it is prepared again before each
    // run.
    notice.Prepare();
    m_app.Environment().prompter.RunModal(notice);
    const auto figures = m_app.m_account.Get();
    m_host.UpdateStorageSpaceText(figures.profile.m_ullUsedSpace, figures.profile.m_ullTotalSpace);
    // The sign-in is dropped in memory and in the stored setting. A failed write does not hold up
    // the exit below.
    m_app.m_bSignedIn = 0;
    m_app.m_nSignInFlag = 0;
    if (ServiceApi* client = Client())
        Lost(client->WriteRegDword(kConfigKey, u"SignIn_Flag", 0));
    m_app.m_nOperationState = -1;
    // Stopped before the exit so that no refresh paints the ended job; OnRefreshTimer does not arm
    // it again, as CheckAccountState returns 1.
    StopRefresh();
    m_host.Exit();
}

// ----- the state shown after sign-in ------------------------------------------------------

void CVELMOStatusDlg::RefreshProgress()
{
    const SignInResultData* r = m_app.m_pSignInResult.get();
    const int kind = m_app.m_nResumeKind.load();
    Prompter& prompter = m_app.Environment().prompter;
    const std::u16string caption = T(uitext::IDD_LOGIN_DIALOG);
    // Kinds 1 and 2 are a running backup and restore, 5 and 6 their paused forms. Kinds 3 and 4
    // show only a message, and any other kind leaves the page as it is.
    switch (kind) {
    case 3:
        prompter.ShowMessage(
            {T(pagetext::IDC_STATUS_FILE_BROKEN), caption, BoxIcon::None, BoxButtons::Ok});
        return;
    case 4:
        prompter.ShowMessage(
            {T(uitext::IDC_STATUS_FILE_ERROR), caption, BoxIcon::None, BoxButtons::Ok});
        return;
    case 1:
    case 2:
    case 5:
    case 6:
        break;
    default:
        return;
    }
    // Stands in when there is no sign-in result, so the code below can read its figures without
    // testing for null each time.
    const SignInResultData empty;
    const SignInResultData& result = r != nullptr ? *r : empty;
    ServiceApi* client = Client();
    if (kind == 1) {
        m_bar->show();
        // Seeds the display with the service's figures, so the bar starts where the job stands and
        // not from 0.
        m_ullShownDone = result.ullSuccessSize;
        m_ullShownTotal = result.ullTotalSize;
        m_dwSavedComplete = result.dwSuccessCount;
        m_dwSavedTotal = result.dwTotalCount;
        m_bDiskSpaceOk = static_cast<int>(result.dwDiskSpaceFlag);
        BackupBar();
        ShowCalculating();
        SetLook(BigLook::Pause);
        m_nCommandState = 1;
        m_state->show();
        // Tested before the state is set to 0 below; in the other order the round would never be
        // asked for.
        if (m_app.m_nOperationState.load() == -1)
            SetPollEvent();
        m_app.m_nOperationState = 0;
        // The service answers with the job's state as a status event, which then goes through
        // OnServiceStatusEvent. The window has to be attached by then.
        if (client)
            Lost(client->NotifyStatusChanged(1));
        return;
    }
    if (kind == 2) {
        ShowCancel(true);
        m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE_RESTORE)));
        m_state->show();
        ShowCalculating();
        m_bar->show();
        SetLook(BigLook::Pause);
        m_nCommandState = 1;
        if (client)
            Lost(client->NotifyStatusChanged(2));
        if (m_app.m_nOperationState.load() == -1) {
            m_app.m_nOperationState = 2;
            SetPollEvent();
        }
        return;
    }
    // 5 and 6: a paused backup or restore.
    m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE_PAUSE)));
    ShowCancel(true);
    m_state->show();
    m_bar->show();
    m_count->clear();
    m_count->show();
    // A paused job has neither a speed nor a time left, so only the labels stay.
    SetLines(u"", u"");
    ShowLines(true);
    SetLook(BigLook::Start);
    m_ullShownDone = result.ullSuccessSize;
    m_dwSavedComplete = result.dwSuccessCount;
    m_dwSavedTotal = result.dwTotalCount;
    SetWhenChanged(m_count, CountLine(result.dwSuccessCount, result.dwTotalCount));
    if (kind == 5) {
        m_app.m_nOperationState = 1;
        m_ullShownTotal = result.ullTotalSize;
        BackupBar();
        if (client)
            Lost(client->NotifyStatusChanged(1));
    } else {
        m_nCommandState = 0;
        m_app.m_nOperationState = 3;
        // Calls the free function and not the member of the same name: the member takes its total
        // from m_record, which no poll may have filled yet.
        const BarView view = velmo::desktop::RestoreBar(m_ullShownDone, result.ullTotalSize);
        m_bar->SetRangeAndText(view.caption, view.position);
        m_bar->update();
    }
}

// ----- display actions -------------------------------------------------------------------

void CVELMOStatusDlg::BackupBar(bool redraw)
{
    // Draws from the shown figures, not from the snapshot, so the bar moves only when UpdateCurUI
    // has accepted new values. The full name is needed because the member hides the free function.
    const BarView view = velmo::desktop::BackupBar(m_ullShownDone, m_ullShownTotal);
    m_bar->SetRangeAndText(view.caption, view.position);
    if (redraw)
        m_bar->update();
}

void CVELMOStatusDlg::RestoreBar()
{
    // The part done is the accepted figure, but the total comes straight from the latest snapshot.
    const BarView view = velmo::desktop::RestoreBar(m_ullShownDone, m_record.m_ullRestoreTotalSize);
    m_bar->SetRangeAndText(view.caption, view.position);
    m_bar->update();
}

void CVELMOStatusDlg::BackupLines()
{
    // An unknown speed leaves the count as well as the speed and time as they were. RestoreLines
    // differs: it still brings the count up to date.
    if (m_record.m_ullSpeed == ProgressStatusInfo::kSpeedUnknown)
        return;
    SetLines(SpeedValue(m_record.m_ullSpeed),
             BackupRemainingValue(m_record.m_ullSpeed, m_record.m_ullRemainingTime,
                                  m_record.m_dwScanningStatus));
    SetWhenChanged(m_count,
                   CountLine(m_record.m_dwBackupCompleteCount, m_record.m_dwBackupFileCount));
}

void CVELMOStatusDlg::RestoreLines()
{
    if (m_record.m_ullSpeed != ProgressStatusInfo::kSpeedUnknown)
        SetLines(SpeedValue(m_record.m_ullSpeed),
                 RemainingValue(m_record.m_ullSpeed, m_record.m_ullRemainingTime));
    SetWhenChanged(m_count,
                   CountLine(m_record.m_dwRestoreCompleteCount, m_record.m_dwRestoreFileCount));
}

// The one place where a status turns into widgets. It also moves the operation state for idle,
// paused and ended jobs, so the order inside a case matters. The second argument counts only for
// the two ended actions, where 1 means cancelled.
void CVELMOStatusDlg::UpdateCurUI(int action, int cancelled)
{
    ProgressStatusInfo& r = m_record;
    // Cuts the snapshot itself, so later readers of m_record see a part done that is never above
    // the total.
    const auto clampBackup = [&r] {
        if (r.m_ullBackupDoneSize > r.m_ullBackupTotalSize)
            r.m_ullBackupDoneSize = r.m_ullBackupTotalSize;
    };
    const auto clampRestore = [&r] {
        if (r.m_ullRestoreDoneSize > r.m_ullRestoreTotalSize)
            r.m_ullRestoreDoneSize = r.m_ullRestoreTotalSize;
    };
    // The label's own text is compared with these two to learn what it shows now, so both have to
    // come from the same entries that set it.
    const QString backingUp = QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE_BACKUP));
    const QString resuming = QString::fromStdU16String(T(pagetext::IDC_STATUS_RESUME_BACKUP));
    switch (action) {
    case kIdle:
        HideErrorLine();
        m_state->hide();
        m_count->hide();
        m_speed->clear();
        m_time->clear();
        ShowLines(false);
        m_cancel->hide();
        SetLook(BigLook::Start);
        BusyOff();
        m_bar->SetStatusText(u"");
        m_bar->hide();
        m_app.m_nOperationState = -1;
        m_app.m_bRestoreRefreshPending = 1;
        m_app.m_bHistoryDirty = 1;
        // A new job starts with small figures, which the comparisons in kBackupRunning would
        // refuse if the old ones were left standing.
        m_ullShownDone = m_ullShownTotal = m_ullShownPacked = 0;
        m_dwSavedComplete = m_dwSavedTotal = 0;
        m_bResuming = 0;
        m_bComFailureSeen = 0;
        break;
    case kBackupStarting:
        m_bar->show();
        m_bar->StartMarquee();
        ShowCancel(true);
        m_state->show();
        // A resumed backup keeps the resume text that the click has set until its progress moves.
        if (m_bResuming == 0)
            m_state->setText(backingUp);
        ShowCalculating();
        SetLook(BigLook::Pause);
        m_host.SwitchPage(0);
        break;
    case kBackupRunning: {
        if (m_bDiskSpaceOk == 1) {
            ServerWaitLine(true);
        } else if (m_error->text() != QString::fromStdU16String(T(pagetext::IDC_NO_SPACE))) {
            m_error->show();
            m_error->setText(QString::fromStdU16String(T(pagetext::IDC_NO_SPACE)));
        }
        ShowCancel(true);
        if (m_state->text() != backingUp)
            m_state->setText(backingUp);
        m_state->show();
        m_host.EnableHistoryClear(false);
        clampBackup();
        const uint64_t done = r.m_ullBackupDoneSize + r.m_ullCurBackupFileDone;
        const uint64_t packed = r.m_ullBackupDonePackedSize + r.m_ullCurPackedSize;
        // Figures are taken only when they move forward, so an older or partial snapshot cannot
        // pull the bar back. With 600 of 1000 shown, a snapshot of 500 is passed over and the bar
        // stays at 59.
        if (done >= m_ullShownDone && packed > m_ullShownPacked &&
            r.m_ullBackupTotalSize >= m_ullShownTotal) {
            m_bResuming = 0;
            // Adding the current file can pass the total again after the clamp: 990 plus 20 of
            // 1000 is shown as 1000.
            m_ullShownDone = std::min(done, r.m_ullBackupTotalSize);
            m_ullShownPacked = packed;
            m_ullShownTotal = r.m_ullBackupTotalSize;
        }
        m_bar->show();
        BackupBar();
        BackupLines();
        break;
    }
    case kBackupResuming: {
        m_host.EnableHistoryClear(false);
        if (m_bProgressInitialised == 0) {
            m_ullShownDone = m_ullShownPacked = 0;
            m_dwSavedComplete = m_dwSavedTotal = 0;
            m_bProgressInitialised = 1;
        }
        HideErrorLine();
        m_bar->show();
        // The bar only runs to and fro until there is something to measure. A resumed job also
        // needs scanning status 5 or both counts above the saved ones: with the saved counts at 0,
        // 0 of 120 files keeps it running and 1 of 120 ends it.
        if (r.m_dwScanCount == 0 || (m_bResuming != 0 && r.m_dwScanningStatus != 5 &&
                                     !(r.m_dwBackupFileCount > m_dwSavedTotal &&
                                       r.m_dwBackupCompleteCount > m_dwSavedComplete))) {
            m_bar->StartMarquee();
            break;
        }
        clampBackup();
        const uint64_t done = r.m_ullBackupDoneSize + r.m_ullCurBackupFileDone;
        const uint64_t packed = r.m_ullBackupDonePackedSize + r.m_ullCurPackedSize;
        if (done >= m_ullShownDone && packed > m_ullShownPacked) {
            if (m_state->text() == resuming)
                m_state->setText(backingUp);
            m_ullShownDone = std::min(done, r.m_ullBackupTotalSize);
            m_ullShownPacked = packed;
        }
        m_bResuming = 0;
        // Taken whether or not the figures above were accepted, unlike in kBackupRunning, so the
        // total may also become smaller here.
        m_ullShownTotal = r.m_ullBackupTotalSize;
        BackupBar();
        BackupLines();
        break;
    }
    case kDiskShort:
        m_error->show();
        SetWhenChanged(m_error, T(pagetext::IDC_NO_SPACE));
        break;
    case kNoNetwork:
        // Without a job a missing network stops nothing, so an idle page stays quiet about it.
        if (m_app.m_nOperationState.load() == -1)
            break;
        m_error->show();
        SetLines(u"N/A", u"N/A");
        ShowLines(true);
        SetWhenChanged(m_error, T(pagetext::IDS_ADAPTER_DISCONNECTED));
        break;
    case kBackupPaused: {
        // Counts only as the answer to a pause asked for on this page. A repeated event finds the
        // state at 1 and does nothing.
        if (m_app.m_nOperationState.load() != 0 || m_nCommandState != 2)
            break;
        HideErrorLine();
        m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE_PAUSE)));
        SetLines(u"", u"");
        BusyOff();
        m_app.m_nOperationState = 1;
        SetLook(BigLook::Start);
        ShowCancel(true);
        // No redraw is asked of the bar itself here; the page's own update follows below.
        BackupBar(false);
        // The answer arrives later, when the paused display is already up. If the space is not
        // known the old text stays.
        AskAccountSpace([this](bool known, const ServiceResult&, int64_t) {
            if (!known)
                return;
            const auto figures = m_app.m_account.Get();
            m_host.UpdateStorageSpaceText(figures.profile.m_ullUsedSpace,
                                          figures.profile.m_ullTotalSpace);
        });
        update();
        m_dwSavedComplete = r.m_dwBackupCompleteCount;
        m_dwSavedTotal = r.m_dwBackupFileCount;
        m_app.m_bHistoryDirty = 1;
        m_bResuming = 0;
        m_app.m_bRestoreRefreshPending = 1;
        m_host.EnableRestoreComputers(true);
        break;
    }
    case kBackupEnded:
        BackupEnded(cancelled);
        break;
    case kRestoreRunning:
        m_host.EnableHistoryClear(false);
        ServerWaitLine(false);
        clampRestore();
        // A figure below the shown one changes nothing, neither the bar nor the lines, so a
        // restore never seems to go backwards.
        if (r.m_ullRestoreDoneSize >= m_ullShownDone) {
            if (m_state->text() == resuming)
                m_state->setText(
                    QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE_RESTORE)));
            m_bResuming = 0;
            m_ullShownDone = r.m_ullRestoreDoneSize;
            m_bar->show();
            RestoreBar();
            RestoreLines();
        }
        break;
    case kRestorePaused:
        m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE_PAUSE)));
        clampRestore();
        if (r.m_ullRestoreDoneSize > m_ullShownDone)
            m_ullShownDone = r.m_ullRestoreDoneSize;
        RestoreBar();
        SetLines(u"", u"");
        SetWhenChanged(m_count, CountLine(r.m_dwRestoreCompleteCount, r.m_dwRestoreFileCount));
        m_app.m_nOperationState = 3;
        SetLook(BigLook::Start);
        BusyOff();
        ShowCancel(true);
        m_app.m_bHistoryDirty = 1;
        m_bResuming = 0;
        update();
        break;
    case kRestoreEnded: {
        m_bar->SetStatusText(u"");
        m_bar->hide();
        m_state->hide();
        m_count->hide();
        ShowLines(false);
        SetLook(BigLook::Start);
        if (m_bComFailureSeen == 0) {
            // Has to be read before BusyOff sets the command state to 0. Message 1734 carries 2
            // for a restore, then 0 if it was cancelled or 1 if it ended by itself. A cancelled
            // event with no file stopped and no stop asked for here counts as an ordinary end.
            if ((r.m_dwRestoreStoppedCount > 0 || m_nCommandState == 2) && cancelled == 1) {
                m_host.SendPageMessage(1734, 2, 0);
            } else {
                if (r.m_dwNoPermissionToWrite == 1) {
                    m_app.m_bOverwriteRefused = 1;
                    if (runNetErrorDialog)
                        runNetErrorDialog(1);
                }
                m_host.SendPageMessage(1734, 2, 1);
            }
        }
        // Used up by this ending, so the next restore reports its result again.
        m_bComFailureSeen = 0;
        BusyOff();
        m_app.m_nOperationState = -1;
        m_host.EnableHistoryClear(true);
        m_cancel->hide();
        m_ullShownDone = 0;
        m_app.m_bHistoryDirty = 1;
        m_bResuming = 0;
        StopRefresh();
        update();
        break;
    }
    case kBackupPausing:
    case kRestorePausing:
        SetLook(BigLook::Busy);
        // No second request is taken while the service is busy with the first. The paused cases
        // enable the button again and the ended ones hide it.
        m_cancel->setEnabled(false);
        m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CURSTATE)));
        break;
    case kBackupCancelling:
    case kRestoreCancelling:
        SetLook(BigLook::Busy);
        m_cancel->setEnabled(false);
        m_state->setText(QString::fromStdU16String(T(pagetext::IDC_STATUS_CANCEL)));
        break;
    case kBackupCleaning:
    case kRestoreCleaning:
        SetLook(BigLook::Busy);
        m_cancel->setEnabled(false);
        break;
    default:
        break;
    }
}

void CVELMOStatusDlg::StopEndTimers()
{
    // The list is emptied before its timers are stopped. It can still hold ids of steps that have
    // already run, since they are only cleared together.
    for (const Scheduler::TimerId step : std::exchange(m_endBarSteps, {}))
        m_scheduler.Stop(step);
    if (m_endTimer != 0)
        m_scheduler.Stop(m_endTimer);
    m_endTimer = 0;
}

void CVELMOStatusDlg::NewJobBegins()
{
    // Read before StopEndTimers, which sets the id to 0.
    const bool waiting = m_endTimer != 0;
    StopEndTimers();
    // The backup that ended before still gets its closing work, only earlier: its space figures,
    // its next schedule and its result message. Stopping the timers alone would lose them.
    if (waiting)
        BackupEndedFinish(m_endCancelled);
}

// Shows the final share and then clears the display in two timed steps, so the user can read the
// result while the window goes on answering. Calling it again stops the former steps and starts
// over.
void CVELMOStatusDlg::BackupEnded(int cancelled)
{
    StopEndTimers();
    HideErrorLine();
    const ProgressStatusInfo& r = m_record;
    const BarView view = EndedBackupBar(m_ullShownDone, r.m_ullBackupTotalSize);
    // The short climb of a resumed backup near its end, then the final share; each step is a
    // timer so the window stays responsive.
    std::vector<std::pair<int, BarView>> steps;
    // A resumed backup that ends at 95 per cent shows 30 at once, 60 after 100 ms, 90 after 200
    // and 95 after 300; the display is cleared at 1300 and the finish follows at 2300. Any other
    // backup shows its share at once and takes 1000 and 2000.
    int delay = 0;
    if (view.position >= 90 && m_bResuming != 0) {
        for (const int position : {30, 60, 90}) {
            steps.push_back({delay, BarView{position, u""}});
            delay += kEndStepMs;
        }
    }
    steps.push_back({delay, view});
    for (const auto& [at, step] : steps) {
        // The step is copied for the timer, because the list is gone when it fires.
        const BarView shown = step;
        if (at == 0) {
            m_bar->SetRangeAndText(shown.caption, shown.position);
            m_bar->update();
        } else {
            m_endBarSteps.push_back(m_scheduler.Start(at, true, [this, shown] {
                m_bar->SetRangeAndText(shown.caption, shown.position);
                m_bar->update();
            }));
        }
    }
    m_count->setText(
        QString::fromStdU16String(CountLine(r.m_dwBackupCompleteCount, r.m_dwBackupFileCount)));
    // From here the end timers own the display; a refresh would paint running figures over the
    // final ones.
    StopRefresh();
    // Kept for NewJobBegins, which may have to finish this backup before the timer does.
    m_endCancelled = cancelled;
    m_endTimer = m_scheduler.Start(delay + kEndPauseMs, true, [this, cancelled] {
        m_endBarSteps.clear();
        m_endTimer = 0;
        m_bar->SetStatusText(u"");
        m_bar->show();
        m_state->hide();
        m_count->hide();
        ShowLines(false);
        SetLook(BigLook::Start);
        BusyOff();
        m_cancel->hide();
        m_app.m_nOperationState = -1;
        m_app.m_bRestoreRefreshPending = 1;
        // The pause below no longer blocks the window: a history opened now must show this run.
        m_app.m_bHistoryDirty = 1;
        // The second wait uses the same id, so StopEndTimers and NewJobBegins catch a backup's
        // ending in either wait.
        m_endTimer = m_scheduler.Start(kEndPauseMs, true, [this, cancelled] {
            m_endTimer = 0;
            BackupEndedFinish(cancelled);
        });
    });
}

void CVELMOStatusDlg::AskAccountSpace(
    std::function<void(bool, const ServiceResult&, int64_t)> then, bool withSchedule)
{
    // Without a client the callback is never called, so work that has to happen in any case
    // belongs outside it, as in BackupEndedFinish.
    if (m_app.Client() == nullptr)
        return;
    struct Answer {
        bool known = false;
        ServiceResult applied;
        int64_t next = 0;
    };
    // The work for the service gets the user name as a copy and the account by reference, and does
    // not touch the page. Widgets are changed only in the callback that receives the answer.
    m_app.ServiceCalls().Call(
        this,
        [user = m_app.m_strUserName, &account = m_app.m_account, withSchedule](ServiceApi& api) {
            Answer answer;
            answer.known = velmo::desktop::QueryAccountSpace(&api, user, account) == 0;
            // The next schedule is asked for only once the space is known; otherwise its result
            // and time keep their starting values.
            if (answer.known && withSchedule)
                answer.applied = api.SetOptionsApply(0, answer.next);
            return answer;
        },
        [then = std::move(then)](Answer answer) {
            then(answer.known, answer.applied, answer.next);
        });
}

// Ends a backup in two parts. The lines at the bottom run at once and make the page ready for the
// next job, while the space, schedule and result message wait for the service's answer.
void CVELMOStatusDlg::BackupEndedFinish(int cancelled)
{
    AskAccountSpace(
        [this, cancelled](bool known, const ServiceResult& applied, int64_t next) {
            // Without an answer about the space, the schedule and the result message are left out
            // too.
            if (!known)
                return;
            const auto figures = m_app.m_account.Get();
            m_host.UpdateStorageSpaceText(figures.profile.m_ullUsedSpace,
                                          figures.profile.m_ullTotalSpace);
            if (!Lost(applied))
                m_host.UpdateNextScheduleText(next);
            // The message carries 0 for a backup, then 0 if it was cancelled or 1 if not. It is
            // skipped after a lost connection, and the flag for that is cleared only here, since
            // clearing it outside would come before this test.
            if (m_bComFailureSeen == 0 && m_app.m_bShowStatusBackupDone != 0)
                m_host.SendPageMessage(1734, 0, cancelled == 1 ? 0 : 1);
            m_bComFailureSeen = 0;
        },
        true);
    m_app.m_bHistoryDirty = 1;
    // Runs before a new job shows anything when NewJobBegins calls this, so the new figures are
    // measured against 0 and not against the old backup.
    m_ullShownDone = m_ullShownTotal = m_ullShownPacked = 0;
    m_dwSavedComplete = m_dwSavedTotal = 0;
    m_bResuming = 0;
    m_host.EnableRestoreComputers(true);
    m_app.m_bRestoreRefreshPending = 1;
    update();
}

} // namespace velmo::desktop
