/*
 * Writes one made-up run through the history manager: a summary first, then a detail row per file,
 * then the summary again with its totals, stopping with false at the first write that fails.
 */
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/history_manager.h"

// For the desktop benchmarks: a backup run of |files| files in folders of a home, written into
// the service's history as its result thread writes them.
inline bool WriteBackupRun(CHistoryManager& history, const std::u16string& key, int files)
{
    const auto u = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
    CSummaryFileData summary;
    // Both counts are read before anything is inserted, so they give this run's own id and the
    // place of its first detail.
    summary.m_dwSummaryID = history.GetSummaryRecordCount();
    summary.m_dwFirstDetail = history.GetBackupRecordCount();
    summary.m_strTimeKey = key;
    summary.m_strRunKey = key;
    summary.m_dwKind = 0;
    if (history.WriteSummaryData(summary, CHistoryManager::kWriteInsert) < 0)
        return false;
    static const char* const kWords[] = {"alpha", "holiday", "report", "IMG", "notes", "budget"};
    CHistoryFileData detail;
    detail.m_dwKind = 0;
    detail.m_strTime = key;
    for (int i = 0; i < files; ++i) {
        const std::string word = kWords[i % 6];
        // For i = 8 this gives "report-holiday-8.mp3"; the number keeps names distinct.
        detail.m_strFileName = u(word + "-" + kWords[(i / 6) % 6] + "-" + std::to_string(i) +
                                 (i % 4 == 0 ? ".mp3" : ".txt"));
        detail.m_strFolder =
            u("/home/someone/Music/" + word + "/disc-" + std::to_string(i % 37) +
              (i % 5 == 0 ? "/a folder of a longer name for the many tracks" : ""));
        // The remainder is taken before 1000 is added: i = 10000 gives 29,191,000. The 64-bit
        // product can't overflow.
        detail.m_ullFileSize = 1000 + uint64_t(i) * 7919 % 50000000;
        // Files 5, 102, 199 and so on get code 1.
        detail.m_dwResultCode = i % 97 == 5 ? 1 : 0;
        if (history.WriteDetailData(summary.m_dwSummaryID, 1, detail) < 0)
            return false;
        summary.m_ullSize += detail.m_ullFileSize;
    }
    summary.m_dwFileCount = uint32_t(files);
    summary.m_dwDetailCount = uint32_t(files);
    summary.m_dwStatus = 3;
    summary.m_dwElapsed = 0;
    return history.WriteSummaryData(summary, CHistoryManager::kWriteModify) >= 0;
}
