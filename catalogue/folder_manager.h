#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/backup_folder_info.h"
#include "foundation/sync.h"

// The file name of the saved selection in the client data folder.
inline constexpr char kBackupFolderFileName[] = "BackupFolderFile.xml";

// The folder selection of the service and its file. One lock guards the list; every operation
// but the walk holds it from start to end.
class CFolderManager
{
  public:
    CFolderManager() = default;
    CFolderManager(const CFolderManager&) = delete;
    CFolderManager& operator=(const CFolderManager&) = delete;

    // Replaces the list with copies of the folders. A folder whose texts cannot be saved as
    // XML is refused: the list stays as it was and *error says which text.
    bool SetFolderList(const std::vector<CBackupFolderInfo>& folders, std::string* error = nullptr);
    // Empties out and fills it with copies of every folder; returns their number.
    size_t CopyFolderList(std::vector<CBackupFolderInfo>& out);
    // Empties out and fills it with the selected folders (check flag nonzero), each with its
    // subfolder map rebuilt from the disk; returns their number. The walk runs on copies taken
    // under the lock, without holding it.
    size_t GetBackupFolderList(std::vector<CBackupFolderInfo>& out);

    // Adds to result every folder below path with flag 1, except the subfolders recorded in
    // stored's map and everything below them. Symbolic links are never followed and a folder
    // reached twice (a bind mount loop) is walked once; a folder that cannot be opened adds
    // nothing below it.
    static void RecreateSubfolderList(const std::u16string& path, CBackupFolderInfo& result,
                                      const CBackupFolderInfo& stored);

    // Saves the list to the file, replacing it atomically. An empty path does nothing. False,
    // with the reason in *error, when a text cannot be saved as XML or the file cannot be
    // written (the earlier file is then kept).
    bool WriteFolderDataToXmlFile(const std::string& path, std::string* error = nullptr);
    // Replaces the list with the folders of the file and returns their number. The list is
    // empty afterwards when the path is empty, or the file is missing, unreadable or not a
    // folder file.
    size_t LoadFolderDataFromXmlFile(const std::string& path);

  private:
    CECMutex m_lock;
    std::vector<CBackupFolderInfo> m_folders;
};

// The document the folder file holds for these folders. False, with the reason in *error, when
// a text holds a character that XML cannot carry.
bool BuildFolderXml(const std::vector<CBackupFolderInfo>& folders, std::string& document,
                    std::string* error);
// The folders of a folder file's bytes. False (no folders) when the bytes are not XML or the
// root element is not "Folder_Setting".
bool ParseFolderXml(std::string_view document, std::vector<CBackupFolderInfo>& folders);
