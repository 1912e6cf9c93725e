#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QtCore/QObject>

class QLocalServer;

namespace velmo::desktop
{

class Scheduler;

// One running copy per user: a lock file held with flock and a local socket beside it, both in
// $XDG_RUNTIME_DIR (else /tmp/velmo-<uid>). The kernel drops the lock of a copy that dies, and
// its socket file is replaced, so nothing a killed copy leaves blocks a start.
class SingleInstance : public QObject
{
    Q_OBJECT

  public:
    enum class Outcome {
        First,          // this copy runs; the socket listens
        ActivatedOther, // another copy was asked to come forward; end quietly
        OtherStarting,  // another copy is still starting; end quietly
        Failed,         // the lock file cannot be opened
    };

    // folder: where the lock and socket live (empty: the runtime folder).
    explicit SingleInstance(std::string folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or asks the running copy to come forward. When that copy does not answer
    // yet, looks again after 1000 ms (scheduler.Sleep): still there ends quietly, gone starts.
    Outcome Acquire(Scheduler& scheduler);

    // Sends a request line ("activate", "close 1", "close 2") to the running copy; true when
    // it was delivered.
    bool Send(const std::string& request) const;

    std::string LockPath() const;
    std::string SocketPath() const;

  signals:
    void activateRequested();
    // 1: exit with the usual questions; 2: exit without prompt.
    void closeRequested(int kind);

  private:
    bool TryLock();
    bool Listen();
    void OnConnection();

    std::string m_folder;
    int m_lockFd = -1;
    std::unique_ptr<QLocalServer> m_server;
};

// Whether a process with that name runs under another uid than ownUid (from /proc).
bool OtherUserRunsProcess(const std::string& name, unsigned ownUid,
                          const std::string& procRoot = "/proc");

} // namespace velmo::desktop
