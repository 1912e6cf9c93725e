// The history rows of a backup as its result thread writes them: for every finished file one
// detail row and its run's summary rewritten. Reports the time per file.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "catalogue/history_manager.h"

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

} // namespace

BENCHMARK_MAIN();
