#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The system's event log: syslog with the event source as ident, or, when VELMO_EVENTLOG names
// a file, one line per event appended to that file (tests read it).
namespace velmo::platform {

// The service's name: the source of every event the service writes.
inline constexpr char kServiceName[] = "Velmo Backup Service";

enum class EventType { Error, Warning, Information };

// Writes one event. Never throws; a sink that cannot be written drops the event.
void ReportEvent(const std::string& source, EventType type, const std::string& text);

// Writes several events of one source and type, in the order given; to a file as one write, so a
// routine that reports per item pays one system call for its batch, not one per line.
void ReportEvents(const std::string& source, EventType type, const std::vector<std::string>& texts);

// How often the file sink looked its file's name up to notice a rotated log (tests count them).
std::uint64_t EventLogNameLookUps();

// The text of a type as it appears in the file sink: "ERROR", "WARNING", "INFORMATION".
const char* EventTypeName(EventType type);

} // namespace velmo::platform
