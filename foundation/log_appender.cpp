/*
 * Filters log events and writes them to a file. Write applies the threshold and then the filter
 * chain, and passes what is left to Append, which formats it with the current layout and writes it
 * under the lock. Changes to name, extension, mode or append flag take effect only when the file
 * is next opened.
 */
#include "foundation/log_appender.h"

#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

using velmo::platform::WriteAll;

void AppenderSkeleton::SetName(const std::string& name)
{
    m_name = name;
    // Renaming also resets the threshold, so SetThreshold must come after SetName.
    m_threshold = Priority(Priority::kDefault);
}

void AppenderSkeleton::Write(const LogEvent& event)
{
    // Lower numbers are more important: values above the threshold are dropped.
    if (event.priority > m_threshold.GetValue())
        return;
    if (m_filter) {
        int decision = m_filter->Decide(event);
        if (decision == CFilter::Deny)
            return;
        // Accept from the first filter skips the rest; a chain that stays Neutral lets the event
        // through.
        if (decision == CFilter::Neutral && m_filter->GetNext() != nullptr &&
            m_filter->GetNext()->DecideChain(event) == CFilter::Deny)
            return;
    }
    Append(event);
}

LayoutAppender::LayoutAppender(const std::string& name)
    : AppenderSkeleton(name), m_layout(std::make_unique<BasicLayout>())
{
}

void LayoutAppender::SetLayout(std::unique_ptr<Layout> layout)
{
    m_layout = layout ? std::move(layout) : std::make_unique<BasicLayout>();
}

bool LayoutAppender::Reopen()
{
    Close();
    return Open();
}

FileAppender::FileAppender(const std::string& name, const std::string& fileName, mode_t mode,
                           bool append)
    : LayoutAppender(name), m_fileName(fileName), m_mode(mode),
      m_flags(O_CREAT | O_APPEND | O_RDWR | (append ? 0 : O_TRUNC))
{
    Open();
}

FileAppender::~FileAppender()
{
    Close();
}

int FileAppender::OpenFile() const
{
    if (m_fileName.empty())
        return -1;
    const std::string path = m_fileName + "." + m_extension;
    int fd;
    do {
        // O_NOFOLLOW makes the open fail when the log's own name is a symbolic link.
        fd = ::open(path.c_str(), m_flags | O_NOFOLLOW | O_CLOEXEC, m_mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void FileAppender::WriteBanner(int fd) const
{
    const std::string stars(67, '*');
    WriteAll(fd, stars + "BEGIN      " + GetName() + "      LOG" + stars + "\n");
}

bool FileAppender::Open()
{
    if (m_fd >= 0)
        return true;
    int fd = OpenFile();
    if (fd < 0)
        return false;
    m_fd = fd;
    WriteBanner(m_fd);
    return true;
}

void FileAppender::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool FileAppender::Reopen()
{
    std::lock_guard<CECMutex> guard(m_lock);
    // The new file is opened before the old one is closed, so a failure loses no logging.
    int fd = OpenFile();
    if (fd < 0)
        return false;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    WriteBanner(m_fd);
    return true;
}

void FileAppender::SetAppendMode(bool append)
{
    if (append)
        m_flags &= ~O_TRUNC;
    else
        m_flags |= O_TRUNC;
}

bool FileAppender::GetAppendMode() const
{
    return (m_flags & O_TRUNC) == 0;
}

void FileAppender::Append(const LogEvent& event)
{
    std::lock_guard<CECMutex> guard(m_lock);
    if (m_fd < 0)
        return;
    WriteAll(m_fd, GetLayout()->Format(event));
}
