// Loaded into the service by the whole-service tests (LD_PRELOAD): ends the process by SIGKILL
// right after its Nth exchange of a restored file with the file in its place
// (VELMO_STOP_AT_EXCHANGE=N), or right after the exchange at one path
// (VELMO_STOP_AT_EXCHANGE_OF=path), once it has written that place's path into the file that
// VELMO_EXCHANGED_PATH names. The old file then lies under the restore's own name beside the
// restored one, as a stop at that very moment leaves it.
//
// With VELMO_CUT_LEDGER_WRITE_UNLESS_NAMING=path it also cuts the first write into the placing's
// record of its own files ("placing_persist.dat") that does not name that path, as a full disk
// cuts it: half of it is written, and the write after fails with ENOSPC.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

std::string PathOf(int fd)
{
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t got = readlink(link.c_str(), path, sizeof path);
    return got > 0 ? std::string(path, static_cast<size_t>(got)) : std::string();
}

// The text as the ledger holds it: UTF-16, little-endian (ASCII paths only).
std::string AsLedgerText(const char* text)
{
    std::string units;
    for (const char* c = text; *c != '\0'; ++c) {
        units += *c;
        units += '\0';
    }
    return units;
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    using Real = ssize_t (*)(int, const void*, size_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
    static const char* const unless = std::getenv("VELMO_CUT_LEDGER_WRITE_UNLESS_NAMING");
    // 0 before the cut, 1 once half a write went, 2 after.
    static std::atomic<int> cut{0};
    if (unless == nullptr || cut.load() == 2)
        return real(fd, data, size);
    static const char kLedger[] = "/placing_persist.dat";
    const std::string path = PathOf(fd);
    if (path.size() < sizeof kLedger - 1 ||
        path.compare(path.size() - (sizeof kLedger - 1), sizeof kLedger - 1, kLedger) != 0)
        return real(fd, data, size);
    if (cut.load() == 1) {
        cut = 2;
        errno = ENOSPC;
        return -1;
    }
    static const std::string named = AsLedgerText(unless);
    if (std::string(static_cast<const char*>(data), size).find(named) != std::string::npos)
        return real(fd, data, size);
    cut = 1;
    return real(fd, data, size / 2);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
                         unsigned int flags) noexcept
{
    using Real = int (*)(int, const char*, int, const char*, unsigned int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    const int result = real(fromFolder, from, toFolder, to, flags);
    static const char kOwnName[] = ".velmo-restore.part";
    const size_t length = std::strlen(from);
    if (result != 0 || (flags & RENAME_EXCHANGE) == 0 || length < sizeof kOwnName ||
        std::strcmp(from + length - (sizeof kOwnName - 1), kOwnName) != 0)
        return result;
    static std::atomic<int> exchanges{0};
    const char* wanted = std::getenv("VELMO_STOP_AT_EXCHANGE");
    const char* wantedPath = std::getenv("VELMO_STOP_AT_EXCHANGE_OF");
    const char* report = std::getenv("VELMO_EXCHANGED_PATH");
    if (report == nullptr || (wantedPath == nullptr && wanted == nullptr))
        return result;
    const std::string folder = PathOf(toFolder);
    const std::string path = folder + "/" + to;
    if (wantedPath != nullptr ? path != wantedPath : ++exchanges != std::atoi(wanted))
        return result;
    const std::string temp = std::string(report) + ".tmp";
    const int fd =
        folder.empty() ? -1 : open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, path.data(), path.size());
        close(fd);
        rename(temp.c_str(), report);
    }
    kill(getpid(), SIGKILL);
    return result;
}
