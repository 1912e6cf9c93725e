// The resume bookkeeping of a backup as the upload side drives it: one resume item write per
// stored block. Runs 10,000 block-progress updates and reports the time per update: of files of
// 100 blocks (4 MB; every hundredth update starts a file and every hundredth finishes one), and
// of one file of 10,000 blocks (block progress alone).

#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "catalogue/persist_manager.h"

namespace
{

namespace fs = std::filesystem;

constexpr int kUpdates = 10000;

void BlockProgress(benchmark::State& state)
{
    const fs::path root =
        fs::temp_directory_path() / ("velmo_bench_persist_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const int blocksPerFile = static_cast<int>(state.range(0));
    uint64_t zipSize = 0;
    {
        PersistManager persist((root / "data").string(), (root / "registry").string());
        PersistOperationHooks hooks;
        hooks.backupCurrentZipSize = [&] { return zipSize; };
        persist.SetOperationHooks(std::move(hooks));
        persist.CreateBackupPersistFile();
        CBackupPersistHeader header;
        header.CurrentStatus = 1;
        header.SessionID = 42;
        header.SessionSecret = u"0123456789abcdef0123456789abcdef";
        header.MachineGUID = u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
        header.MachineName = u"workstation";
        header.TimeStamp = u"20261214093000";
        header.BackupSteps = 2;
        persist.WriteBackupPersistHeader(header);

        int update = 0;
        for (auto _ : state) {
            const int file = update / blocksPerFile;
            const int block = update % blocksPerFile;
            const std::u16string path = u"/home/user/documents/file" +
                                        std::u16string(1, char16_t(u'A' + file % 26)) +
                                        std::u16string(1, char16_t(u'A' + file / 26 % 26));
            // -1 when the file is taken up, then the last stored block, -2 when it is done.
            const int32_t index = block == 0 ? -1 : block == blocksPerFile - 1 ? -2 : block;
            zipSize += 40960;
            int written = persist.WriteBackupPersistItem(
                path, u"0123456789ABCDEF0123456789ABCDEF", 4096000, 7, index,
                u"/var/lib/velmo/VelmoClient/packages/file.zip", u"zip-password", u"-1",
                u"upload-text", 4096000, index == -1 ? 1 : 0);
            benchmark::DoNotOptimize(written);
            ++update;
        }
    }
    fs::remove_all(root);
}

// Wall time per update: the cost is in waiting for the disk, not in the processor.
BENCHMARK(BlockProgress)
    ->Arg(100)
    ->Arg(kUpdates)
    ->Iterations(kUpdates)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A run of many small files as the scan and the uploads drive it: each file is looked up, taken
// up (-1) and finished (-2). The time per file stays flat from a thousand files to a hundred
// thousand, and memory keeps a 16-byte mark per file (the rest is read back from its block).
void ManyFiles(benchmark::State& state)
{
    const fs::path root =
        fs::temp_directory_path() / ("velmo_bench_persist_many_" + std::to_string(::getpid()));
    const int files = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        fs::create_directories(root);
        {
            PersistManager persist((root / "data").string(), (root / "registry").string());
            persist.CreateBackupPersistFile();
            CBackupPersistHeader header;
            header.CurrentStatus = 1;
            persist.WriteBackupPersistHeader(header);
            state.ResumeTiming();
            for (int f = 0; f < files; ++f) {
                CBackupFileInfoItem item;
                item.m_strFullPath = u"/home/user/documents/folder" + std::u16string(1, u'0' + f % 10) +
                                     u"/file" + std::u16string(1, char16_t(u'A' + f % 26));
                for (int rest = f; rest != 0; rest /= 26)
                    item.m_strFullPath += char16_t(u'a' + rest % 26);
                benchmark::DoNotOptimize(persist.FindBackupPersistItem(item));
                for (int32_t index : {-1, -2})
                    persist.WriteBackupPersistItem(
                        item.m_strFullPath, u"0123456789abcdef0123456789abcdef", 4096, 0, index,
                        u"/var/lib/velmo/VelmoClient/packages/file.zip", u"zip-password", u"-1",
                        u"upload-text", 2048, index == -1 ? 1 : 0);
            }
            state.PauseTiming();
        }
        fs::remove_all(root);
        state.ResumeTiming();
    }
    state.counters["us_per_file"] = benchmark::Counter(
        double(files) * double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

BENCHMARK(ManyFiles)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
