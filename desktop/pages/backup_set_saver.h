#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QtCore/QObject>

#include "catalogue/backup_folder_info.h"
#include "desktop/shell/service_api.h"

namespace velmo::desktop
{

enum class SaveOutcome {
    Saved,
    Refused, // the service answered, but not S_OK: the selection was not saved
    Lost,    // the service is gone (reported through the loss rule)
};

// The folder records as the service takes them: the folder list, serialized.
Bytes BuildFolderListBlob(const std::vector<CBackupFolderInfo>& folders);
// Records whose check flag is not 0.
int CountSelectedFolders(const std::vector<CBackupFolderInfo>& folders);

// The thread "SaveChanges": sends copies of the backup-set page's folder records to the
// service with its own connection, and reports each save on the owner's thread.
class BackupSetSaver : public QObject
{
    Q_OBJECT

  public:
    BackupSetSaver(std::function<std::shared_ptr<ServiceApi>()> openService,
                   std::function<void(const ServiceResult&)> reportIfLost,
                   QObject* parent = nullptr);
    ~BackupSetSaver() override;

    // Starts a save of these records; the saver is busy from here until it has answered.
    void Save(std::vector<CBackupFolderInfo> folders);
    bool IsIdle() const;
    // Blocks until idle or until timeoutMs passed; true when idle.
    bool WaitIdle(int timeoutMs) const;

  signals:
    // Queued to the owner's thread: a SaveOutcome and the number of selected folders sent.
    void saved(int outcome, int selectedFolders);

  private:
    void Run();

    std::function<std::shared_ptr<ServiceApi>()> m_openService;
    std::function<void(const ServiceResult&)> m_reportIfLost;
    mutable std::mutex m_lock; // guards the members below
    mutable std::condition_variable m_changed;
    std::optional<std::vector<CBackupFolderInfo>> m_pending;
    bool m_idle = true;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace velmo::desktop
