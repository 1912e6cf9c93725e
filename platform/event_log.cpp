#include "platform/event_log.h"

#include "platform/fd_io.h"
#include "platform/locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velmo::platform {
namespace {

std::mutex g_sinkLock;

// The file sink's descriptor, kept open between events (under g_sinkLock): a backup writes
// several events a file. O_APPEND puts each line whole at the end, whoever else appends.
struct FileSink {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;

    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // The descriptor for file: the kept one while the name still leads to it (a log moved
    // away or removed gets a new file, as an open per event gave it).
    int For(const std::string& file)
    {
        struct stat named {};
        if (fd >= 0 && (file != path || ::stat(file.c_str(), &named) != 0 || named.st_dev != dev ||
                        named.st_ino != ino))
            Close();
        if (fd >= 0)
            return fd;
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat opened {};
        if (fd >= 0 && ::fstat(fd, &opened) != 0)
            Close();
        path = file;
        dev = opened.st_dev;
        ino = opened.st_ino;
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

void ReportEvent(const std::string& source, EventType type, const std::string& text)
{
    const std::string file = EventLogFile();
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (!file.empty()) {
        const int fd = TheFileSink().For(file);
        if (fd >= 0)
            WriteAll(fd, source + "\t" + EventTypeName(type) + "\t" + OneLine(text) + "\n");
        return;
    }
    TheFileSink().Close();
    int priority = type == EventType::Error     ? LOG_ERR
                   : type == EventType::Warning ? LOG_WARNING
                                                : LOG_INFO;
    // openlog keeps the ident pointer, so it must outlive the call: the lock covers the whole
    // open / log / close sequence.
    ::openlog(source.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(priority, "%s", OneLine(text).c_str());
    ::closelog();
}

} // namespace velmo::platform
