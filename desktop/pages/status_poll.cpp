/*
 * Polls the service from a thread of its own and emits one report for each completed repetition.
 * StartRound sets an event that wakes Loop, which then calls Run at every interval until a report
 * ends the round or the whole thread. Run asks for the network state first and picks the backup or
 * restore branch from the shared operation state; both take a snapshot before they refresh the
 * account figures. The step's members belong to the polling thread, so other threads reach them
 * only through atomic flags.
 */
#include "desktop/pages/status_poll.h"

#include "desktop/shell/account_info.h"
#include "desktop/shell/service_api.h"
#include "foundation/property_bag.h"
#include "foundation/thread_lib.h"

namespace velmo::desktop
{

namespace
{

void ReportLoss(PollShared& shared)
{
    if (shared.onServiceLost)
        shared.onServiceLost();
}

} // namespace

PollReport StatusPollStep::Run()
{
    PollReport report;
    int32_t offline = 0;
    const ServiceResult network = m_api.GetCurrentApaterInfo(offline);
    if (network.Lost()) {
        ReportLoss(m_shared);
        report.networkLost = report.roundEnds = true;
        return report;
    }
    // Unlike a lost service, this ends the round without calling the loss handler.
    if (network.status == ServiceStatus::NotConnected) {
        report.roundEnds = true;
        return report;
    }
    // The round stays open here: the job queries are skipped and the network is asked again at the
    // next interval.
    if (network.Ok() && offline == 1) {
        report.networkDown = true;
        return report;
    }
    // Loaded once, so that all the comparisons below judge the same value even if the page changes
    // it meanwhile.
    const int state = m_shared.operationState->load();
    if (state == 0 || state == 1)
        PollBackup(report);
    else if (state == 2 || state == 3)
        PollRestore(report);
    else
        report.roundEnds = true; // nothing runs any more: no snapshot will end this round
    return report;
}

void StatusPollStep::PollBackup(PollReport& report)
{
    // On false, TakeSnapshot has already set roundEnds if the round must stop; otherwise the next
    // repetition tries again.
    if (!TakeSnapshot(0, report))
        return;
    AccountFigures& account = *m_shared.account;
    if (QueryAccountSpace(&m_api, m_shared.userName, account) != 0)
        return;
    const AccountFigures::Snapshot figures = account.Get();
    if (figures.accountType != m_shared.freeTrialText && figures.accountLevel == 2) {
        report.overQuota = m_record.m_dwNoSpace != 0;
        if (report.overQuota) {
            report.roundEnds = true;
            return;
        }
        const uint64_t used = figures.profile.m_ullUsedSpace,
                       total = figures.profile.m_ullTotalSpace;
        // More used than the total leaves nothing free, never a wrapped huge figure.
        const uint64_t free = used > total ? 0 : total - used;
        // The margin is signed, so it is tested for being positive before the cast: a negative one
        // would turn into a huge unsigned number and make any free space look low. Disarming keeps
        // the notice to one per arming.
        const int64_t margin = Util_GetFreeSpaceMargin(total);
        if (margin > 0 && free < static_cast<uint64_t>(margin) && m_lowSpaceArmed) {
            m_lowSpaceArmed = false;
            report.lowSpace = true;
        }
    }
    QueryAccountType(&m_api, account, m_shared.onServiceLost);
    NoteAccount(report);
    if (m_record.m_dwComputerDeleted != 0) {
        report.threadEnds = report.roundEnds = true;
        return;
    }
    // Status 15 ends the round in any case; 27 does so only while no cancel is requested, so with
    // cancelRequested at 1 polling goes on.
    if (m_record.m_dwBackupStatus == 15 ||
        (m_record.m_dwBackupStatus == 27 && m_shared.cancelRequested.load() == 0))
        report.roundEnds = true;
}

void StatusPollStep::PollRestore(PollReport& report)
{
    // Asked before the snapshot, so a pending question reaches the page even when no snapshot can
    // be had.
    int32_t pending = 0;
    const ServiceResult question = m_api.AnswerPathTooLong(3, pending);
    if (question.Lost())
        ReportLoss(m_shared);
    else if (question.Ok())
        report.pathPending = pending;

    if (!TakeSnapshot(1, report))
        return;
    if (m_record.m_dwComputerDeleted != 0) {
        report.threadEnds = report.roundEnds = true;
        return;
    }
    QueryAccountSpace(&m_api, m_shared.userName, *m_shared.account);
    QueryAccountType(&m_api, *m_shared.account, m_shared.onServiceLost);
    NoteAccount(report);
    // An unset callback counts as idle. With status 18 and a cancel requested the round goes on,
    // while 14 and 16 end it either way, once the request is idle.
    const bool idle = !m_shared.restoreRequestIdle || m_shared.restoreRequestIdle();
    const int status = m_shared.lastServiceStatus.load();
    // A cancelled restore (16) ends the round as a finished one does.
    if (idle &&
        ((status == 18 && m_shared.cancelRequested.load() == 0) || status == 14 || status == 16))
        report.roundEnds = true;
}

bool StatusPollStep::TakeSnapshot(int type, PollReport& report)
{
    Bytes list;
    int32_t o1 = 0, o2 = 0, o3 = 0;
    const ServiceResult result = m_api.NotifyProgressCartInfo(type, list, o1, o2, o3);
    if (result.Lost()) {
        ReportLoss(m_shared);
        report.progressLost = report.roundEnds = true;
        return false;
    }
    if (result.status == ServiceStatus::NotConnected) {
        report.roundEnds = true;
        return false;
    }
    // Nothing to show yet: roundEnds stays false, so the round continues.
    if (!result.Ok() || list.empty())
        return false;
    CPropertyBag bag;
    if (bag.ParseBuffer(list.data(), list.size()))
        m_record.ReadFromList(bag);
    report.hasSnapshot = true;
    report.snapshotType = type;
    // The page gets a copy, since m_record is overwritten by later repetitions on this thread.
    report.record = m_record;
    return true;
}

void StatusPollStep::NoteAccount(PollReport& report)
{
    // spaceChanged must be worked out before the remembered values are updated. If only the used
    // space moves, say from 5 to 6, spaceChanged is set but accountChanged is not.
    const AccountFigures::Snapshot figures = m_shared.account->Get();
    // The storage figure follows the uploads of the run, not just its end.
    report.spaceChanged = figures.profile.m_ullUsedSpace != m_rememberedUsed ||
                          figures.profile.m_ullTotalSpace != m_rememberedTotal;
    m_rememberedUsed = figures.profile.m_ullUsedSpace;
    if (figures.profile.m_ullTotalSpace != m_rememberedTotal ||
        figures.accountLevel != m_rememberedLevel) {
        report.accountChanged = true;
        m_rememberedTotal = figures.profile.m_ullTotalSpace;
        m_rememberedLevel = figures.accountLevel;
    }
}

StatusPoller::StatusPoller(std::shared_ptr<ServiceApi> api, PollShared& shared, QObject* parent)
    : QObject(parent), m_api(std::move(api)), m_shared(shared), m_step(*m_api, shared)
{
    // Queued delivery of the signal to another thread needs the report's type registered.
    qRegisterMetaType<PollReport>();
}

StatusPoller::~StatusPoller()
{
    // Zero means that no thread was created or that Loop cleared the id on its way out.
    const uint32_t id = m_threadId.load();
    if (id != 0) {
        ThreadLib::Kill(id, ThreadLib::kKillWaitMs);
        ThreadLib::Join(id, ThreadLib::kKillWaitMs);
    }
}

bool StatusPoller::Start()
{
    // The stop callback must release both waits in Loop: the timed sleep and the wait for a round.
    // Setting m_stop under m_wakeLock keeps the sleeper from missing the notification between
    // testing the flag and blocking.
    const uint32_t id = ThreadLib::Create(&StatusPoller::ThreadFunc, this, [this] {
        {
            std::lock_guard<std::mutex> guard(m_wakeLock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_pollEvent.Set();
    });
    if (id == 0)
        return false;
    // Stored before Resume, so that a thread that ends early and writes 0 is not overwritten with
    // a stale id.
    m_threadId = id;
    ThreadLib::SetName(u"m_dwQueryStatusThreadId", id);
    return ThreadLib::Resume(id);
}

void StatusPoller::StartRound(bool armLowSpace)
{
    // Set before the event, so the woken loop finds it. Passing false does not withdraw an earlier
    // request still waiting.
    if (armLowSpace)
        m_armLowSpace = true;
    m_pollEvent.Set();
}

unsigned StatusPoller::ThreadFunc(void* self)
{
    static_cast<StatusPoller*>(self)->Loop();
    return 0;
}

bool StatusPoller::SleepUnlessStopped(int ms)
{
    std::unique_lock<std::mutex> lock(m_wakeLock);
    // The predicate absorbs spurious wake-ups; true means the full time has passed without a stop.
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

void StatusPoller::Loop()
{
    while (!m_stop) {
        m_pollEvent.Wait();
        if (m_stop)
            break;
        bool roundEnds = false;
        while (!roundEnds) {
            // The pause comes first, so even the first report of a round follows one interval
            // after the wake-up.
            if (!SleepUnlessStopped(kPollIntervalMs))
                return;
            if (m_armLowSpace.exchange(false))
                m_step.ArmLowSpace();
            PollReport report;
            try {
                report = m_step.Run();
            } catch (...) {
                // An exception ends the thread without a report; the cleared id shows that it is
                // gone.
                m_threadId = 0;
                return;
            }
            roundEnds = report.roundEnds;
            const bool threadEnds = report.threadEnds;
            emit polled(report);
            if (threadEnds) {
                m_threadId = 0;
                return;
            }
        }
    }
}

} // namespace velmo::desktop
