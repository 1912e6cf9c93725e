// Hashing and packing throughput by number of workers, over 64 files of 1 MiB.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "operations/backup_package_manager.h"
#include "operations/md5_worker.h"
#include "operations_stubs.h"
#include "platform/utf16.h"

namespace
{

constexpr int kFiles = 64;
constexpr size_t kFileSize = 1 << 20;

// Input files shared by both benchmarks; they have different names but identical content, and go
// when the program ends.
struct Tree {
    std::string root;
    std::vector<std::u16string> files;

    Tree()
    {
        char pattern[] = "/tmp/velmo-bench-ops-XXXXXX";
        root = mkdtemp(pattern);
        std::string content(kFileSize, '\0');
        // Fills the block with a fixed, varied pattern, the same on each run: i = 1 gives
        // 2654435761 >> 13 = 324027, whose low byte is 187.
        for (size_t i = 0; i < kFileSize; ++i)
            content[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = root + "/f" + std::to_string(i) + ".bin";
            // The temporary stream closes at the end of the statement, so the file is flushed
            // before its path is listed.
            std::ofstream(path, std::ios::binary) << content;
            files.push_back(velmo::platform::ToUtf16(path));
        }
    }
    ~Tree() { std::filesystem::remove_all(root); }
};

Tree& SharedTree()
{
    static Tree tree;
    return tree;
}

void BM_Hashing(benchmark::State& state)
{
    Tree& tree = SharedTree();
    CMD5 md5;
    md5.StartUp(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        // The callbacks capture these locals by reference, so the iteration must not end before
        // all 64 answers are in.
        std::mutex lock;
        std::condition_variable done;
        int answered = 0;
        for (const std::u16string& file : tree.files)
            md5.RequestMD5(file, [&](uint64_t, const std::u16string&, bool) {
                std::lock_guard<std::mutex> guard(lock);
                ++answered;
                // Notifying under the lock keeps the waiter from returning and destroying the
                // condition variable during this call.
                done.notify_all();
                return 1;
            });
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [&] { return answered == kFiles; });
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileSize));
}
// The work happens on worker threads, so wall time is measured; the calling thread's CPU time
// would miss it.
BENCHMARK(BM_Hashing)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Packing(benchmark::State& state)
{
    Tree& tree = SharedTree();
    NoRun run;
    SilentOperationEvents events;
    PlentyOfDisk disk;
    std::mutex lock;
    std::condition_variable done;
    // Declared before the package manager, like the lock and condition, because the link below
    // captures them and they must outlive it.
    int handed = 0;
    PackageLinks links;
    links.dataFolder = tree.root + "/data";
    links.enqueueBackupJob = [&](CUploadJob& job, uint32_t) {
        // Deletes each package as it arrives, so they don't pile up on disk over the iterations.
        // It is done before taking the lock, so workers don't wait for each other's removals.
        std::filesystem::remove(velmo::platform::ToUtf8(job.m_strPackagePath));
        std::lock_guard<std::mutex> guard(lock);
        ++handed;
        done.notify_all();
        return 1;
    };
    CBackupPackageManager packaging(run, events, disk, links);
    packaging.InitializePackageManager(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // The counter outlives an iteration, so it restarts at zero before any file of this
            // round is queued.
            handed = 0;
        }
        for (const std::u16string& file : tree.files) {
            // A new item for each file and round, since the queue takes ownership of it.
            auto item = std::make_unique<CBackupFileInfoItem>();
            item->m_strFullPath = file;
            item->m_ullFileSize = kFileSize;
            item->m_strZipPassword = u"pw";
            packaging.SetBackupFilePointToPackagingList(std::move(item));
        }
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [&] { return handed == kFiles; });
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileSize));
    packaging.ShutDown();
}
BENCHMARK(BM_Packing)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
