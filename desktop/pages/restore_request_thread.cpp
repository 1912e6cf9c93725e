/*
 * Runs a worker that sleeps until Submit leaves a request, builds the restore list from it, passes
 * the list to the service and posts the outcome back to the owner's thread. A single slot holds
 * the waiting request, guarded by m_lock together with the stop flag. The idle flag has a lock of
 * its own, which is taken while m_lock is held, so code holding the idle lock must never ask for
 * m_lock.
 */
#include "desktop/pages/restore_request_thread.h"

#include <pthread.h>

#include <QtCore/QMetaObject>

namespace velmo::desktop
{

RestoreRequestThread::RestoreRequestThread(RestoreThreadHooks hooks, QObject* parent)
    : QObject(parent), m_hooks(std::move(hooks))
{
    SetIdle(1);
    m_thread = std::thread([this] { Run(); });
}

RestoreRequestThread::~RestoreRequestThread()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void RestoreRequestThread::Submit(CDownLoadData request, std::u16string machineGuid,
                                  std::u16string machineName)
{
    {
        std::lock_guard lock(m_lock);
        // Busy from the hand-over on, so an exit never misses a request not yet taken.
        SetIdle(0);
        m_pending = Pending{std::move(request), std::move(machineGuid), std::move(machineName)};
    }
    m_wake.notify_all();
}

void RestoreRequestThread::SetIdle(int idle)
{
    std::lock_guard lock(m_hooks.idleLock);
    m_hooks.idle = idle;
}

void RestoreRequestThread::Run()
{
    pthread_setname_np(pthread_self(), "DownloadThread");
    for (;;) {
        Pending pending;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_stop || m_pending; });
            // Stopping wins over a waiting request: one not yet taken when the destructor runs is
            // dropped.
            if (m_stop)
                break;
            pending = std::move(*m_pending);
            m_pending.reset();
        }
        // Opened on first use and then kept. If no connection came back, the next request tries
        // again.
        if (!m_api && m_hooks.openService)
            m_api = m_hooks.openService();
        RestoreList list;
        const RestoreStartOutcome outcome = Handle(m_api.get(), pending, list);
        const QString path = QString::fromStdU16String(list.faultPath);
        const int fault = static_cast<int>(list.fault);
        {
            // A request submitted while the last one was being handled keeps the flag at 0;
            // setting 1 without looking would hide it from the exit paths.
            std::lock_guard lock(m_lock);
            if (!m_pending)
                SetIdle(1);
        }
        QMetaObject::invokeMethod(
            this, [this, outcome, fault, path] { emit requestDone(int(outcome), fault, path); },
            Qt::QueuedConnection);
    }
    m_api.reset();
}

RestoreStartOutcome RestoreRequestThread::Handle(ServiceApi* api, const Pending& pending,
                                                 RestoreList& list)
{
    list = BuildRestoreList(pending.request);
    if (!list.fd.Valid())
        return RestoreStartOutcome::ListRefused;
    if (api == nullptr)
        return RestoreStartOutcome::Failed;
    int32_t refused = 0;
    const ServiceResult result = api->StartRestoreJobsForLotOfFiles(
        pending.machineGuid, pending.machineName, list.fd.Get(), refused);
    if (m_hooks.reportIfLost)
        m_hooks.reportIfLost(result);
    if (result.status == ServiceStatus::NotReady)
        return RestoreStartOutcome::BackupRunning;
    if (!result.Ok())
        return RestoreStartOutcome::Failed;
    return refused == 1 ? RestoreStartOutcome::RestoreRunning : RestoreStartOutcome::Started;
}

} // namespace velmo::desktop
