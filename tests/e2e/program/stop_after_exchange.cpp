// Loaded into the service by the stop-anywhere test (LD_PRELOAD): ends the process by SIGKILL
// right after its Nth exchange of a restored file with the file in its place
// (VELMO_STOP_AT_EXCHANGE=N), once it has written that place's path into the file that
// VELMO_EXCHANGED_PATH names. The old file then lies under the restore's own name beside the
// restored one, as a stop at that very moment leaves it.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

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
    const char* report = std::getenv("VELMO_EXCHANGED_PATH");
    if (wanted == nullptr || report == nullptr || ++exchanges != std::atoi(wanted))
        return result;
    char folder[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(toFolder);
    const ssize_t got = readlink(link.c_str(), folder, sizeof folder);
    if (got > 0) {
        const std::string path = std::string(folder, static_cast<size_t>(got)) + "/" + to;
        const std::string temp = std::string(report) + ".tmp";
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, path.data(), path.size());
            close(fd);
            rename(temp.c_str(), report);
        }
    }
    kill(getpid(), SIGKILL);
    return result;
}
