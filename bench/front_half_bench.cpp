// The backup's front half alone: one folder scanned, digested and packed, every package handed
// to an upload side that takes it at once and deletes it. The server answers every signature
// query at once with "unknown", so every file is packed, as in a first backup.
//
//   velmo_bench_front_half FOLDER [WORKERS]
//
// Prints wall time, the process's CPU time, files and MB per second, and the time from a
// file's hand-over to packaging to its package's hand-over to the upload side (mean, 99th
// percentile). Run it on the trees of bench/whole_backup.sh (--work keeps them).

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "operations/backup_package_manager.h"
#include "operations/scanning_manager.h"
#include "operations_stubs.h"
#include "platform/utf16.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;
using Clock = std::chrono::steady_clock;

namespace
{

// User and system time of the whole process added up, so worker threads count too; two readings
// are subtracted to get the cost of a span.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [WORKERS]\n", argv[0]);
        return 2;
    }
    // The walk below and the folder list for the scanner both start from this absolute path, so
    // subfolder paths share its prefix whatever directory the program was started in.
    const std::string folder = std::filesystem::absolute(argv[1]).lexically_normal().string();
    const unsigned workers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
    size_t files = 0;
    uint64_t bytes = 0;
    std::vector<std::u16string> subfolders;
    // This walk ends before the clocks start, so its cost is not measured. It yields the totals
    // for the rates and the subfolder list the scan is given.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            ++files;
            bytes += entry.file_size();
        } else if (entry.is_directory()) {
            subfolders.push_back(ToUtf16(entry.path().string()));
        }
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/velmo-front-half-XXXXXX";
    const std::string data = mkdtemp(pattern);

    NoRun run;
    SilentOperationEvents events;
    NoServer server;
    PlentyOfDisk disk;
    std::mutex lock;
    std::condition_variable wake;
    std::unordered_map<std::u16string, Clock::time_point> queuedAt;
    std::vector<double> latencies;
    // Packaging asks for the scan's state and scanning hands files to packaging, so neither can be
    // built with the other ready. The lambda reads this pointer at call time; it must be set
    // before any worker starts.
    CScanningManager* scan = nullptr;

    PackageLinks packageLinks;
    packageLinks.dataFolder = data;
    packageLinks.scanState = [&] { return scan->GetScanState(); };
    // Stands in for the upload side. The package is deleted before the time is taken, so packages
    // don't pile up and the deletion is part of the latency.
    packageLinks.enqueueBackupJob = [&](CUploadJob& job, uint32_t) {
        ::unlink(ToUtf8(job.m_strPackagePath).c_str());
        const auto now = Clock::now();
        // Guards queuedAt and latencies, which the hand-over callback, this one and the waiting
        // main thread share.
        std::lock_guard<std::mutex> guard(lock);
        const auto at = queuedAt.find(job.m_strFilePath);
        if (at != queuedAt.end())
            latencies.push_back(
                std::chrono::duration<double, std::milli>(now - at->second).count());
        wake.notify_all();
        return 1;
    };
    CBackupPackageManager packaging(run, events, disk, packageLinks);

    ScanLinks scanLinks;
    scanLinks.sessionZipPassword = [] { return std::u16string(u"bench-password"); };
    scanLinks.backupFolderList = [&](std::vector<CBackupFolderInfo>& out) {
        CBackupFolderInfo top;
        top.m_strGUID = u"F-1";
        top.m_strFolderPath = ToUtf16(folder);
        top.m_dwCheckFlag = 2;
        for (const std::u16string& sub : subfolders)
            top.InsertSubfolder(sub, 1);
        out = {top};
        return out.size();
    };
    scanLinks.toPackaging = [&](std::unique_ptr<CBackupFileInfoItem> item) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // The time is stored before the item is passed on; otherwise a fast worker could
            // finish the package before its path is found here, and that file would never be
            // counted as done.
            queuedAt[item->m_strFullPath] = Clock::now();
        }
        packaging.SetBackupFilePointToPackagingList(std::move(item));
    };
    CScanningManager scanning(run, server, events, scanLinks);
    scan = &scanning;
    if (scanning.StartUp(workers) == 0 || !packaging.InitializePackageManager(workers)) {
        std::fprintf(stderr, "the workers did not start\n");
        return 1;
    }
    packaging.SetResumeEvent();

    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    if (scanning.StartScanningBackupFiles() != 1) {
        std::fprintf(stderr, "the scan did not start\n");
        return 1;
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        // A failed file is reported without a wake-up: look again every 100 ms.
        const auto allDone = [&] {
            // Both conditions are needed: with 3 files handed over and 3 packed the counts match,
            // yet the scan may still be finding more. Failed files leave no latency, so they are
            // added.
            return scanning.GetScanState() == kScanDone &&
                   latencies.size() + run.failed >= queuedAt.size();
        };
        while (!wake.wait_for(guard, std::chrono::milliseconds(100), allDone)) {
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    // The clocks were read before this, so stopping the workers isn't measured. The producer stops
    // before its consumer, and both before their data folder is removed.
    scanning.ShutDown();
    packaging.ShutDown();
    std::filesystem::remove_all(data);

    std::sort(latencies.begin(), latencies.end());
    double mean = 0;
    for (double l : latencies)
        mean += l;
    mean = latencies.empty() ? 0 : mean / static_cast<double>(latencies.size());
    // The index stays below the size: 200 sorted latencies give 198, the second largest, and a
    // single one gives 0.
    const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    if (latencies.size() != files)
        std::fprintf(stderr, "%zu of %zu files were packed\n", latencies.size(), files);
    // CPU-s/100 MB divides by bytes / 1e8, so 5 CPU-s over 250 MB prints 2.00; a folder with no
    // bytes prints 0.
    std::printf("%zu files, %.1f MB: %.2f s wall, %.2f CPU-s, %.0f files/s, %.1f MB/s, "
                "%.2f CPU-s/100 MB; packaging wait+pack per file: mean %.1f ms, p99 %.1f ms\n",
                files, bytes / 1e6, wall, cpu, files / wall, bytes / 1e6 / wall,
                bytes > 0 ? cpu / (bytes / 1e8) : 0.0, mean, p99);
    if (run.failed > 0)
        std::fprintf(stderr, "%zu files were not packed\n", run.failed.load());
    return run.failed == 0 ? 0 : 1;
}
