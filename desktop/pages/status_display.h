#pragma once

#include <cstdint>
#include <string>

// The status page's progress arithmetic: how the bytes and files the service reports become
// the bar's fill, its caption and the count line.
namespace velmo::desktop
{

struct BarView {
    int position = 0;
    std::u16string caption;
};

// A running or paused backup never shows more than 99 per cent, nor more than 99/100 of the
// bytes done.
BarView BackupBar(uint64_t shownDone, uint64_t shownTotal);
BarView RestoreBar(uint64_t shownDone, uint64_t restoreTotal);
// An ended backup: the true share, no 0.99 factor.
BarView EndedBackupBar(uint64_t shownDone, uint64_t total);
// "12 / 40 files".
std::u16string CountLine(uint32_t done, uint32_t total);
// "1.2 MB/sec", or empty when the speed is not known.
std::u16string SpeedValue(uint64_t speed);
// "N/A" for 0, or while nothing moves (speed 0: the estimate is an old one), else the duration.
std::u16string RemainingValue(uint64_t speed, uint64_t seconds);
// The same for a backup, "N/A" too while its scan still grows the total (scanning status 1 or
// 2): the estimate then measures only what was found so far.
std::u16string BackupRemainingValue(uint64_t speed, uint64_t seconds, uint32_t scanningStatus);

} // namespace velmo::desktop
