#pragma once

#include <cstddef>
#include <cstdint>

// Checks a restore list (a head record, then count file records of 2048 bytes each, framed
// fields) while it copies it, so that nothing the desktop program sent reaches the restore
// unchecked.

// The result of one check: S_OK, E_INVALIDARG for a list that is not well-formed, E_FAIL when
// reading or writing failed.
struct RestoreListCheck {
    int32_t hr;
    uint32_t count = 0;
};

// Checks the records in bytes (whole list in memory).
RestoreListCheck CheckRestoreList(const uint8_t* data, size_t size);

// Reads the list from sourceFd (a regular file, read from offset 0 in bounded chunks, its own
// file position untouched) and writes the checked records to destinationFd. A pipe, socket or
// folder gives E_INVALIDARG.
RestoreListCheck CopyRestoreList(int sourceFd, int destinationFd);
