// A whole backup of a generated tree to the loopback backup server running as its own process:
// wall time, CPU time and peak memory of the first run and of a re-run with nothing changed,
// and the peak memory once a quarter of the tree is backed up.
//
//   velmo_bench_backup_run [--scale F] [--work DIR]
// --scale 1 (the default) makes about 800 MB in about 11,000 files.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "foundation/thread_lib.h"
#include "platform/utf16.h"
#include "server/socket_pacer.h"
#include "tests/e2e/backup_service_parts.h"

namespace fs = std::filesystem;

namespace
{

// Measures two backups of one generated tree over a real TLS connection to a forked server. The
// parent learns the server's port from the first line the server prints into a pipe, signs in with
// it, and only then builds the backup managers on that session. RunOnce starts each run and polls
// it to its end while sampling the figures; both runs share one set of managers, so the second
// meets what the first left behind. Shutting down goes in the opposite order: managers, sign-in,
// then server.
class QuietEvents : public SilentOperationEvents
{
};

// Text that deflates like prose.
void WriteText(const fs::path& path, size_t size, std::mt19937_64& random)
{
    static const char* kWords[] = {"backup", "the",    "of",       "restore", "file",
                                   "and",    "server", "a",        "version", "folder",
                                   "to",     "in",     "schedule", "is"};
    std::string text;
    // The loop passes the size by at most 8 bytes: it may start one byte short and add the longest
    // word, 8 letters, and a separator. The 16 spare bytes therefore spare the string a
    // reallocation.
    text.reserve(size + 16);
    while (text.size() < size) {
        text += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
        text += random() % 12 == 0 ? "\n" : " ";
    }
    // Cuts the last word so that the file has exactly the size MakeTree adds to its total.
    text.resize(size);
    std::ofstream(path, std::ios::binary) << text;
}

void WriteRandom(const fs::path& path, size_t size, std::mt19937_64& random)
{
    std::string bytes(size, '\0');
    // Fills whole 8-byte steps only, and a remainder keeps its zero bytes: with a size of 20,
    // bytes 0 to 15 are random and the last four stay zero.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = random();
        std::memcpy(&bytes[i], &v, 8);
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// The seeded tree: many small texts, medium texts, random binaries. Returns the file count.
size_t MakeTree(const fs::path& root, double scale, uint64_t& bytes)
{
    // The fixed seed gives the same tree for the same scale, so results can be compared. Sizes and
    // contents draw from this one generator, so a change to one loop also changes the files made
    // after it.
    std::mt19937_64 random(20261214);
    size_t count = 0;
    bytes = 0;
    const auto add = [&](const fs::path& path, size_t size, bool text) {
        fs::create_directories(path.parent_path());
        text ? WriteText(path, size, random) : WriteRandom(path, size, random);
        ++count;
        bytes += size;
    };
    // Rounds down, so a small scale can drop a whole kind: at 0.001 the three loops make 9, 1 and
    // 0 files.
    const auto n = [&](int full) { return static_cast<int>(full * scale); };
    // Sizes run from 1024 to 8191 bytes, with 500 files to a folder: small0 to small19 at full
    // scale.
    for (int i = 0; i < n(9600); ++i)
        add(root / ("small" + std::to_string(i / 500)) / ("note" + std::to_string(i) + ".txt"),
            1024 + random() % 7168, true);
    for (int i = 0; i < n(1200); ++i)
        add(root / ("docs" + std::to_string(i / 100)) / ("doc" + std::to_string(i) + ".txt"),
            100 * 1024 + random() % (300 * 1024), true);
    for (int i = 0; i < n(200); ++i)
        add(root / "media" / ("blob" + std::to_string(i) + ".bin"),
            1024 * 1024 + random() % (3 * 1024 * 1024), false);
    return count;
}

uint64_t PeakRssKiB()
{
    // The kernel keeps the highest resident size in the VmHWM line. The number starts after the 6
    // characters of the label; strtoull skips the blanks before it and stops at the unit. Without
    // such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

void ResetPeakRss()
{
    // Writing 5 makes Linux set the peak back to the current resident size, not to zero. Without
    // this the re-run would report the first run's peak.
    std::ofstream("/proc/self/clear_refs") << "5";
}

double CpuSeconds()
{
    // Counts user and system time of all threads of this process; the server's work is not in it.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double wall = 0, cpu = 0;
    // In quarterPeakKiB, 0 also means that no sample has been taken yet.
    uint64_t peakKiB = 0, quarterPeakKiB = 0;
    uint32_t completed = 0;
};

Figures RunOnce(BackupServiceParts& parts, size_t files)
{
    ResetPeakRss();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    Figures figures;
    parts.run->StartBackupByUser();
    // The status can still be standing by just after the start, so the loop must first see another
    // state before it takes standing by for the end.
    bool started = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int32_t state = parts.run->GetBackupStatus();
        const BACKUPOPSTATISTICS s = parts.run->WatchCurrentStatistics();
        // Keeps the last count above zero, so that statistics read as zero later do not wipe it.
        if (s.m_dwCompletedCount > 0)
            figures.completed = s.m_dwCompletedCount;
        // Sampled once, at the first poll that sees a quarter done: 2,750 of 11,000 files. With
        // fewer than 4 files the threshold would be 0 and met at once, so no sample is taken.
        if (figures.quarterPeakKiB == 0 && s.m_dwCompletedCount >= files / 4 && files >= 4)
            figures.quarterPeakKiB = PeakRssKiB();
        started = started || state != BACKUP_STANDING_BY;
        if (started && state == BACKUP_STANDING_BY && parts.run->WaitCommandsIdle(0))
            break;
    }
    figures.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.cpu = CpuSeconds() - cpu;
    figures.peakKiB = PeakRssKiB();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    double scale = 1.0;
    fs::path work = fs::temp_directory_path() / ("velmo-backup-bench-" + std::to_string(getpid()));
    // Options are read in pairs of name and value; an unknown pair is skipped, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--scale")
            scale = std::atof(argv[i + 1]);
        else if (std::string(argv[i]) == "--work")
            work = argv[i + 1];
    }
    fs::create_directories(work / "data");
    uint64_t bytes = 0;
    std::printf("making the tree...\n");
    const size_t files = MakeTree(work / "tree", scale, bytes);
    std::printf("tree: %zu files, %.1f MB\n", files, bytes / 1e6);

    // The server, a process of its own.
    if (std::system(("sh '" VELMO_TESTSERVER_CA_SCRIPT "' '" + (work / "tls").string() +
                     "' >/dev/null 2>&1")
                        .c_str()) != 0) {
        std::fprintf(stderr, "the test CA could not be made\n");
        return 1;
    }
    int out[2];
    if (pipe(out) != 0)
        return 1;
    const pid_t server = fork();
    if (server == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        const std::string data = (work / "server").string();
        fs::create_directories(data);
        const std::string cert = (work / "tls" / "server.pem").string();
        const std::string key = (work / "tls" / "server.key").string();
        execl(VELMO_TESTSERVER_EXE, VELMO_TESTSERVER_EXE, "--data", data.c_str(), "--cert",
              cert.c_str(), "--key", key.c_str(), "--port", "0", "--account",
              "bench@example.com:bench horse", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves out the exit handlers and the stdio buffers
        // copied from the parent, whose pending text would otherwise be printed twice.
        _exit(127);
    }
    // While the parent held this write end, fgets would never see the end of the pipe if the
    // server died without printing a line.
    close(out[1]);
    FILE* serverOut = fdopen(out[0], "r");
    char line[256] = {};
    int port = 0;
    // A line without the port text becomes an empty string for sscanf, which then fails instead of
    // reading a null pointer.
    if (serverOut == nullptr || std::fgets(line, sizeof(line), serverOut) == nullptr ||
        std::sscanf(std::strstr(line, " port=") ? std::strstr(line, " port=") : "", " port=%d",
                    &port) != 1) {
        std::fprintf(stderr, "the server did not start: %s\n", line);
        kill(server, SIGTERM);
        return 1;
    }
    const std::u16string host = velmo::platform::ToUtf16("127.0.0.1:" + std::to_string(port));

    ThreadLib::Init();
    SetSessionRateSource([] { return 0xFFFFFFFFu; });
    LoginManagerSettings settings;
    settings.serverName = host;
    settings.computerName = u"bench";
    settings.installedVersion = u"1.0.0";
    settings.registryPath = (work / "registry").string();
    settings.caFile = (work / "tls" / "ca.pem").string();
    settings.proxySettings = [] { return CProxyInfo(); };
    COnlineLoginManager login(std::move(settings), LoginManagerLinks{});
    login.Start();
    SignInProtocolEnvironment environment(login, u"");
    // The callback shares ownership of both objects, so they stay valid even if it comes after the
    // wait has given up. The once flag lets only the first result through, because setting a
    // promise twice throws.
    auto signedIn = std::make_shared<std::promise<int32_t>>();
    auto once = std::make_shared<std::once_flag>();
    std::future<int32_t> code = signedIn->get_future();
    login.UserSignIn(u"bench@example.com", u"bench horse", 20000,
                     [signedIn, once](const COLMResult& result) {
                         std::call_once(*once, [&] { signedIn->set_value(result.m_nSignInCode); });
                         return 0;
                     });
    // get() is reached only when the result is ready; otherwise it would block past the 60
    // seconds.
    if (code.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
        code.get() != OLM_CODE_SUCCESS) {
        std::fprintf(stderr, "the sign-in failed\n");
        kill(server, SIGTERM);
        return 1;
    }

    // Declared outside the block so that it outlives the managers that are given it.
    QuietEvents events;
    int result = 0;
    {
        BackupServiceParts parts(BackupServerSession{&login, &environment, host,
                                                     environment.LocalMachineGuid(),
                                                     (work / "registry").string()},
                                 (work / "data").string(), (work / "tree").string(), events);
        if (!parts.StartUp(0)) {
            std::fprintf(stderr, "the managers did not start\n");
            result = 1;
        } else {
            const Figures first = RunOnce(parts, files);
            std::printf("first run: %.1f s wall, %.1f s CPU, peak RSS %.1f MiB (at a quarter "
                        "%.1f MiB), %u files stored\n",
                        first.wall, first.cpu, first.peakKiB / 1024.0,
                        first.quarterPeakKiB / 1024.0, first.completed);
            const Figures again = RunOnce(parts, files);
            std::printf("unchanged re-run: %.1f s wall, %.1f s CPU, peak RSS %.1f MiB\n",
                        again.wall, again.cpu, again.peakKiB / 1024.0);
        }
        // Also runs after a failed start, and comes before login.ShutDown() because the managers'
        // session points to login and environment.
        parts.ShutDown();
    }
    login.ShutDown();
    SetSessionRateSource(nullptr);
    kill(server, SIGTERM);
    // Waits for the server to end, so that it no longer uses its data folder when the tree is
    // removed.
    waitpid(server, nullptr, 0);
    fs::remove_all(work);
    return result;
}
