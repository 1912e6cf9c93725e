#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QtCore/QObject>

#include "desktop/pages/progress_status_info.h"
#include "foundation/sync.h"

namespace velmo::desktop
{

class ServiceApi;
class AccountFigures;

// What the page shares with its polling thread; every field is safe to read from either side.
struct PollShared {
    std::atomic<int>* operationState = nullptr; // the application's
    std::atomic<int> lastServiceStatus{0};
    std::atomic<int> cancelRequested{0};
    std::function<bool()> restoreRequestIdle; // read under the restore request lock
    AccountFigures* account = nullptr;
    std::u16string userName; // fixed while the thread runs
    std::u16string freeTrialText;
    std::function<void()> onServiceLost; // the loss rule; any thread
};

// What one polling repetition found; a copy goes to the page on the main thread.
struct PollReport {
    bool networkDown = false;
    bool networkLost = false; // the network query met a lost service
    bool hasSnapshot = false;
    int snapshotType = 0; // 0 backup, 1 restore
    ProgressStatusInfo record;
    bool progressLost = false; // the progress query met a lost service
    int32_t pathPending = 0;
    bool overQuota = false;
    bool lowSpace = false;
    bool accountChanged = false;
    bool spaceChanged = false; // the account's used or total space moved
    bool roundEnds = false;
    bool threadEnds = false; // the computer was deleted
};

// One repetition of the polling round: the network state, the snapshot of the running job,
// the account's space and plan, and for restores the path-too-long question. Touches no
// widget; |record| is the thread's own copy of the last snapshot.
class StatusPollStep
{
  public:
    StatusPollStep(ServiceApi& api, PollShared& shared) : m_api(api), m_shared(shared) {}

    // Arms the low-space check for a new backup.
    void ArmLowSpace() { m_lowSpaceArmed = true; }
    PollReport Run();

  private:
    void PollBackup(PollReport& report);
    void PollRestore(PollReport& report);
    void NoteAccount(PollReport& report);
    // Reads the snapshot of type 0 (backup) or 1 (restore); false when there is none.
    bool TakeSnapshot(int type, PollReport& report);

    ServiceApi& m_api;
    PollShared& m_shared;
    ProgressStatusInfo m_record;
    bool m_lowSpaceArmed = true;
    uint64_t m_rememberedTotal = 0;
    uint64_t m_rememberedUsed = 0;
    int m_rememberedLevel = -1;
};

// The polling thread "m_dwQueryStatusThreadId": waits for a round to be started, then polls
// every 125 ms until the round ends, and hands each report to the main thread.
class StatusPoller : public QObject
{
    Q_OBJECT

  public:
    static constexpr int kPollIntervalMs = 125;

    StatusPoller(std::shared_ptr<ServiceApi> api, PollShared& shared, QObject* parent = nullptr);
    ~StatusPoller() override;

    bool Start();
    // Starts a polling round (a backup start arms the low-space check again).
    void StartRound(bool armLowSpace = false);
    uint32_t ThreadId() const { return m_threadId.load(); }

  signals:
    void polled(velmo::desktop::PollReport report);

  private:
    static unsigned ThreadFunc(void* self);
    void Loop();
    bool SleepUnlessStopped(int ms);

    std::shared_ptr<ServiceApi> m_api;
    PollShared& m_shared;
    StatusPollStep m_step;
    CEvent m_pollEvent{CEvent::ResetMode::Auto};
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_armLowSpace{false};
    std::atomic<uint32_t> m_threadId{0};
};

} // namespace velmo::desktop

Q_DECLARE_METATYPE(velmo::desktop::PollReport)
