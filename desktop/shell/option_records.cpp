/*
 * Moves the scheduling, performance and advanced option groups between the service's record types
 * and the program's own. A load builds a preset service record, lets the service overwrite it,
 * converts it and replaces the matching member of COptionManager. A save converts that member back
 * and hands it to the service. The members are the only state carried from a load to a save, so
 * loading a group again discards changes to it that were not saved.
 */
#include "desktop/shell/option_records.h"

#include "platform/locations.h"
#include "platform/utf16.h"

namespace velmo::desktop
{

namespace
{

// Works on pointers to members so that one loop serves the three record types. Only int32_t fields
// can be listed; the text fields keep what the record's own definition gives them.
template <typename T> void PresetInts(T& record, std::initializer_list<int32_t T::*> fields)
{
    for (int32_t T::*field : fields)
        record.*field = 1;
}

SchedulingOptionsData SchedulingPreset()
{
    // The fields are listed by hand, so an integer added to the record starts at 1 only when it is
    // added to this list as well.
    SchedulingOptionsData d;
    PresetInts(d, {&SchedulingOptionsData::EnableSecheduled, &SchedulingOptionsData::SecheduleFlag,
                   &SchedulingOptionsData::EveryWeekday, &SchedulingOptionsData::DayOfWeek,
                   &SchedulingOptionsData::MonthScheduleWay, &SchedulingOptionsData::WeekDayOfMonth,
                   &SchedulingOptionsData::WeekOfMonth});
    return d;
}

PerformanceOptionsData PerformancePreset()
{
    PerformanceOptionsData d;
    PresetInts(d,
               {&PerformanceOptionsData::EnableBackupThrottling,
                &PerformanceOptionsData::EnableRestoreThrottling,
                &PerformanceOptionsData::BackupBandWidth, &PerformanceOptionsData::RestoreBandWidth,
                &PerformanceOptionsData::AlwaysThrottle});
    return d;
}

AdvancedOptionsData AdvancedPreset()
{
    AdvancedOptionsData d;
    PresetInts(d,
               {&AdvancedOptionsData::ShowStatusBackupDone, &AdvancedOptionsData::BckupOpenFile,
                &AdvancedOptionsData::ShowProtectedSysFiles, &AdvancedOptionsData::SkipLockedFile,
                &AdvancedOptionsData::CheckForUpdate, &AdvancedOptionsData::RestoreInOneFolder,
                &AdvancedOptionsData::EnableProxy, &AdvancedOptionsData::ProxyLoginFlag});
    return d;
}

} // namespace

SchedulingOptions FromServiceRecord(const SchedulingOptionsData& d)
{
    // Values are matched by position with the members of SchedulingOptions. Swapping two
    // neighbours of the same type, such as d.DayEveryMonth and d.DayOfMonth, would still compile
    // and silently exchange the two settings.
    return SchedulingOptions{
        d.EnableSecheduled, d.SecheduleTime,  d.SecheduleFlag,    d.EveryDays,     d.EveryWeekday,
        d.EveryWeeks,       d.DayOfWeek,      d.MonthScheduleWay, d.DayEveryMonth, d.DayOfMonth,
        d.WeekEveryMonths,  d.WeekDayOfMonth, d.WeekOfMonth};
}

SchedulingOptionsData ToServiceRecord(const SchedulingOptions& o)
{
    // Here the order follows the service's record. It has to stay the mirror of the conversion
    // above, or a load followed by a save would move values between fields.
    return SchedulingOptionsData{o.m_bEnableScheduled, o.m_strScheduleTime,    o.m_nScheduleFlag,
                                 o.m_strEveryDays,     o.m_nEveryWeekday,      o.m_strEveryWeeks,
                                 o.m_nDayOfWeek,       o.m_nMonthScheduleWay,  o.m_strDayEveryMonth,
                                 o.m_strDayOfMonth,    o.m_strWeekEveryMonths, o.m_nWeekDayOfMonth,
                                 o.m_nWeekOfMonth};
}

PerformanceOptions FromServiceRecord(const PerformanceOptionsData& d)
{
    return PerformanceOptions{d.EnableBackupThrottling,
                              d.EnableRestoreThrottling,
                              d.BackupBandWidth,
                              d.RestoreBandWidth,
                              d.StartTime,
                              d.EndTime,
                              d.AlwaysThrottle};
}

PerformanceOptionsData ToServiceRecord(const PerformanceOptions& o)
{
    return PerformanceOptionsData{o.m_bEnableBackupThrottling,
                                  o.m_bEnableRestoreThrottling,
                                  o.m_nBackupBandWidth,
                                  o.m_nRestoreBandWidth,
                                  o.m_strStartTime,
                                  o.m_strEndTime,
                                  o.m_bAlwaysThrottle};
}

AdvancedOptions FromServiceRecord(const AdvancedOptionsData& d)
{
    // Assigned by name because the two records order their flags differently. A positional list,
    // as used for the other groups, would compile and exchange check-for-updates with
    // skip-locked-files.
    AdvancedOptions o;
    o.m_bShowStatusBackupDone = d.ShowStatusBackupDone;
    o.m_bBackupOpenFile = d.BckupOpenFile;
    o.m_bShowProtectedSysFiles = d.ShowProtectedSysFiles;
    o.m_bCheckForUpdate = d.CheckForUpdate;
    o.m_bRestoreInOneFolder = d.RestoreInOneFolder;
    o.m_bSkipLockedFile = d.SkipLockedFile;
    o.m_bEnableProxy = d.EnableProxy;
    o.m_bProxyLoginFlag = d.ProxyLoginFlag;
    o.m_strProxyAddress = d.ProxyAddress;
    o.m_strProxyPort = d.ProxyPort;
    o.m_strUserName = d.UserName;
    o.m_strPassword = d.Password;
    return o;
}

AdvancedOptionsData ToServiceRecord(const AdvancedOptions& o)
{
    AdvancedOptionsData d;
    d.ShowStatusBackupDone = o.m_bShowStatusBackupDone;
    d.BckupOpenFile = o.m_bBackupOpenFile;
    d.ShowProtectedSysFiles = o.m_bShowProtectedSysFiles;
    d.SkipLockedFile = o.m_bSkipLockedFile;
    d.CheckForUpdate = o.m_bCheckForUpdate;
    d.RestoreInOneFolder = o.m_bRestoreInOneFolder;
    d.EnableProxy = o.m_bEnableProxy;
    d.ProxyLoginFlag = o.m_bProxyLoginFlag;
    d.ProxyAddress = o.m_strProxyAddress;
    d.ProxyPort = o.m_strProxyPort;
    d.UserName = o.m_strUserName;
    d.Password = o.m_strPassword;
    return d;
}

std::u16string COptionManager::OptionsPath()
{
    return platform::ToUtf16(platform::JoinPath(platform::ProgramDir(), "options.ini"));
}

int COptionManager::LoadSchedulingOptions(ServiceApi* api)
{
    // The preset differs from a newly constructed SchedulingOptions: without a service,
    // m_nEveryWeekday goes from its initial 0 to 1 here.
    SchedulingOptionsData data = SchedulingPreset();
    if (api != nullptr)
        api->ReadOptionSchedulingData(OptionsPath(), data);
    m_scheduling = FromServiceRecord(data);
    return 1;
}

int COptionManager::LoadPerformanceOptions(ServiceApi* api)
{
    // Without a service both bandwidths end up as 1, not the 0 that PerformanceOptions starts
    // with.
    PerformanceOptionsData data = PerformancePreset();
    if (api != nullptr)
        api->ReadOptionPerformanceData(OptionsPath(), data);
    m_performance = FromServiceRecord(data);
    return 1;
}

int COptionManager::LoadAdvancedOptions(ServiceApi* api)
{
    // Without a service the proxy and its login both count as enabled, with blank address and user
    // texts.
    AdvancedOptionsData data = AdvancedPreset();
    if (api != nullptr)
        api->ReadOptionAdvancedData(OptionsPath(), data);
    m_advanced = FromServiceRecord(data);
    return 1;
}

int COptionManager::SaveSchedulingOptions(ServiceApi* api)
{
    // The result is 1 whether or not anything was sent, so a caller cannot learn from it that the
    // options were stored.
    if (api != nullptr)
        api->WriteOptionSchedulingData(OptionsPath(), ToServiceRecord(m_scheduling));
    return 1;
}

int COptionManager::SavePerformanceOptions(ServiceApi* api)
{
    // No unit is converted on the way: the bandwidth numbers go out in whatever unit m_performance
    // holds at this moment.
    if (api != nullptr)
        api->WriteOptionPerformanceData(OptionsPath(), ToServiceRecord(m_performance));
    return 1;
}

int COptionManager::SaveAdvancedOptions(ServiceApi* api)
{
    // The whole group is sent, not only what changed. A caller that edits just the proxy fields
    // must therefore start from a freshly loaded record, or it overwrites the other flags with old
    // values.
    if (api != nullptr)
        api->WriteOptionAdvancedData(OptionsPath(), ToServiceRecord(m_advanced));
    return 1;
}

} // namespace velmo::desktop
