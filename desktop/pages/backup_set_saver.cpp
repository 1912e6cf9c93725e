/*
 * Sends folder selections to the service from one worker thread. Save puts a list into a single
 * pending slot and wakes the worker, which takes it out, sends it without holding the lock and
 * queues the outcome to the thread the saver lives in. The idle flag, the stop flag and the slot
 * share one mutex and one condition variable, on which WaitIdle waits too.
 */
#include "desktop/pages/backup_set_saver.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include <QtCore/QMetaObject>

#include "catalogue/key_lists.h"

namespace velmo::desktop
{

Bytes BuildFolderListBlob(const std::vector<CBackupFolderInfo>& folders)
{
    CPropertyBag list;
    Util_BuildFolderList(folders, list);
    if (!list.Serialize() || list.GetBlob() == nullptr)
        return {};
    return Bytes(list.GetBlob(), list.GetBlob() + list.GetTotalSize());
}

int CountSelectedFolders(const std::vector<CBackupFolderInfo>& folders)
{
    return static_cast<int>(std::ranges::count_if(
        folders, [](const CBackupFolderInfo& folder) { return folder.m_dwCheckFlag != 0; }));
}

BackupSetSaver::BackupSetSaver(std::function<std::shared_ptr<ServiceApi>()> openService,
                               std::function<void(const ServiceResult&)> reportIfLost,
                               QObject* parent)
    : QObject(parent), m_openService(std::move(openService)),
      m_reportIfLost(std::move(reportIfLost))
{
    m_thread = std::thread([this] { Run(); });
}

BackupSetSaver::~BackupSetSaver()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void BackupSetSaver::Save(std::vector<CBackupFolderInfo> folders)
{
    {
        std::lock_guard lock(m_lock);
        // A list that is still waiting is replaced, so only the newest selection is sent.
        m_pending = std::move(folders);
        m_idle = false;
    }
    m_changed.notify_all();
}

bool BackupSetSaver::IsIdle() const
{
    std::lock_guard lock(m_lock);
    return m_idle;
}

bool BackupSetSaver::WaitIdle(int timeoutMs) const
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_idle; });
}

void BackupSetSaver::Run()
{
    pthread_setname_np(pthread_self(), "SaveChanges");
    std::shared_ptr<ServiceApi> api;
    bool lost = false;
    for (;;) {
        std::vector<CBackupFolderInfo> folders;
        {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [this] { return m_stop || m_pending; });
            // Stop is tested before the slot, so a list still waiting at destruction is not sent.
            // Call WaitIdle first if it has to arrive.
            if (m_stop)
                break;
            folders = std::move(*m_pending);
            m_pending.reset();
        }
        // The connection is kept between saves. Once a call has found the service lost, no new one
        // is opened and each later save reports Lost; an open that gave nothing is tried again at
        // the next save.
        if (!api && m_openService && !lost)
            api = m_openService();
        SaveOutcome outcome = SaveOutcome::Lost;
        if (api) {
            const ServiceResult result = api->AddNewFolder(1, BuildFolderListBlob(folders));
            if (m_reportIfLost)
                m_reportIfLost(result);
            lost = result.Lost();
            outcome = lost          ? SaveOutcome::Lost
                      : result.Ok() ? SaveOutcome::Saved
                                    : SaveOutcome::Refused;
            if (lost)
                api.reset();
        }
        const int selected = CountSelectedFolders(folders);
        {
            std::lock_guard lock(m_lock);
            // A Save that came in during the call has filled the slot again, so the saver stays
            // busy until that one is answered too.
            m_idle = !m_pending;
        }
        m_changed.notify_all();
        QMetaObject::invokeMethod(
            this, [this, outcome, selected] { emit saved(int(outcome), selected); },
            Qt::QueuedConnection);
    }
}

} // namespace velmo::desktop
