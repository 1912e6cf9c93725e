#pragma once

#include <cstdint>
#include <string>

// Opens a regular file for reading without following a link or blocking on a FIFO: the file
// is checked after opening, so one swapped for a link or FIFO after it was listed is neither
// followed nor read. The descriptor (close-on-exec) or -1.
int OpenRegularFileForRead(const std::string& path);

// The locked-file test: true when a non-blocking exclusive flock on the file succeeds (it is
// released at once), so no other program holds a lock on it. False for anything not a regular
// file or that cannot be opened.
bool IsFileFreeToRead(const std::string& path);

// Seconds since 1970 on the run-time scale: the UTC calendar fields of the moment read as if
// they were local time, so that formatting the value as local time shows the UTC wall clock.
uint64_t RunTimeFromUtc(int64_t utcSeconds);
// The current moment on the run-time scale.
uint64_t CurrentRunTime();

// A digest as lower-case hexadecimal digits, byte by byte.
std::u16string Util_DigestText(const unsigned char* digest, unsigned length);
