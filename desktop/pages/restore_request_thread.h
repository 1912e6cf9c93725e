#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QtCore/QObject>

#include "desktop/pages/restore_list.h"
#include "desktop/shell/service_api.h"

namespace velmo::desktop
{

// How the service answered a restore request.
enum class RestoreStartOutcome {
    Started,        // accepted: the status page takes over
    BackupRunning,  // S_FALSE
    RestoreRunning, // refused with out-value 1
    ListRefused,    // the restore list could not be built; nothing was sent
    Failed,         // any other failure (the loss of the service is reported separately)
};

// What the thread needs of the application object.
struct RestoreThreadHooks {
    std::function<std::shared_ptr<ServiceApi>()> openService;
    std::function<void(const ServiceResult&)> reportIfLost;
    // The application's idle flag and its lock, read by the exit paths and the status page.
    std::mutex& idleLock;
    int& idle;
};

// The thread "DownloadThread": builds the restore list of each request handed to it and asks
// the service to start the restore, then reports the outcome on the owner's thread.
class RestoreRequestThread : public QObject
{
    Q_OBJECT

  public:
    explicit RestoreRequestThread(RestoreThreadHooks hooks, QObject* parent = nullptr);
    ~RestoreRequestThread() override;

    // Hands a request over; a request not yet taken is replaced.
    void Submit(CDownLoadData request, std::u16string machineGuid, std::u16string machineName);

  signals:
    // Queued to the owner's thread; for ListRefused, the RestoreListFault and the file.
    void requestDone(int outcome, int fault, const QString& faultPath);

  private:
    struct Pending {
        CDownLoadData request;
        std::u16string machineGuid;
        std::u16string machineName;
    };

    void Run();
    void SetIdle(int idle);
    RestoreStartOutcome Handle(ServiceApi* api, const Pending& pending, RestoreList& list);
    std::shared_ptr<ServiceApi> m_api; // the thread's own connection

    RestoreThreadHooks m_hooks;
    std::mutex m_lock; // guards m_pending and m_stop
    std::condition_variable m_wake;
    std::optional<Pending> m_pending;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace velmo::desktop
