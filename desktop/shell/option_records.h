#pragma once

#include <cstdint>
#include <string>

#include "desktop/shell/service_api.h"

// The desktop program's copies of the three option sections the service keeps in its options
// file, loaded at start-up and when the option pages open, saved when the user applies them.
namespace velmo::desktop
{

struct SchedulingOptions {
    int32_t m_bEnableScheduled = 1;
    std::u16string m_strScheduleTime;
    int32_t m_nScheduleFlag = 0;
    std::u16string m_strEveryDays;
    int32_t m_nEveryWeekday = 0;
    std::u16string m_strEveryWeeks;
    int32_t m_nDayOfWeek = 0;
    int32_t m_nMonthScheduleWay = 0;
    std::u16string m_strDayEveryMonth;
    std::u16string m_strDayOfMonth;
    std::u16string m_strWeekEveryMonths;
    int32_t m_nWeekDayOfMonth = 0;
    int32_t m_nWeekOfMonth = 0;

    bool operator==(const SchedulingOptions&) const = default;
};

struct PerformanceOptions {
    int32_t m_bEnableBackupThrottling = 1;
    int32_t m_bEnableRestoreThrottling = 1;
    int32_t m_nBackupBandWidth = 0;  // KB/s after a load, bytes/s once the page stored it
    int32_t m_nRestoreBandWidth = 0; // the same
    std::u16string m_strStartTime;
    std::u16string m_strEndTime;
    int32_t m_bAlwaysThrottle = 1;

    bool operator==(const PerformanceOptions&) const = default;
};

// Fields 4 and 6 trade places with the service's record: here check-for-updates comes fourth
// and skip-locked-files sixth.
struct AdvancedOptions {
    int32_t m_bShowStatusBackupDone = 1;
    int32_t m_bBackupOpenFile = 1;
    int32_t m_bShowProtectedSysFiles = 1;
    int32_t m_bCheckForUpdate = 1;
    int32_t m_bRestoreInOneFolder = 1;
    int32_t m_bSkipLockedFile = 1;
    int32_t m_bEnableProxy = 1;
    int32_t m_bProxyLoginFlag = 1;
    std::u16string m_strProxyAddress;
    std::u16string m_strProxyPort;
    std::u16string m_strUserName;
    std::u16string m_strPassword; // the proxy password: never logged

    bool operator==(const AdvancedOptions&) const = default;
};

AdvancedOptions FromServiceRecord(const AdvancedOptionsData& data);
AdvancedOptionsData ToServiceRecord(const AdvancedOptions& options);
SchedulingOptions FromServiceRecord(const SchedulingOptionsData& data);
SchedulingOptionsData ToServiceRecord(const SchedulingOptions& options);
PerformanceOptions FromServiceRecord(const PerformanceOptionsData& data);
PerformanceOptionsData ToServiceRecord(const PerformanceOptions& options);

// Holds the program's three records and moves them to and from the service. Main thread only.
class COptionManager
{
  public:
    // The options path handed to the service: ProgramDir() + "options.ini". The service
    // reads and writes its own file whatever path it is given.
    static std::u16string OptionsPath();

    // Each load presets the service's record (every number 1, every text empty), lets the
    // service fill it, and copies it into the program's record whatever the call answered.
    // api may be null (no service): the preset is copied. Result 1.
    int LoadSchedulingOptions(ServiceApi* api);
    int LoadPerformanceOptions(ServiceApi* api);
    int LoadAdvancedOptions(ServiceApi* api);
    // Each save sends the program's record unchanged; nothing without a service. Result 1.
    int SaveSchedulingOptions(ServiceApi* api);
    int SavePerformanceOptions(ServiceApi* api);
    int SaveAdvancedOptions(ServiceApi* api);

    SchedulingOptions m_scheduling;
    PerformanceOptions m_performance;
    AdvancedOptions m_advanced;
};

} // namespace velmo::desktop
