/*
 * Declares the conversions between the program's structures and the bus records, along with the
 * text and byte helpers. The argument's type picks the ToRecord or FromRecord overload, and each
 * call returns a new value and leaves its argument untouched.
 */
#pragma once

#include <string>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "desktop/shell/dbus_types.h"
#include "desktop/shell/service_api.h"

// Between the bus records and the desktop program's own; texts UTF-16 both ways.
namespace velmo::desktop
{

QString ToQString(const std::u16string& text);
std::u16string FromQString(const QString& text);
QByteArray ToByteArray(const Bytes& bytes);
Bytes FromByteArray(const QByteArray& bytes);

// A new record type needs both directions here; overloads cannot differ by return type alone, so
// each pair needs its own parameter types.
SignInRecord ToRecord(const SignInResultData& data);
SignInResultData FromRecord(const SignInRecord& record);
SchedulingRecord ToRecord(const SchedulingOptionsData& data);
SchedulingOptionsData FromRecord(const SchedulingRecord& record);
PerformanceRecord ToRecord(const PerformanceOptionsData& data);
PerformanceOptionsData FromRecord(const PerformanceRecord& record);
AdvancedRecord ToRecord(const AdvancedOptionsData& data);
AdvancedOptionsData FromRecord(const AdvancedRecord& record);
HistorySummaryRecord ToRecord(const CSummaryFileData& data);
CSummaryFileData FromRecord(const HistorySummaryRecord& record);
HistoryDetailRecord ToRecord(const CHistoryFileData& data);
CHistoryFileData FromRecord(const HistoryDetailRecord& record);

} // namespace velmo::desktop
