/*
 * Defines plain value types for the bus, with the stream operators that carry them and the
 * metatype declarations that let Qt hold them in a QVariant. Qt's own templates handle the two
 * list types by calling the element operators. The records and operators share the global
 * namespace, which lets those templates find the operators by argument-dependent lookup.
 */
#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtDBus/QDBusArgument>

// The records of the control interface as they travel on the bus, field by field in the order
// of the interface description. The generated proxy and the test object use them.

struct SignInRecord {
    // These are doubles because D-Bus has no single-precision type.
    double actionResult = 0;
    double signInCode = 0;
    double resultNumber = 0;
    QString userId;
    QString profile;
    QString errorDescription;
    int stateCode = 0;
    // The Qt integer types fix the width on the bus: qlonglong goes out as a signed 64-bit x,
    // qulonglong as an unsigned t and uint as a 32-bit u.
    qlonglong nextSchedule = 0;
    uint serverVersion = 0;
    uint installedVersion = 0;
    uint checkForUpdate = 0;
    QString downloadUrl;
    uint successCount = 0;
    uint totalCount = 0;
    qulonglong successSize = 0;
    qulonglong totalSize = 0;
    uint diskSpaceFlag = 0;
};

// Switches and choices are ints here, while the time, intervals and some day values are texts; the
// types must stay as they are to keep the signature.
struct SchedulingRecord {
    int enableSecheduled = 0;
    QString secheduleTime;
    int secheduleFlag = 0;
    QString everyDays;
    int everyWeekday = 0;
    QString everyWeeks;
    int dayOfWeek = 0;
    int monthScheduleWay = 0;
    QString dayEveryMonth;
    QString dayOfMonth;
    QString weekEveryMonths;
    int weekDayOfMonth = 0;
    int weekOfMonth = 0;
};

// The zero defaults matter in all these records, since a record that is only partly filled is
// still sent whole.
struct PerformanceRecord {
    int enableBackupThrottling = 0;
    int enableRestoreThrottling = 0;
    int backupBandWidth = 0;
    int restoreBandWidth = 0;
    QString startTime;
    QString endTime;
    int alwaysThrottle = 0;
};

struct AdvancedRecord {
    int flags[8] = {}; // ShowStatusBackupDone ... ProxyLoginFlag, the interface's order
    QString proxyAddress;
    QString proxyPort;
    QString userName;
    QString password;
};

// details and firstDetail are plain numbers; the detail entries travel separately as
// HistoryDetailRecord values.
struct HistorySummaryRecord {
    uint id = 0;
    QString key;
    uint kind = 0;
    uint elapsed = 0;
    qulonglong size = 0;
    uint files = 0;
    uint details = 0;
    uint firstDetail = 0;
    uint endState = 0;
};
using HistorySummaryList = QList<HistorySummaryRecord>;

struct HistoryDetailRecord {
    QString folder;
    QString name;
    qulonglong size = 0;
    QString time;
    uint kind = 0;
    uint result = 0;
};
using HistoryDetailList = QList<HistoryDetailRecord>;

// These macros must stand outside any namespace. The QList aliases need no line of their own,
// because Qt derives a list's metatype from its declared element type.
Q_DECLARE_METATYPE(SignInRecord)
Q_DECLARE_METATYPE(SchedulingRecord)
Q_DECLARE_METATYPE(PerformanceRecord)
Q_DECLARE_METATYPE(AdvancedRecord)
Q_DECLARE_METATYPE(HistorySummaryRecord)
Q_DECLARE_METATYPE(HistoryDetailRecord)

QDBusArgument& operator<<(QDBusArgument& arg, const SignInRecord& r);
const QDBusArgument& operator>>(const QDBusArgument& arg, SignInRecord& r);
QDBusArgument& operator<<(QDBusArgument& arg, const SchedulingRecord& r);
const QDBusArgument& operator>>(const QDBusArgument& arg, SchedulingRecord& r);
QDBusArgument& operator<<(QDBusArgument& arg, const PerformanceRecord& r);
const QDBusArgument& operator>>(const QDBusArgument& arg, PerformanceRecord& r);
QDBusArgument& operator<<(QDBusArgument& arg, const AdvancedRecord& r);
const QDBusArgument& operator>>(const QDBusArgument& arg, AdvancedRecord& r);
QDBusArgument& operator<<(QDBusArgument& arg, const HistorySummaryRecord& r);
const QDBusArgument& operator>>(const QDBusArgument& arg, HistorySummaryRecord& r);
QDBusArgument& operator<<(QDBusArgument& arg, const HistoryDetailRecord& r);
const QDBusArgument& operator>>(const QDBusArgument& arg, HistoryDetailRecord& r);

// Registers the records with QtDBus; safe to call more than once.
void RegisterControlInterfaceTypes();
