#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/run_records.h"

// The history page's cell texts, apart from any window.
namespace velmo::desktop
{

// A stored UTC time text ("%Y-%m-%d %H:%M:%S") as seconds since 1970; nullopt when it cannot
// be read.
std::optional<int64_t> UtcTextToTime(const std::u16string& text);
// A stored UTC time text as local time "%Y-%m-%d %H:%M:%S"; empty when it cannot be read.
std::u16string LocalTimeText(const std::u16string& utcText);
// "01:02:05"; hours are not limited to two digits.
std::u16string HmsText(uint64_t seconds);
// Whether a run shows its files and size (an ended run); the others show "N/A".
inline bool ShowsTotals(const CSummaryFileData& run)
{
    return run.m_dwStatus >= 3;
}
// Time, Action, Duration, Files, Size, Result.
std::array<std::u16string, 6> SummaryRowTexts(const CSummaryFileData& run);
// A file of a run as the detail list shows it: its texts, and the numbers its size and time
// sort by (the size text is rounded, the time local).
struct DetailRow {
    std::array<std::u16string, 5> cells; // File Name, Path, Size, Backup / Restore Time, Result
    uint64_t bytes = 0;
    std::optional<int64_t> moment; // UTC seconds
};

// Makes the detail rows of one list of files: the results' texts read from the language file
// once, and a time shared by the files after one another (they finish in the same second by the
// hundred) read once.
class DetailRowMaker
{
  public:
    DetailRowMaker();
    DetailRow Make(const CHistoryFileData& file);

  private:
    static constexpr uint32_t kKinds = 3;
    static constexpr uint32_t kStatuses = 13;
    // By the run's kind: its word followed by each status's text ("Restore:Success"), and its
    // word alone for the others.
    std::array<std::array<std::u16string, kStatuses + 1>, kKinds> m_results;
    std::optional<std::u16string> m_time; // the last time read, as stored
    std::u16string m_shownTime;
    std::optional<int64_t> m_moment;
};
// File Name, Path, Size, Backup / Restore Time, Result.
std::array<std::u16string, 5> DetailRowTexts(const CHistoryFileData& file);
// The results a detail row usually shows, one word after the run's kind ("Restore:Success"):
// the detail list shows them whole, the longer failures where there is room.
std::vector<std::u16string> UsualDetailResults();
// Whether a run of that kind asks for a backup's details (backups and scheduled backups).
inline int IsBackupKind(uint32_t kind)
{
    return kind == 0 || kind == 1 ? 1 : 0;
}

} // namespace velmo::desktop
