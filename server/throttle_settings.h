#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Bandwidth limits of backups and restores from the "Performance" section of Options.ini,
// turned into a rate in bytes per second for each request. A rate of 0 means no pauses.

// Which way the bulk of one transfer goes. Every exchange names its own direction, so that
// concurrent uploads and downloads each get their own limit.
enum class TransferDirection { Upload, Download };

struct ThrottleSettings {
    uint32_t backupThrottling = 0;
    uint32_t restoreThrottling = 0;
    uint32_t backupBandwidth = 0; // bytes per second
    uint32_t restoreBandwidth = 0;
    uint32_t alwaysThrottle = 0;
    int64_t windowStart = 0; // local times of 5 January 2011 with the stored time of day
    int64_t windowEnd = 0;
};

// Piece length of throttled sends.
inline constexpr uint32_t kThrottlePieceLength = 4096;
// Base rate when the session gives none.
inline constexpr uint32_t kDefaultSessionRate = 0x100000;

// Reads the settings from Options.ini of the program folder (or the given file) into the
// process-wide settings. Always 1: a missing file or key gives the defaults.
int Util_ReadThrottleSettings();
int Util_ReadThrottleSettings(const std::string& iniPath);
ThrottleSettings CurrentThrottleSettings();

// "2011-01-05 " + time of day as a local date and time; false (time untouched) when the text
// is not a time of day.
bool Util_ParseTimeOfDay(std::u16string_view timeOfDay, int64_t& time);

// 1 when now lies within start..end by local minute of the day (seconds do not count).
int Util_IsInThrottleWindow(int64_t start, int64_t end, int64_t now);

// The sign-in session's rate number (bytes per second, 0 when none), read under the sign-in's
// lock by the source. Registered once by the sign-in manager; unset means 0.
void SetSessionRateSource(std::function<uint32_t()> source);

// A restore download or backup upload while it runs. A transfer's rate is one share of its
// side's rate among the transfers of that side running at once: a third of it while three or
// fewer run, less when more run, so that together they keep it.
class RunningTransfer
{
  public:
    explicit RunningTransfer(TransferDirection direction);
    ~RunningTransfer();
    RunningTransfer(const RunningTransfer&) = delete;
    RunningTransfer& operator=(const RunningTransfer&) = delete;

  private:
    const TransferDirection m_direction;
};
// Transfers of the direction running now.
uint32_t RunningTransfers(TransferDirection direction);
// The rate of one of count transfers running at once, given the rate for one of three.
uint32_t TransferShareOf(uint32_t rate, uint32_t count);

// Piece length 4096 and the rate for the request body of an exchange going the given way: the
// session rate, limited to the backup bandwidth for uploads while backup throttling applies,
// divided by 3; an upload's rate is its share. Always 1.
int Util_GetUploadRate(uint32_t& pieceLength, uint32_t& rate, TransferDirection direction);
// The same with the restore settings, limiting downloads; a download's rate is its share.
int Util_GetDownloadRate(uint32_t& pieceLength, uint32_t& rate, TransferDirection direction);

// The rate arithmetic on explicit inputs (for the two above and for tests). limitsUploads
// selects the backup settings, else the restore settings.
uint32_t ComputeThrottleRate(const ThrottleSettings& settings, bool limitsUploads,
                             TransferDirection direction, uint32_t sessionRate, int64_t now);
