#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include "desktop/pages/progress_status_info.h"
#include "desktop/pages/status_poll.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/service_api.h"

class QLabel;
class QPushButton;

namespace velmo::desktop
{

class CGGProgressBar;
class CVELMOGUIApp;
class CBusyPicture;
class CVykButton;

// What the status page asks of the main window and the other pages.
class StatusPageHost
{
  public:
    virtual ~StatusPageHost() = default;
    // 1725 backup sets, 1727 options, 1728 history, 1729 restore; 1734 the bubble.
    virtual void SendPageMessage(int message, int wParam = 0, int lParam = 0) = 0;
    virtual void ShowAbout() = 0;
    virtual void SwitchPage(int page) = 0;
    virtual void UpdateStorageSpaceText(uint64_t used, uint64_t total) = 0;
    virtual void UpdateNextScheduleText(int64_t next) = 0;
    virtual void UpdateAccountTypePane() = 0;
    virtual void Exit() = 0;
    virtual void EnableHistoryClear(bool enabled) = 0;
    virtual void EnableRestoreComputers(bool enabled) = 0;
};

// Page 0, the home screen: start, pause, resume and cancel a backup, pause and resume a
// restore, open the other pages, and follow the running job from the service's events, the
// polling thread's reports and the refresh timer.
class CVELMOStatusDlg : public QWidget
{
    Q_OBJECT

  public:
    // Display actions; the numbers are those the events and the timer name.
    enum Action {
        kIdle = 0,
        kBackupStarting = 1,
        kBackupRunning = 2,
        kBackupEnded = 15,
        kRestoreRunning = 17,
        kRestoreEnded = 18,
        kRestorePaused = 19,
        kDiskShort = 23,
        kNoNetwork = 24,
        kBackupPaused = 27,
        kBackupResuming = 29,
        kBackupPausing = 30,
        kRestorePausing = 31,
        kBackupCancelling = 32,
        kRestoreCancelling = 33,
        kBackupCleaning = 34,
        kRestoreCleaning = 35,
    };
    enum class BigLook { Start, Pause, Busy };
    static constexpr int kRefreshTimerMs = 250;
    static constexpr int kResumingRefreshMs = 125;

    // pollApi: the polling thread's own connection (null: no polling thread). The state the
    // sign-in reported is shown by RefreshProgress, once the program hears the service's events.
    CVELMOStatusDlg(CVELMOGUIApp& app, StatusPageHost& host, std::shared_ptr<ServiceApi> pollApi,
                    QWidget* parent = nullptr);
    ~CVELMOStatusDlg() override;

    // Messages of the main window: 1730 show, 1732 a restore was started, 1736 start a backup.
    int OnMessage(int message);
    void OnStartPauseResume();
    void OnCancelButton();
    void OnRestoreStarted();
    void ShowPage(int index);

    int OnServiceStatusEvent(int status);
    int OnSpecialCaseEvent(int caseCode);
    void OnRefreshTimer();
    int CheckAccountState();
    int ShowUpgradeDialog();
    void RefreshProgress();
    void UpdateCurUI(int action, int cancelled);
    // A polling report, on the main thread.
    void OnPolled(const PollReport& report);

    // What tests and the screenshots read.
    int CommandState() const { return m_nCommandState; }
    BigLook Look() const { return m_look; }
    QString StateText() const;
    QString CountText() const;
    QString SpeedText() const;
    QString TimeText() const;
    QString ErrorText() const;
    bool ErrorShown() const;
    bool CancelShown() const;
    bool CancelEnabled() const;
    CGGProgressBar& Bar() const { return *m_bar; }
    ProgressStatusInfo& Record() { return m_record; }
    PollShared& Shared() { return m_shared; }
    int PathAnswer() const { return m_nPathAnswer; }
    bool RefreshTimerRunning() const { return m_refreshTimer != 0; }
    bool RoundRequested() const { return m_roundRequests > 0; }
    int RoundRequests() const { return m_roundRequests; }
    uint64_t ShownDone() const { return m_ullShownDone; }
    // The page's own dialogs (the path and overwrite questions) go through this.
    std::function<int(int form)> runNetErrorDialog;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void Build();
    void SetLook(BigLook look);
    void SetPollEvent(bool armLowSpace = false);
    void ArmRefresh(int ms);
    void StopRefresh();
    void ShowBusy(bool show);
    void BusyOff();
    // The error line while a backup or restore runs: the server-wait text when the last
    // snapshot says the service waits for the server; else hidden when it shows that text,
    // or whatever it shows with hideOther.
    void ServerWaitLine(bool hideOther);
    void HideErrorLine();
    void SetWhenChanged(QLabel* label, const std::u16string& text);
    void SetLines(const std::u16string& speed, const std::u16string& time);
    void ShowLines(bool show);
    // An empty count line and "Calculating..." for speed and time.
    void ShowCalculating();
    void ShowCancel(bool enabled);
    void BackupBar(bool redraw = true);
    void RestoreBar();
    void BackupLines();
    void RestoreLines();
    void BackupEnded(int cancelled);
    void BackupEndedFinish(int cancelled);
    // The account's space (and with withSchedule the next scheduled time) asked for off the
    // main thread; then gets whether the space is known, the schedule call's result and time.
    void AskAccountSpace(std::function<void(bool, const ServiceResult&, int64_t)> then,
                         bool withSchedule = false);
    // A new job begins: the last backup's end steps still waiting are dropped, all but its
    // closing notice, so they cannot make the new job look idle.
    void NewJobBegins();
    void StopEndTimers();
    void ComputerDeleted();
    ServiceApi* Client() const;
    // Answers true when the call lost the service (the rule is applied).
    bool Lost(const ServiceResult& result);

    CVELMOGUIApp& m_app;
    StatusPageHost& m_host;
    Scheduler& m_scheduler;
    PollShared m_shared;
    std::unique_ptr<StatusPoller> m_poller;
    ProgressStatusInfo m_record;

    CVykButton* m_big = nullptr;
    CVykButton* m_pageButtons[6] = {};
    CBusyPicture* m_busy = nullptr;
    QLabel* m_state = nullptr;
    QLabel* m_count = nullptr;
    QLabel* m_speed = nullptr;
    QLabel* m_time = nullptr;
    QLabel* m_error = nullptr;
    CGGProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;

    BigLook m_look = BigLook::Start;
    int m_nCommandState = 0;
    int m_nPathAnswer = 3;
    int m_bNetworkUp = 1;
    int m_bDiskSpaceOk = 1;
    int m_bComFailureSeen = 0;
    int m_bResuming = 0;
    int m_bProgressInitialised = 0;
    int m_bLowSpacePending = 0;
    uint64_t m_ullShownDone = 0;
    uint64_t m_ullShownTotal = 0;
    uint64_t m_ullShownPacked = 0;
    uint32_t m_dwSavedComplete = 0;
    uint32_t m_dwSavedTotal = 0;
    int m_roundRequests = 0;
    Scheduler::TimerId m_refreshTimer = 0;
    Scheduler::TimerId m_endTimer = 0;
    std::vector<Scheduler::TimerId> m_endBarSteps;
    int m_endCancelled = 0;
};

} // namespace velmo::desktop
