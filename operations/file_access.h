#pragma once

#include <cstdint>
#include <string>

// The selected folder a file was found under may be reached through links, as the user named
// it; nothing below it is followed. Users own the folders below and may swap one for a link at
// any moment, so every function here reaches a path from top one component at a time. The
// default top "/" follows no link anywhere in the path.

// The path below top with single slashes and none at the end ("" for top itself). False when
// path is not top or below it.
bool PathBelowTop(const std::string& top, const std::string& path, std::string& rel);

// Opens the folder path below top (top itself as named). The descriptor (close-on-exec), or
// -1 with errno set (ELOOP for a link on the way).
int OpenFolderBelowTop(const std::string& top, const std::string& path);

// Opens a regular file for reading below top without following a link or blocking on a FIFO:
// the file is checked after opening, so one swapped for a link or FIFO after it was listed is
// neither followed nor read. The descriptor (close-on-exec) or -1 with errno set (ELOOP for a
// link or anything not a regular file).
int OpenRegularFileForRead(const std::string& path, const std::string& top = "/");

// The locked-file test: true when a non-blocking exclusive flock on the file succeeds (it is
// released at once), so no other program holds a lock on it. False for anything not a regular
// file or that cannot be opened.
bool IsFileFreeToRead(const std::string& path, const std::string& top = "/");
// The same test with its reason: 0 free, EWOULDBLOCK when another program holds a lock on the
// file, ELOOP when it is a link or no longer a regular file, else the errno of its open.
int CheckFileFreeToRead(const std::string& path, const std::string& top = "/");
// The same test on a file already open.
bool IsFreeToRead(int fd);

// Seconds since 1970 on the run-time scale: the UTC calendar fields of the moment read as if
// they were local time, so that formatting the value as local time shows the UTC wall clock.
uint64_t RunTimeFromUtc(int64_t utcSeconds);
// The current moment on the run-time scale.
uint64_t CurrentRunTime();

// A digest as lower-case hexadecimal digits, byte by byte.
std::u16string Util_DigestText(const unsigned char* digest, unsigned length);
