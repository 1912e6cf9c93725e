#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The three option groups of Options.ini that the desktop program reads and writes through the
// service: scheduling, performance and advanced (with the proxy). Field order and names are
// those of the records that cross the control interface. Sections are spelt as the file has
// always spelt them ("Secheduling").

struct SchedulingOptionsData {
    std::int32_t EnableSecheduled = 0;
    std::u16string SecheduleTime;
    std::int32_t SecheduleFlag = 0;
    std::u16string EveryDays;
    std::int32_t EveryWeekday = 0;
    std::u16string EveryWeeks;
    std::int32_t DayOfWeek = 0;
    std::int32_t MonthScheduleWay = 0;
    std::u16string DayEveryMonth;
    std::u16string DayOfMonth;
    std::u16string WeekEveryMonths;
    std::int32_t WeekDayOfMonth = 0;
    std::int32_t WeekOfMonth = 0;

    bool operator==(const SchedulingOptionsData&) const = default;
};

struct PerformanceOptionsData {
    std::int32_t EnableBackupThrottling = 0;
    std::int32_t EnableRestoreThrottling = 0;
    std::int32_t BackupBandWidth = 0;  // read: kilobytes per second; written: bytes per second
    std::int32_t RestoreBandWidth = 0; // as BackupBandWidth
    std::u16string StartTime;          // read: "2011-01-05 " + time of day; written: as given
    std::u16string EndTime;
    std::int32_t AlwaysThrottle = 0;

    bool operator==(const PerformanceOptionsData&) const = default;
};

struct AdvancedOptionsData {
    std::int32_t ShowStatusBackupDone = 0;
    std::int32_t BckupOpenFile = 0;
    std::int32_t ShowProtectedSysFiles = 0;
    std::int32_t SkipLockedFile = 0;
    std::int32_t CheckForUpdate = 0;
    std::int32_t RestoreInOneFolder = 0;
    std::int32_t EnableProxy = 0;
    std::int32_t ProxyLoginFlag = 0;
    std::u16string ProxyAddress;
    std::u16string ProxyPort;
    std::u16string UserName;
    std::u16string Password; // the proxy password: never log it

    bool operator==(const AdvancedOptionsData&) const = default;
};

// Readers fill every field from the file at iniPath with the group's defaults and clamps; a
// missing or unreadable file reads as all defaults. `now` gives the schedule time's default
// (the local time of day).
void ReadOptionSchedulingData(const std::string& iniPath, SchedulingOptionsData& data,
                              std::time_t now = std::time(nullptr));
void ReadOptionPerformanceData(const std::string& iniPath, PerformanceOptionsData& data);
void ReadOptionAdvancedData(const std::string& iniPath, AdvancedOptionsData& data);

// Writers store every field of the group in one atomic rewrite. False, with the file unchanged
// and a reason in *error, when a text holds a line break or the file cannot be written.
bool WriteOptionSchedulingData(const std::string& iniPath, const SchedulingOptionsData& data,
                               std::string* error = nullptr);
bool WriteOptionPerformanceData(const std::string& iniPath, const PerformanceOptionsData& data,
                                std::string* error = nullptr);
bool WriteOptionAdvancedData(const std::string& iniPath, const AdvancedOptionsData& data,
                             std::string* error = nullptr);

namespace velmo::platform
{
// A stored flag reads as 0 only for the exact text "FALSE".
std::int32_t OptionFlagFromText(std::u16string_view text);
} // namespace velmo::platform
