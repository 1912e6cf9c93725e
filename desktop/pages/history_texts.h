#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/run_records.h"

// The history page's cell texts, apart from any window.
namespace velmo::desktop
{

// A stored UTC time text as local time "%Y-%m-%d %H:%M:%S"; empty when it cannot be read.
std::u16string LocalTimeText(const std::u16string& utcText);
// "01:02:05"; hours are not limited to two digits.
std::u16string HmsText(uint64_t seconds);
// Time, Action, Duration, Files, Size, Result.
std::array<std::u16string, 6> SummaryRowTexts(const CSummaryFileData& run);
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
