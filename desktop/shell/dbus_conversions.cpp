/*
 * Copies the desktop program's own structures into the records that travel on the bus, and back
 * again. Each structure has a ToRecord and a FromRecord overload that work field by field, passing
 * texts through ToQString or FromQString and assigning the numbers directly or with a cast. No
 * value is checked on the way. The two functions of a pair must stay mirror images, since a field
 * handled in only one of them still compiles but loses its value in the other direction.
 */
#include "desktop/shell/dbus_conversions.h"

namespace velmo::desktop
{

// The length is passed explicitly because fromUtf16 would otherwise stop at the first null
// character.
QString ToQString(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// size() counts UTF-16 code units, not visible characters, so a single character above U+FFFF has
// size 2 and both halves are copied. The result owns its text and does not depend on the QString
// afterwards.
std::u16string FromQString(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                          static_cast<size_t>(text.size()));
}

// Given a pointer and a size, QByteArray makes a deep copy and keeps zero bytes, so the result may
// outlive the argument.
QByteArray ToByteArray(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

Bytes FromByteArray(const QByteArray& bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

// Some names differ between the two sides, so match fields by these assignments and not by
// spelling: nResumeKind travels as stateCode, dwLatestVersion as serverVersion.
SignInRecord ToRecord(const SignInResultData& d)
{
    SignInRecord r;
    r.actionResult = d.fResult;
    r.signInCode = d.fSignInCode;
    r.resultNumber = d.fResultNumber;
    r.userId = ToQString(d.strUserId);
    r.profile = ToQString(d.strProfile);
    r.errorDescription = ToQString(d.strErrorDescription);
    r.stateCode = d.nResumeKind;
    r.nextSchedule = d.llNextSchedule;
    r.serverVersion = d.dwLatestVersion;
    r.installedVersion = d.dwInstalledVersion;
    r.checkForUpdate = d.dwCheckForUpdate;
    r.downloadUrl = ToQString(d.strDownloadUrl);
    r.successCount = d.dwSuccessCount;
    r.totalCount = d.dwTotalCount;
    r.successSize = d.ullSuccessSize;
    r.totalSize = d.ullTotalSize;
    r.diskSpaceFlag = d.dwDiskSpaceFlag;
    return r;
}

SignInResultData FromRecord(const SignInRecord& r)
{
    SignInResultData d;
    // The record holds these three as double, so they are narrowed here. A value that began as a
    // float comes back unchanged, while a double such as 0.1 is rounded to the nearest float.
    d.fResult = static_cast<float>(r.actionResult);
    d.fSignInCode = static_cast<float>(r.signInCode);
    d.fResultNumber = static_cast<float>(r.resultNumber);
    d.strUserId = FromQString(r.userId);
    d.strProfile = FromQString(r.profile);
    d.strErrorDescription = FromQString(r.errorDescription);
    d.nResumeKind = r.stateCode;
    d.llNextSchedule = r.nextSchedule;
    d.dwLatestVersion = r.serverVersion;
    d.dwInstalledVersion = r.installedVersion;
    d.dwCheckForUpdate = r.checkForUpdate;
    d.strDownloadUrl = FromQString(r.downloadUrl);
    d.dwSuccessCount = r.successCount;
    d.dwTotalCount = r.totalCount;
    d.ullSuccessSize = r.successSize;
    d.ullTotalSize = r.totalSize;
    d.dwDiskSpaceFlag = r.diskSpaceFlag;
    return d;
}

// The time and the day and week texts are carried as they stand, without parsing, so an empty or
// malformed text reaches the other side unchanged.
SchedulingRecord ToRecord(const SchedulingOptionsData& d)
{
    SchedulingRecord r;
    r.enableSecheduled = d.EnableSecheduled;
    r.secheduleTime = ToQString(d.SecheduleTime);
    r.secheduleFlag = d.SecheduleFlag;
    r.everyDays = ToQString(d.EveryDays);
    r.everyWeekday = d.EveryWeekday;
    r.everyWeeks = ToQString(d.EveryWeeks);
    r.dayOfWeek = d.DayOfWeek;
    r.monthScheduleWay = d.MonthScheduleWay;
    r.dayEveryMonth = ToQString(d.DayEveryMonth);
    r.dayOfMonth = ToQString(d.DayOfMonth);
    r.weekEveryMonths = ToQString(d.WeekEveryMonths);
    r.weekDayOfMonth = d.WeekDayOfMonth;
    r.weekOfMonth = d.WeekOfMonth;
    return r;
}

SchedulingOptionsData FromRecord(const SchedulingRecord& r)
{
    SchedulingOptionsData d;
    d.EnableSecheduled = r.enableSecheduled;
    d.SecheduleTime = FromQString(r.secheduleTime);
    d.SecheduleFlag = r.secheduleFlag;
    d.EveryDays = FromQString(r.everyDays);
    d.EveryWeekday = r.everyWeekday;
    d.EveryWeeks = FromQString(r.everyWeeks);
    d.DayOfWeek = r.dayOfWeek;
    d.MonthScheduleWay = r.monthScheduleWay;
    d.DayEveryMonth = FromQString(r.dayEveryMonth);
    d.DayOfMonth = FromQString(r.dayOfMonth);
    d.WeekEveryMonths = FromQString(r.weekEveryMonths);
    d.WeekDayOfMonth = r.weekDayOfMonth;
    d.WeekOfMonth = r.weekOfMonth;
    return d;
}

// The times are copied even when AlwaysThrottle is set, and the bandwidths even when their enable
// flags are zero; whoever reads the record has to weigh the flags.
PerformanceRecord ToRecord(const PerformanceOptionsData& d)
{
    PerformanceRecord r;
    r.enableBackupThrottling = d.EnableBackupThrottling;
    r.enableRestoreThrottling = d.EnableRestoreThrottling;
    r.backupBandWidth = d.BackupBandWidth;
    r.restoreBandWidth = d.RestoreBandWidth;
    r.startTime = ToQString(d.StartTime);
    r.endTime = ToQString(d.EndTime);
    r.alwaysThrottle = d.AlwaysThrottle;
    return r;
}

PerformanceOptionsData FromRecord(const PerformanceRecord& r)
{
    PerformanceOptionsData d;
    d.EnableBackupThrottling = r.enableBackupThrottling;
    d.EnableRestoreThrottling = r.enableRestoreThrottling;
    d.BackupBandWidth = r.backupBandWidth;
    d.RestoreBandWidth = r.restoreBandWidth;
    d.StartTime = FromQString(r.startTime);
    d.EndTime = FromQString(r.endTime);
    d.AlwaysThrottle = r.alwaysThrottle;
    return d;
}

AdvancedRecord ToRecord(const AdvancedOptionsData& d)
{
    AdvancedRecord r;
    // The position in this list is the only link between a setting and its place in the record:
    // CheckForUpdate, for instance, becomes flags[4]. Inserting or swapping an entry shifts
    // meanings, so the indexes in FromRecord must change with it.
    const int32_t flags[8] = {d.ShowStatusBackupDone, d.BckupOpenFile,  d.ShowProtectedSysFiles,
                              d.SkipLockedFile,       d.CheckForUpdate, d.RestoreInOneFolder,
                              d.EnableProxy,          d.ProxyLoginFlag};
    for (int i = 0; i < 8; ++i)
        r.flags[i] = flags[i];
    r.proxyAddress = ToQString(d.ProxyAddress);
    r.proxyPort = ToQString(d.ProxyPort);
    r.userName = ToQString(d.UserName);
    r.password = ToQString(d.Password);
    return r;
}

AdvancedOptionsData FromRecord(const AdvancedRecord& r)
{
    AdvancedOptionsData d;
    // A wrong index here would still compile, as all eight flags are plain ints, and would
    // silently exchange two settings.
    d.ShowStatusBackupDone = r.flags[0];
    d.BckupOpenFile = r.flags[1];
    d.ShowProtectedSysFiles = r.flags[2];
    d.SkipLockedFile = r.flags[3];
    d.CheckForUpdate = r.flags[4];
    d.RestoreInOneFolder = r.flags[5];
    d.EnableProxy = r.flags[6];
    d.ProxyLoginFlag = r.flags[7];
    d.ProxyAddress = FromQString(r.proxyAddress);
    d.ProxyPort = FromQString(r.proxyPort);
    d.UserName = FromQString(r.userName);
    d.Password = FromQString(r.password);
    return d;
}

// m_strTimeKey travels as key and m_dwStatus as endState. The record carries only numbers about
// the details; the entries themselves go through the HistoryDetailRecord overload.
HistorySummaryRecord ToRecord(const CSummaryFileData& d)
{
    HistorySummaryRecord r;
    r.id = d.m_dwSummaryID;
    r.key = ToQString(d.m_strTimeKey);
    r.kind = d.m_dwKind;
    r.elapsed = d.m_dwElapsed;
    r.size = d.m_ullSize;
    r.files = d.m_dwFileCount;
    r.details = d.m_dwDetailCount;
    r.firstDetail = d.m_dwFirstDetail;
    r.endState = d.m_dwStatus;
    return r;
}

CSummaryFileData FromRecord(const HistorySummaryRecord& r)
{
    CSummaryFileData d;
    d.m_dwSummaryID = r.id;
    d.m_strTimeKey = FromQString(r.key);
    d.m_dwKind = r.kind;
    d.m_dwElapsed = r.elapsed;
    d.m_ullSize = r.size;
    d.m_dwFileCount = r.files;
    d.m_dwDetailCount = r.details;
    d.m_dwFirstDetail = r.firstDetail;
    d.m_dwStatus = r.endState;
    return d;
}

HistoryDetailRecord ToRecord(const CHistoryFileData& d)
{
    HistoryDetailRecord r;
    r.folder = ToQString(d.m_strFolder);
    r.name = ToQString(d.m_strFileName);
    r.size = d.m_ullFileSize;
    r.time = ToQString(d.m_strTime);
    r.kind = d.m_dwKind;
    r.result = d.m_dwResultCode;
    return r;
}

CHistoryFileData FromRecord(const HistoryDetailRecord& r)
{
    CHistoryFileData d;
    d.m_strFolder = FromQString(r.folder);
    d.m_strFileName = FromQString(r.name);
    d.m_ullFileSize = r.size;
    d.m_strTime = FromQString(r.time);
    d.m_dwKind = r.kind;
    d.m_dwResultCode = r.result;
    return d;
}

} // namespace velmo::desktop
