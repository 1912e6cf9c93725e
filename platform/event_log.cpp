#include "platform/event_log.h"

#include "platform/fd_io.h"
#include "platform/locations.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velmo::platform {
namespace {

std::mutex g_sinkLock;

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
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return;
        WriteAll(fd, source + "\t" + EventTypeName(type) + "\t" + OneLine(text) + "\n");
        ::close(fd);
        return;
    }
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
