#include "platform/event_log.h"

#include "platform/fd_io.h"
#include "platform/locations.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace velmo::platform {
namespace {

std::mutex g_sinkLock;

// The file sink's descriptor, kept open between events (under g_sinkLock): a backup writes
// several events a file. O_APPEND puts each line whole at the end, whoever else appends.
//
// Whether the name still leads to the kept file is looked up (a stat of the name) only when an
// inotify watch on the file saw it moved, unlinked or changed, and at least once a second for
// what the watch cannot see (a folder above renamed); an event costs a read of the watch's
// descriptor, not a walk of the path. Without inotify every event looks the name up.
struct FileSink {
    static constexpr std::chrono::milliseconds kLookUpEvery{1000};

    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int watchFd = -2; // -2 not tried yet, -1 unavailable
    int watched = -1; // the watch on the kept file
    bool watching = false;
    std::chrono::steady_clock::time_point lookedUp;
    std::uint64_t nameLookUps = 0;

    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    void Watch(const std::string& file)
    {
        if (watchFd == -2)
            watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const int added = watchFd < 0 ? -1
                                      : ::inotify_add_watch(watchFd, file.c_str(),
                                                            IN_MOVE_SELF | IN_DELETE_SELF |
                                                                IN_ATTRIB | IN_DONT_FOLLOW);
        // A rotated file keeps no watch of ours: its later changes are no concern.
        if (watched >= 0 && added != watched)
            ::inotify_rm_watch(watchFd, watched);
        watched = added;
        watching = added >= 0;
    }

    // True when the watch saw nothing since the last call (drains what it saw).
    bool Unchanged()
    {
        if (!watching)
            return false;
        alignas(struct inotify_event) char events[4096];
        bool seen = false;
        for (;;) {
            const ssize_t got = ::read(watchFd, events, sizeof events);
            if (got > 0) {
                seen = true;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return !seen && got < 0 && errno == EAGAIN;
        }
    }

    bool NameLeadsToKept(const std::string& file)
    {
        ++nameLookUps;
        lookedUp = std::chrono::steady_clock::now();
        struct stat named {};
        return ::stat(file.c_str(), &named) == 0 && named.st_dev == dev && named.st_ino == ino;
    }

    // The descriptor for file: the kept one while the name still leads to it (a log moved
    // away or removed gets a new file, as an open per event gave it).
    int For(const std::string& file)
    {
        if (fd >= 0 && file == path && Unchanged() &&
            std::chrono::steady_clock::now() - lookedUp < kLookUpEvery)
            return fd;
        if (fd >= 0 && (file != path || !NameLeadsToKept(file)))
            Close();
        if (fd >= 0) {
            Watch(file); // a watch dropped by its file system is set again
            return fd;
        }
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat opened {};
        if (fd >= 0 && ::fstat(fd, &opened) != 0)
            Close();
        path = file;
        dev = opened.st_dev;
        ino = opened.st_ino;
        if (fd >= 0) {
            // Watched by name after the open: the look-up confirms the watch is on the file
            // opened, not on one put there meanwhile (then the next event looks again).
            Watch(file);
            Unchanged();
            if (!NameLeadsToKept(file))
                watching = false;
        }
        return fd;
    }
};
// Never destroyed: events may still come while statics go.
FileSink& TheFileSink()
{
    static FileSink* sink = new FileSink;
    return *sink;
}

// Events are single lines; a newline inside the text would forge a second event.
std::string OneLine(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

} // namespace

const char* EventTypeName(EventType type)
{
    switch (type) {
    case EventType::Error:
        return "ERROR";
    case EventType::Warning:
        return "WARNING";
    case EventType::Information:
        return "INFORMATION";
    }
    return "INFORMATION";
}

std::uint64_t EventLogNameLookUps()
{
    std::lock_guard<std::mutex> guard(g_sinkLock);
    return TheFileSink().nameLookUps;
}

void ReportEvent(const std::string& source, EventType type, const std::string& text)
{
    ReportEvents(source, type, {text});
}

void ReportEvents(const std::string& source, EventType type, const std::vector<std::string>& texts)
{
    if (texts.empty())
        return;
    const std::string file = EventLogFile();
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (!file.empty()) {
        const int fd = TheFileSink().For(file);
        if (fd < 0)
            return;
        const std::string head = source + "\t" + EventTypeName(type) + "\t";
        std::string lines;
        for (const std::string& text : texts)
            lines += head + OneLine(text) + "\n";
        WriteAll(fd, lines);
        return;
    }
    TheFileSink().Close();
    int priority = type == EventType::Error     ? LOG_ERR
                   : type == EventType::Warning ? LOG_WARNING
                                                : LOG_INFO;
    // openlog keeps the ident pointer, so it must outlive the call: the lock covers the whole
    // open / log / close sequence.
    ::openlog(source.c_str(), LOG_PID, LOG_DAEMON);
    for (const std::string& text : texts)
        ::syslog(priority, "%s", OneLine(text).c_str());
    ::closelog();
}

} // namespace velmo::platform
