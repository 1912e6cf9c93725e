#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/run_records.h"

// What listing one folder gave: its regular files, in the order the file system returns them,
// and the number of entries left out because their names are not UTF-8.
struct FolderListing {
    std::vector<CBackupFileInfoItem> files;
    uint32_t unreadableNames = 0;
};

// Lists the files directly in a folder: regular files only (links, FIFOs, devices and folders
// are passed over, never followed). Each item holds the full path, the last-write time on the
// run-time scale, the size and the restore-point time. The folder is reached from topFolder, the
// selected folder it lies in, which is opened as named; no link below it is followed. stop is
// asked before each entry and ends the listing when it answers true. False when the folder
// cannot be opened.
bool EnumerateFolderFiles(const std::u16string& topFolder, const std::u16string& folderPath,
                          uint64_t restorePointTime, const std::function<bool()>& stop,
                          FolderListing& listing);
