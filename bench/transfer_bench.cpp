// The whole upload side (manager, engine, admins, tasks, the service's HTTP client) against the
// loopback backup server: throughput of large packages three at a time, and jobs per second
// of small ones.

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include "platform/utf16.h"
#include "server/download_engine.h"
#include "server/restore_paths.h"
#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "server/transfer_test_support.h"
#include "bench/loopback_bench_server.h"
#include "tools/testserver/test_server.h"

namespace
{

using velmo::platform::ToUtf16;

using transfer_bench::kGuid;
using transfer_bench::Server;

// Each benchmark hands jobs to a new COnlineTransferManager in every iteration, against one
// loopback server shared by the whole process, and blocks until each job has ended. Job callbacks
// and the waiting thread meet in counters under a local mutex. The callbacks hold references to
// those locals, so the manager is shut down while they still exist. Uploads write their source
// files first, while downloads read packages put straight into the server's store once per
// process. A run number keeps the file and folder names of different runs apart.
long PeakRssKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives this in KiB, as the highest value the process has reached so far. It never
    // falls, so a later benchmark reports at least the peak of an earlier one, and the loopback
    // server's memory in this process counts too.
    return usage.ru_maxrss;
}

// Uploads count packages of size bytes through one manager; true when all completed.
bool UploadAll(size_t count, size_t size, int run)
{
    transfer_bench::BenchServer& server = Server();
    std::vector<CUploadJob> jobs;
    // Seeding with the size gives the same bytes in every run. Pseudo-random data hardly
    // compresses, so the amount of data stays close to size.
    std::mt19937 random(static_cast<uint32_t>(size));
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::mutex lock;
    std::condition_variable changed;
    size_t completed = 0;
    size_t ended = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = "p" + std::to_string(run) + "-" + std::to_string(i);
        const std::string path = server.File(name);
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before a job refers to it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        CUploadJob job = transfer_test::PackageJob(ToUtf16(path), ToUtf16("/bench/" + name), size,
                                                   ToUtf16(kGuid));
        // Only a final status counts. A failed job raises ended but not completed, so the wait
        // below still finishes and the function returns false. Each job must report a final status
        // once, because the wait compares ended with count for equality.
        job.m_pUploadCallBackFunc = [&](CUploadJob& j) {
            if (transfer_test::IsFinal(j.m_nStatus)) {
                std::lock_guard<std::mutex> guard(lock);
                ++ended;
                completed += j.m_nStatus == DOWNLOAD_STATUS_COMPLETED ? 1 : 0;
                changed.notify_all();
            }
            return 1;
        };
        jobs.push_back(std::move(job));
    }
    TransferSettings settings;
    settings.serverName = server.Host();
    settings.resumeSession = [&server] { return server.Session(); };
    COnlineTransferManager manager(std::move(settings));
    manager.StartUp();
    manager.EnQueueMultiUploadJobs(jobs, 1);
    std::unique_lock<std::mutex> guard(lock);
    // The condition is tested before sleeping, so jobs that ended before this line are not missed.
    changed.wait(guard, [&] { return ended == count; });
    // Released before the shutdown, so that a callback still arriving can take the mutex.
    guard.unlock();
    manager.ShutDown();
    for (size_t i = 0; i < count; ++i)
        std::filesystem::remove(server.File("p" + std::to_string(run) + "-" + std::to_string(i)));
    return completed == count;
}

