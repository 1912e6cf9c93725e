// The all-backup table as a scan meets it: loading a table of 100,000 files into memory, and
// 100,000 look-ups of known and unknown paths. Reports the peak resident memory and the heap
// bytes the loaded table keeps per file as well. And the shut-down of a database never started.

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "catalogue/database.h"
#include "catalogue/db_tables.h"
#include "catalogue/record_file.h"
#include "platform/utf16.h"

namespace
{

namespace fs = std::filesystem;

constexpr int kFiles = 100000;

std::u16string PathOf(int i)
{
    return velmo::platform::ToUtf16("/home/user/documents/folder" + std::to_string(i % 100) +
                                    "/file" + std::to_string(i) + ".txt");
}

double PeakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // kilobytes on Linux
}

// A data folder with an all-backup table of kFiles records, made once per process.
class TableFixture
{
  public:
    TableFixture()
    {
        m_root = fs::temp_directory_path() / ("velmo_bench_db_" + std::to_string(::getpid()));
        fs::create_directories(m_root / "DB Files");
        ::setenv("VELMO_DATA_DIR", m_root.c_str(), 1);
        CGGDBFile table;
        std::u16string folder = velmo::platform::ToUtf16((m_root / "DB Files").string() + "/");
        table.Open(nullptr, 3, 0, 1, 1024, 2048, folder, kAllBackupTableName, u"VELMO");
        table.BeginRead(CWideString(kKeyBackupFileId));
        for (int i = 0; i < kFiles; ++i) {
            CDBBackUpFileInfo info;
            info.m_dwBackupFileID = static_cast<uint32_t>(i + 1);
            info.m_strFullPath = PathOf(i);
            info.m_strSignature = u"0123456789ABCDEF0123456789ABCDEF";
            info.m_strZipPassword = u"password-of-the-package";
            info.m_strVersionValue = u"12345";
            info.m_ullFileSize = 4096;
            CDBBackUpFileRecord row;
            row.SetInfo(&info);
            CPropertyBag list;
            row.ConvertTo(list);
            table.Insert(info.m_dwBackupFileID, list);
        }
        table.Close(0);
    }
    ~TableFixture()
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

  private:
    fs::path m_root;
};

TableFixture& Fixture()
{
    static TableFixture fixture;
    return fixture;
}

void BM_LoadAllBackupTable(benchmark::State& state)
{
    Fixture();
    double heldPerFile = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        CDataBase db;
        benchmark::DoNotOptimize(db.LoadAllBackUpFilesDBDataFromDisk());
        state.PauseTiming();
        heldPerFile = static_cast<double>(mallinfo2().uordblks - before) / kFiles;
        db.CloseAllBackUpFilesDB();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    // What the loaded table keeps on the heap per file (its index of known paths, mostly).
    state.counters["heap_B_per_file"] = heldPerFile;
    state.counters["peak_rss_MiB"] = PeakResidentMiB();
}
BENCHMARK(BM_LoadAllBackupTable)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 look-ups per iteration, half of them for paths the table does not hold.
void BM_LookUps(benchmark::State& state)
{
    Fixture();
    CDataBase db;
    db.LoadAllBackUpFilesDBDataFromDisk();
    std::vector<std::u16string> paths;
    for (int i = 0; i < kFiles; ++i)
        paths.push_back(i % 2 ? PathOf(i) : PathOf(i + kFiles));
    std::u16string zip, signature, version;
    for (auto _ : state) {
        int found = 0;
        for (const auto& path : paths)
            found += db.GetBackUpFileInfo(path, zip, signature, version);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.counters["peak_rss_MiB"] = PeakResidentMiB();
    db.CloseAllBackUpFilesDB();
}
BENCHMARK(BM_LookUps)->Unit(benchmark::kMillisecond);

// The shut-down of a database that never started: nothing to wait for.
void BM_ShutDownOfANeverStartedDatabase(benchmark::State& state)
{
    for (auto _ : state) {
        CDataBase never;
        benchmark::DoNotOptimize(never.ShutDown());
    }
}
BENCHMARK(BM_ShutDownOfANeverStartedDatabase)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
