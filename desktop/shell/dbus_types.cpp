/*
 * Writes the control interface's records to D-Bus messages and reads them back. Each operator<<
 * opens a structure, streams the fields and closes it, and the matching operator>> takes them out
 * in the same sequence. D-Bus identifies fields by position and type, not by name, so both
 * operators and the interface description must agree on the order. RegisterControlInterfaceTypes
 * makes these operators known to QtDBus and has to run before the records are used in calls.
 */
#include "desktop/shell/dbus_types.h"

#include <QtDBus/QDBusMetaType>

QDBusArgument& operator<<(QDBusArgument& arg, const SignInRecord& r)
{
    arg.beginStructure();
    // The C++ types decide the wire signature, here (dddsssixuuusuuttu). Changing a field from int
    // to uint, for example, turns an i into a u and no longer matches a peer that expects the old
    // form.
    arg << r.actionResult << r.signInCode << r.resultNumber << r.userId << r.profile
        << r.errorDescription << r.stateCode << r.nextSchedule << r.serverVersion
        << r.installedVersion << r.checkForUpdate << r.downloadUrl << r.successCount << r.totalCount
        << r.successSize << r.totalSize << r.diskSpaceFlag;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SignInRecord& r)
{
    arg.beginStructure();
    arg >> r.actionResult >> r.signInCode >> r.resultNumber >> r.userId >> r.profile >>
        r.errorDescription >> r.stateCode >> r.nextSchedule >> r.serverVersion >>
        r.installedVersion >> r.checkForUpdate >> r.downloadUrl >> r.successCount >> r.totalCount >>
        r.successSize >> r.totalSize >> r.diskSpaceFlag;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const SchedulingRecord& r)
{
    arg.beginStructure();
    // Gives the signature (isisisiisssii). Neighbours of one type, such as dayEveryMonth and
    // dayOfMonth, could be swapped in one operator without any type error, so compare the order by
    // hand.
    arg << r.enableSecheduled << r.secheduleTime << r.secheduleFlag << r.everyDays << r.everyWeekday
        << r.everyWeeks << r.dayOfWeek << r.monthScheduleWay << r.dayEveryMonth << r.dayOfMonth
        << r.weekEveryMonths << r.weekDayOfMonth << r.weekOfMonth;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SchedulingRecord& r)
{
    arg.beginStructure();
    arg >> r.enableSecheduled >> r.secheduleTime >> r.secheduleFlag >> r.everyDays >>
        r.everyWeekday >> r.everyWeeks >> r.dayOfWeek >> r.monthScheduleWay >> r.dayEveryMonth >>
        r.dayOfMonth >> r.weekEveryMonths >> r.weekDayOfMonth >> r.weekOfMonth;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const PerformanceRecord& r)
{
    arg.beginStructure();
    arg << r.enableBackupThrottling << r.enableRestoreThrottling << r.backupBandWidth
        << r.restoreBandWidth << r.startTime << r.endTime << r.alwaysThrottle;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PerformanceRecord& r)
{
    arg.beginStructure();
    arg >> r.enableBackupThrottling >> r.enableRestoreThrottling >> r.backupBandWidth >>
        r.restoreBandWidth >> r.startTime >> r.endTime >> r.alwaysThrottle;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const AdvancedRecord& r)
{
    arg.beginStructure();
    // The flags are written as eight separate ints, not as a D-Bus array, so the structure's
    // signature is (iiiiiiiissss).
    for (int flag : r.flags)
        arg << flag;
    arg << r.proxyAddress << r.proxyPort << r.userName << r.password;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, AdvancedRecord& r)
{
    arg.beginStructure();
    // Iterating by reference stores each value in the record itself; a plain int would fill only a
    // loop copy.
    for (int& flag : r.flags)
        arg >> flag;
    arg >> r.proxyAddress >> r.proxyPort >> r.userName >> r.password;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const HistorySummaryRecord& r)
{
    arg.beginStructure();
    // Gives (usuutuuuu), where size is the only 64-bit field.
    arg << r.id << r.key << r.kind << r.elapsed << r.size << r.files << r.details << r.firstDetail
        << r.endState;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, HistorySummaryRecord& r)
{
    arg.beginStructure();
    arg >> r.id >> r.key >> r.kind >> r.elapsed >> r.size >> r.files >> r.details >>
        r.firstDetail >> r.endState;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const HistoryDetailRecord& r)
{
    arg.beginStructure();
    arg << r.folder << r.name << r.size << r.time << r.kind << r.result;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, HistoryDetailRecord& r)
{
    arg.beginStructure();
    arg >> r.folder >> r.name >> r.size >> r.time >> r.kind >> r.result;
    arg.endStructure();
    return arg;
}

// The list types need their element records registered too, because a list's signature is built
// from its element's: HistoryDetailList becomes a(sstsuu).
void RegisterControlInterfaceTypes()
{
    qDBusRegisterMetaType<SignInRecord>();
    qDBusRegisterMetaType<SchedulingRecord>();
    qDBusRegisterMetaType<PerformanceRecord>();
    qDBusRegisterMetaType<AdvancedRecord>();
    qDBusRegisterMetaType<HistorySummaryRecord>();
    qDBusRegisterMetaType<HistoryDetailRecord>();
    qDBusRegisterMetaType<HistorySummaryList>();
    qDBusRegisterMetaType<HistoryDetailList>();
    // The generated adaptor names the lists by their aliases.
    qRegisterMetaType<HistorySummaryList>("HistorySummaryList");
    qRegisterMetaType<HistoryDetailList>("HistoryDetailList");
}
