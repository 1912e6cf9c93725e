#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/backup_folder_info.h"

namespace velmo::desktop
{

// One file of the backup-set page's file list.
struct FileRow {
    std::u16string name;
    std::u16string fullPath;
    std::u16string folder;
    std::u16string typeName;
    std::u16string sizeText;
    std::u16string dateText; // last change, local time, "%Y-%m-%d %H:%M:%S"
    double kilobytes = 0;
    bool checked = false;
};

// A folder's files with the page's four totals. complete is false when the listing was
// cancelled; its rows are then only the part read.
struct FolderListing {
    std::vector<FileRow> rows;
    double totalKilobytes = 0;
    double selectedKilobytes = 0;
    uint32_t totalFiles = 0;
    uint32_t selectedFiles = 0;
    bool complete = true;
};

// Reads the regular files of the record's folder and of its subfolders, hidden ones included,
// leaving out the excluded subfolders. Symbolic links are never followed and a folder met
// twice (a bind mount of an ancestor) is read once. keepGoing is asked every ten files; each
// batch of rows read is handed to onBatch as soon as it is complete, and then the listing
// answered keeps only its totals: the rows are held once, by the receiver.
FolderListing ListFolderFiles(const CBackupFolderInfo& record,
                              const std::function<bool()>& keepGoing,
                              const std::function<void(std::vector<FileRow>)>& onBatch = {});

} // namespace velmo::desktop

namespace velmo::desktop
{

// Folds the file list's check boxes into the folder's record: its check flag (0 unchecked,
// 1 partly, 2 checked), its file count and size (selected kilobytes x 10000) and, when partly
// checked, the chosen files. A listing that did not finish leaves a partly checked record as it
// was, so the chosen files not yet listed are kept; checked or unchecked still take effect.
void StoreFileSelection(CBackupFolderInfo& record, uint32_t checkFlag,
                        const FolderListing& listing);

} // namespace velmo::desktop
