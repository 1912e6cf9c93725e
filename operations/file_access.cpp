#include "operations/file_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

int OpenRegularFileForRead(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool IsFileFreeToRead(const std::string& path)
{
    const int fd = OpenRegularFileForRead(path);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free)
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return free;
}

uint64_t RunTimeFromUtc(int64_t utcSeconds)
{
    const std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm fields{};
    if (gmtime_r(&t, &fields) == nullptr)
        return 0;
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    return local < 0 ? 0 : static_cast<uint64_t>(local);
}

uint64_t CurrentRunTime()
{
    return RunTimeFromUtc(static_cast<int64_t>(std::time(nullptr)));
}

std::u16string Util_DigestText(const unsigned char* digest, unsigned length)
{
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string text;
    text.reserve(length * 2u);
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}
