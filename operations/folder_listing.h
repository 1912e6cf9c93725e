#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/run_records.h"

// An entry of a folder that a listing could not take, for a reason of the file system's.
struct LeftOutEntry {
    std::u16string name; // as shown: bytes that are not UTF-8 as "\xHH"
    bool folder = false; // known to be a folder
    uint64_t size = 0;   // a file's size, when its status could be read
    int error = 0;       // why: 0 for a name that is not UTF-8, else the errno of its status
};

// What listing one folder gave: its regular files, in the order the file system returns them,
// and the entries it could not take.
struct FolderListing {
    std::vector<CBackupFileInfoItem> files;
    std::vector<LeftOutEntry> leftOut;
    // The errno that kept the folder from being opened, else 0.
    int openError = 0;
    // The errno that broke the reading of the folder off after the files above, else 0.
    int readError = 0;
};

// Lists the files directly in a folder: regular files only (links, FIFOs, devices and folders
// are passed over, never followed). Each item holds the full path, the last-write time on the
// run-time scale, the size and the restore-point time. An entry whose name is not UTF-8 (files
// and folders alike: no text names it in the records) or whose status cannot be read is left
// out and named in listing.leftOut; an entry that went away meanwhile is not. The folder is
// reached from topFolder, the selected folder it lies in, which is opened as named; no link
// below it is followed. stop is asked before each entry and ends the listing when it answers
// true. False, with listing.openError set, when the folder cannot be opened.
bool EnumerateFolderFiles(const std::u16string& topFolder, const std::u16string& folderPath,
                          uint64_t restorePointTime, const std::function<bool()>& stop,
                          FolderListing& listing);
