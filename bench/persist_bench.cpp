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

} // namespace

BENCHMARK_MAIN();