// 8 packages of 16 MiB, several running at once.
void BM_LargeUploads(benchmark::State& state)
{
    if (!Server().Ok()) {
        state.SkipWithError("the loopback server did not start");
        return;
    }
    SetSessionRateSource([] { return 0xFFFFFFFFu; });
    constexpr size_t kSize = size_t{16} << 20;
    int run = 0;
    // Timing is not paused, so making the bytes, writing and removing the files and starting and
    // stopping the manager all count.
    for (auto _ : state) {
        if (!UploadAll(8, kSize, run++))
            state.SkipWithError("an upload did not complete");
    }
    // One iteration is 8 * 16777216 = 134217728 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8 * kSize));
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
}
// Wall time is used because the transfers run outside the benchmark's own thread, whose CPU time
// would leave them out.
BENCHMARK(BM_LargeUploads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 200 packages of 4 KiB: jobs per second.
void BM_SmallUploads(benchmark::State& state)
{
    if (!Server().Ok()) {
        state.SkipWithError("the loopback server did not start");
        return;
    }
    SetSessionRateSource([] { return 0xFFFFFFFFu; });
    const size_t count = 200;
    // Starts away from the large uploads' run 0, so the file names differ.
    int run = 100;
    for (auto _ : state) {
        if (!UploadAll(count, 4096, run++))
            state.SkipWithError("an upload did not complete");
    }
    // kIsRate divides by the elapsed time: 200 jobs in 4 s would show as 50 per second.
    state.counters["jobs_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmallUploads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Puts count packages of size bytes on the server as finished versions of "/bench/<name><i>".
void SeedDownloads(const std::string& name, size_t count, size_t size)
{
    testserver::BackupStore& store = Server().Test().Store();
    // The added 1 makes these bytes differ from those UploadAll makes for the same size.
    std::mt19937 random(static_cast<uint32_t>(size) + 1);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    // The server shares this store, so the lock is held until all files are listed.
    std::lock_guard<std::mutex> lock(store.Mutex());
    std::filesystem::create_directories(store.Folder() / "packages");
    for (size_t i = 0; i < count; ++i) {
        const std::string package = name + std::to_string(i) + ".pkg";
        std::ofstream(store.Folder() / "packages" / package, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        testserver::FileVersion file;
        file.path = "/bench/" + name + std::to_string(i);
        // DownloadAll asks for this same version value; the two must stay equal.
        file.versionValue = "v1";
        file.assetSize = size;
        file.backupFileSize = size;
        file.package = package;
        // Entries are appended without looking for an existing one, so seeding a name twice would
        // list its files twice. The callers' static flags prevent that.
        store.FindMachine(kGuid)->files.push_back(file);
    }
}

// Downloads the count packages seeded under name through one manager, running at once and at most
// window handed over and not yet ended, into a folder of their own as a restore places them
// (each file's folder made by its download); true when all completed.
bool DownloadAll(const std::string& name, size_t count, size_t size, int run, uint32_t running,
                 size_t window)
{
    transfer_bench::BenchServer& server = Server();
    const std::string folder = server.File("restored-" + std::to_string(run));
    std::filesystem::create_directories(folder);
    const std::u16string destination = ToUtf16(folder);
    std::mutex lock;
    std::condition_variable changed;
    size_t completed = 0;
    size_t ended = 0;
    TransferSettings settings;
    settings.serverName = server.Host();
    settings.runningDownloads = running;
    settings.resumeSession = [&server] { return server.Session(); };
    settings.makeDownloadWorker = [] {
        return std::make_unique<CDownloadAdmin>(RestoreDownloadLinks());
    };
    COnlineTransferManager manager(std::move(settings));
    manager.StartUp();
    for (size_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> guard(lock);
            // i is the number of jobs handed over so far, so i - ended is the number still open.
            // With a window of 101, job 101 waits until one has ended. The inner scope frees the
            // mutex before the enqueue, so callbacks can count meanwhile.
            changed.wait(guard, [&] { return i - ended < window; });
        }
        CDownloadJob job;
        job.m_strSourcePath = ToUtf16("/bench/" + name + std::to_string(i));
        job.m_strRequestVersionValue = u"v1";
        job.m_strMachineGUID = ToUtf16(kGuid);
        job.m_strBackupSetGUID = ToUtf16(kGuid);
        job.m_dwFileSize = static_cast<uint32_t>(size);
        job.m_dwFileSizeAsSent = static_cast<uint32_t>(size);
        job.m_strTargetFolder = destination;
        job.m_strRestoreRoot = destination;
        // Derived from the source path, which must therefore be set first.
        job.m_strTempPath = Util_RestorePathsOf(job.m_strSourcePath, destination, false).temp;
        job.m_pDownloadCallBackFunc = [&](CDownloadJob& j) {
            if (j.m_nStatus == DOWNLOAD_STATUS_COMPLETED || j.m_nStatus == DOWNLOAD_STATUS_FAILED ||
                j.m_nStatus == DOWNLOAD_STATUS_STOPPED) {
                std::lock_guard<std::mutex> guard(lock);
                ++ended;
                completed += j.m_nStatus == DOWNLOAD_STATUS_COMPLETED ? 1 : 0;
                changed.notify_all();
            }
            return 1;
        };
        // A job that is not accepted is counted as ended here, but not as completed. The last wait
        // can then still reach count, and the result is false.
        if (manager.EnQueueMultiDownloadJobs(job, i == 0 ? 1 : 0) != 1) {
            std::lock_guard<std::mutex> guard(lock);
            ++ended;
        }
    }
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return ended == count; });
    guard.unlock();
    // Shut down before the folder is removed, so that no download is still writing into it.
    manager.ShutDown();
    std::filesystem::remove_all(folder);
    return completed == count;
}

// 8 packages of 16 MiB, three downloading at once; blocks as Base64 text (0) or as the reply's
// binary data part (1).
void BM_LargeDownloads(benchmark::State& state)
{
    if (!Server().Ok()) {
        state.SkipWithError("the loopback server did not start");
        return;
    }
    SetSessionRateSource([] { return 0xFFFFFFFFu; });
    constexpr size_t kSize = size_t{16} << 20;
    // The benchmark runs once for each Arg, while the seeded store lives on between them.
    static bool seeded = false;
    if (!seeded) {
        SeedDownloads("d", 8, kSize);
        seeded = true;
    }
    httplib::Client control("127.0.0.1", Server().Test().HttpPort());
    if (!control.Post(state.range(0) != 0 ? "/control?blocks-in-data=1"
                                          : "/control?blocks-in-data=0",
                      "", "text/plain")) {
        state.SkipWithError("the reply form could not be set");
        return;
    }
    // Arg 0 uses runs from 0 and Arg 1 from 100, which gives them separate restore folders.
    int run = static_cast<int>(state.range(0)) * 100;
    for (auto _ : state) {
        // The window equals the file count, so handing over never waits; only the limit of 3
        // running downloads holds jobs back.
        if (!DownloadAll("d", 8, kSize, run++, 3, 8))
            state.SkipWithError("a download did not complete");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8 * kSize));
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
}
BENCHMARK(BM_LargeDownloads)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Files of one block as a restore of small files fetches them: 8 downloads at once and at most
// 101 files handed over and not yet ended, as the restore hands them out. Files per second.
void BM_SmallDownloads(benchmark::State& state)
{
    if (!Server().Ok()) {
        state.SkipWithError("the loopback server did not start");
        return;
    }
    SetSessionRateSource([] { return 0xFFFFFFFFu; });
    constexpr size_t kCount = 2000;
    static bool seeded = false;
    if (!seeded) {
        SeedDownloads("s", kCount, 4096);
        seeded = true;
    }
    int run = 1000;
    for (auto _ : state) {
        if (!DownloadAll("s", kCount, 4096, run++, 8, 101))
            state.SkipWithError("a download did not complete");
    }
    // 2000 files for each iteration, so 6000 over the three iterations registered below.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_SmallDownloads)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
