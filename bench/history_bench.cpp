// The history rows of a backup as its result thread writes them: for every finished file one
// detail row and its run's summary rewritten. Reports the time per file.
//
// The reads of crafted histories (the history tests check what they read; the time is taken
// here): a detail query over 400 summaries that all claim one run's 20,000 details, the
// summary read that finds 100 summaries out of their places, and the stop of a detail query
// that reads a 20,000-detail history at 1 ms a block.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "catalogue/history_manager.h"
#include "catalogue/resume_files_test_bytes.h"
#include "foundation/thread_lib.h"

namespace
{

namespace fs = std::filesystem;

void FileRows(benchmark::State& state)
{
    const fs::path root =
        fs::temp_directory_path() / ("velmo_bench_history_" + std::to_string(::getpid()));
    fs::remove_all(root);
    {
        CHistoryManager history(root.string());
        CSummaryFileData summary;
        summary.m_dwSummaryID = history.GetSummaryRecordCount();
        summary.m_dwFirstDetail = history.GetBackupRecordCount();
        summary.m_strTimeKey = u"2026-12-14 09:30:00";
        summary.m_strRunKey = summary.m_strTimeKey;
        history.WriteSummaryData(summary, CHistoryManager::kWriteInsert);

        CHistoryFileData detail;
        detail.m_strFolder = u"/home/user/documents/projects/velmo";
        detail.m_strTime = u"2026-12-14 09:31:07";
        detail.m_ullFileSize = 4096;
        uint32_t file = 0;
        for (auto _ : state) {
            detail.m_strFileName =
                u"notes-" + std::u16string(1, char16_t(u'a' + file % 26)) + u".txt";
            if (history.WriteDetailData(summary.m_dwSummaryID, 1, detail) < 0)
                state.SkipWithError("detail row not written");
            ++summary.m_dwFileCount;
            ++summary.m_dwDetailCount;
            summary.m_ullSize += detail.m_ullFileSize;
            summary.m_dwElapsed = 0;
            if (history.WriteSummaryData(summary, CHistoryManager::kWriteModify) < 0)
                state.SkipWithError("summary not written");
            ++file;
        }
    }
    fs::remove_all(root);
}
BENCHMARK(FileRows)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A history of one run: summaries (ids 1..n, or all 1 when not soundIds) that each claim every
// detail from block 0, over a Backup.dat whose detail k belongs to summary (k mod owners) + 1.
void WriteCraftedHistory(const fs::path& root, uint32_t summaries, bool soundIds, uint32_t details,
                         uint32_t owners)
{
    using namespace framedbytes;
    fs::create_directories(root / "history");
    Bytes bytes;
    for (uint32_t k = 0; k < summaries; ++k) {
        char key[32];
        std::snprintf(key, sizeof key, "K%06u", k);
        const std::u16string timeKey(key, key + std::char_traits<char>::length(key));
        Append(bytes, Block({F32(soundIds ? k + 1 : 1), FText(timeKey), FText(u"run"), F32(0),
                             F32(10), F32(details), F32(details), F64(100), F32(0), F32(3)}));
    }
    WriteFile((root / "history" / "Summary.dat").string(), bytes);
    bytes.clear();
    for (uint32_t k = 0; k < details; ++k)
        Append(bytes, Block({F32(k + 1), F32(k % owners + 1), FText(u"/home/ann"), FText(u"f"),
                             F64(100), FText(u"2026-12-14 09:00:00"), F32(0), F32(0)}));
    WriteFile((root / "history" / "Backup.dat").string(), bytes);
}

fs::path BenchFolder(const char* name)
{
    return fs::temp_directory_path() /
           ("velmo_bench_history_" + std::string(name) + "_" + std::to_string(::getpid()));
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 when not found.
long StatusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// Starts the peak resident size over from the current one (what the crafting took before is
// not the read's).
void ResetPeak()
{
    malloc_trim(0); // what earlier runs freed would otherwise hide the read's own growth
    std::ofstream("/proc/self/clear_refs") << "5";
}

// 400 summaries of one run, each claiming all 20,000 details of a 40 MB Backup.dat: each
// block is read once. The test bounded this at 2 s and the growth of the peak resident size
// (peak_growth_kib) at 256 MiB.
void OverlappingDetailRanges(benchmark::State& state)
{
    const fs::path root = BenchFolder("overlap");
    fs::remove_all(root);
    WriteCraftedHistory(root, 400, true, 20000, 400);
    {
        CHistoryManager history(root.string());
        std::vector<CSummaryFileData> all;
        if (history.ReadSummaryData(all) != 400)
            state.SkipWithError("crafted history not read");
        ResetPeak();
        const long before = StatusKiB("VmRSS");
        std::vector<CHistoryFileData> details;
        for (auto _ : state) {
            if (history.ReadDetailData(u"K000399", 1, 1, details) != 20000)
                state.SkipWithError("details not read");
        }
        state.counters["peak_growth_kib"] = static_cast<double>(StatusKiB("VmHWM") - before);
        state.counters["records"] = static_cast<double>(details.size());
    }
    fs::remove_all(root);
}
BENCHMARK(OverlappingDetailRanges)->Unit(benchmark::kMillisecond);

// 100 summaries that all say they are summary 1 and claim the same 5,000 details: the summary
// read finds them corrupt and deletes the history. The test bounded this at 5 s.
void SummariesOutOfTheirPlaces(benchmark::State& state)
{
    const fs::path root = BenchFolder("corrupt");
    fs::remove_all(root);
    for (auto _ : state) {
        state.PauseTiming();
        // Made first: its own first read must not find the crafted history.
        CHistoryManager history(root.string());
        WriteCraftedHistory(root, 100, false, 5000, 1);
        std::vector<CSummaryFileData> all;
        state.ResumeTiming();
        if (history.ReadSummaryData(all) != -1)
            state.SkipWithError("the crafted history was not found corrupt");
    }
    fs::remove_all(root);
}
BENCHMARK(SummariesOutOfTheirPlaces)->Unit(benchmark::kMillisecond);

// The stop of a detail query while it reads a 20,000-detail history at 1 ms a block (the read
// alone takes 20 s and more). The test bounded the stop at 2 s.
void StopDuringALargeQuery(benchmark::State& state)
{
    const fs::path root = BenchFolder("stop");
    fs::remove_all(root);
    WriteCraftedHistory(root, 1, true, 20000, 1);
    for (auto _ : state) {
        state.PauseTiming();
        CHistoryManager history(root.string());
        std::atomic<bool> reading{false};
        history.SetDetailReadHook([&] {
            reading = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        if (!history.StartQueryHistoryRecords())
            state.SkipWithError("no query thread");
        int32_t count = 0;
        std::vector<CHistoryQueryRecord> records;
        history.QueryHistoryRecords(u"K000000", 1, count, records);
        while (!reading.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        history.StopQueryHistoryRecords();
    }
    fs::remove_all(root);
}
BENCHMARK(StopDuringALargeQuery)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The query thread runs in the thread table.
    ThreadLib::Init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ThreadLib::Shutdown();
    return 0;
}
