#pragma once

#include <cstdint>
#include <string>

#include "catalogue/run_records.h"

// History result codes a refused entry's row carries: those the history page shows as
// "Failure" and "Failure - file path too long".
inline constexpr uint32_t kRefusedResultFailure = 1;
inline constexpr uint32_t kRefusedResultPathTooLong = 10;

// A file or folder a backup run does not back up for a reason the user did not choose (a name
// that is not UTF-8, a folder that cannot be opened, ...). The run names it in its history as
// a failed row, counts it failed, so the run ends incomplete, and writes why to the event log.
struct RefusedEntry {
    std::u16string folder; // the folder it lies in
    std::u16string name;   // as shown: bytes that are not UTF-8 as "\xHH"
    uint64_t size = 0;     // a file's size when known; a folder's is 0
    uint32_t resultCode = kRefusedResultFailure;
    std::string reason; // for the event log, e.g. "its name is not UTF-8"
};

// The entry of the file or folder at path (its trailing slashes dropped), split into the
// folder it lies in and its name; the other fields as constructed.
RefusedEntry RefusedAt(const std::u16string& path, uint64_t size = 0);

// An entry refused because a file-system call failed with error (an errno): the reason is what
// followed by the error's text; a name or path too long gets the history's path-too-long code.
RefusedEntry RefusedForError(std::u16string folder, std::u16string name, uint64_t size,
                             const std::string& what, int error);

// The entry's history detail row, written at time (the history's time text) by a run of kind
// (0 the user's, 1 the schedule's).
CHistoryFileData RefusedEntryRow(const RefusedEntry& entry, std::u16string time, uint32_t kind);

// The entry's event-log line: "Not backed up: <folder>/<name>: <reason>".
std::string RefusedEntryEventText(const RefusedEntry& entry);
