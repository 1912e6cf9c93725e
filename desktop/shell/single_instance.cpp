/*
 * Lets one copy per folder run by holding an flock on a lock file, while a local socket beside it
 * carries requests to the holder. Acquire tries the lock first and turns to Send only when another
 * copy has it, so the lock decides who is first and the socket only delivers messages. On the
 * holder's side OnConnection checks the peer, answers "ok" and emits the matching signal. The lock
 * lasts as long as m_lockFd stays open, which is until the destructor.
 */
#include "desktop/shell/single_instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include "desktop/shell/seams.h"

namespace velmo::desktop
{

namespace
{

constexpr int kConnectWaitMs = 500;
constexpr int kAnswerWaitMs = 1000;
constexpr int kStartingRetryMs = 1000;
constexpr qint64 kMaxRequestBytes = 64;

std::string RuntimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty value counts as unset; used as it is, it would put "/velmo-gui.lock" in the root
    // folder.
    if (runtime != nullptr && *runtime != '\0')
        return runtime;
    const std::string folder = "/tmp/velmo-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    return folder;
}

// The kernel recorded these credentials when the peer connected, so they do not rest on anything
// the peer sends. A missing descriptor or a failed query counts as another user.
bool PeerIsSameUser(const QLocalSocket& socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const int fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

} // namespace

SingleInstance::SingleInstance(std::string folder, QObject* parent)
    : QObject(parent), m_folder(folder.empty() ? RuntimeFolder() : std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    // The server closes while the lock is still held: closing removes the socket file, which after
    // an unlock could already be the next copy's.
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0)
        close(m_lockFd);
}

std::string SingleInstance::LockPath() const
{
    return m_folder + "/velmo-gui.lock";
}

std::string SingleInstance::SocketPath() const
{
    return m_folder + "/velmo-gui.socket";
}

bool SingleInstance::TryLock()
{
    // A second try reuses the descriptor. It stays open when flock fails, which is how Acquire
    // tells a held lock from a file that cannot be opened. O_CLOEXEC keeps started programs from
    // inheriting the descriptor and holding the lock after this copy ends.
    if (m_lockFd < 0)
        m_lockFd = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return m_lockFd >= 0 && flock(m_lockFd, LOCK_EX | LOCK_NB) == 0;
}

// Call only with the lock held: removeServer deletes the socket file whoever made it, and a
// leftover file would make listen fail.
bool SingleInstance::Listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(QString::fromStdString(SocketPath()));
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
    return m_server->listen(QString::fromStdString(SocketPath()));
}

SingleInstance::Outcome SingleInstance::Acquire(Scheduler& scheduler)
{
    if (TryLock()) {
        Listen();
        return Outcome::First;
    }
    if (m_lockFd < 0)
        return Outcome::Failed;
    if (Send("activate"))
        return Outcome::ActivatedOther;
    // The other copy holds the lock but does not answer yet: it is still starting.
    scheduler.Sleep(kStartingRetryMs);
    if (TryLock()) {
        Listen();
        return Outcome::First;
    }
    return Outcome::OtherStarting;
}

// Blocks the caller and needs no event loop. A request the holder does not know gets its
// connection aborted instead of an answer, so it ends as false here.
bool SingleInstance::Send(const std::string& request) const
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(SocketPath()));
    if (!socket.waitForConnected(kConnectWaitMs))
        return false;
    socket.write((request + "\n").c_str());
    if (!socket.waitForBytesWritten(kConnectWaitMs))
        return false;
    // The running copy answers "ok" once it has taken the request.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kAnswerWaitMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

void SingleInstance::OnConnection()
{
    // One signal can stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsSameUser(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A line may arrive in pieces: up to 64 bytes without a newline wait for the next
            // readyRead, 65 end the connection.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequestBytes)
                    socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(kMaxRequestBytes).trimmed();
            int closeKind = 0;
            if (line == "close 1")
                closeKind = 1;
            else if (line == "close 2")
                closeKind = 2;
            else if (line != "activate") {
                socket->abort();
                return;
            }
            // Answered before the signal, because a slot may take long or begin the exit while the
            // sender waits only 1000 ms.
            socket->write("ok\n");
            socket->flush();
            if (closeKind != 0)
                emit closeRequested(closeKind);
            else
                emit activateRequested();
        });
    }
}

// Looks for the first match and answers false when procRoot cannot be opened. The kernel cuts comm
// to 15 characters, so a longer name finds nothing.
bool OtherUserRunsProcess(const std::string& name, unsigned ownUid, const std::string& procRoot)
{
    DIR* dir = opendir(procRoot.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        const std::string pid = entry->d_name;
        // Processes are the entries made of digits alone; "self" and ".." drop out here.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream comm(procRoot + "/" + pid + "/comm");
        std::string command;
        // A process that ended since readdir has no comm left to read and is passed over.
        if (!std::getline(comm, command) || command != name)
            continue;
        struct stat info {
        };
        if (stat((procRoot + "/" + pid).c_str(), &info) == 0 && info.st_uid != ownUid) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace velmo::desktop
