#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One file of a scan whose content equals its stored signature: what the unchanged-file list
// sends of it.
struct CUnchangedFileEntry {
    std::u16string m_strFullPath;
    std::u16string m_strVersionValue;
    std::u16string m_strFolderGUID;
};

// The unchanged-file list document: the two header lines, then
//   <BUS><BUSGUID>guid</BUSGUID><backuptime>time</backuptime>
//   <filelist><file><filefullpath>..</filefullpath><version-value>..</version-value>
//   <folder-id>..</folder-id></file>...</filelist></BUS>
// and "</qvp>", in UTF-8, the form in which it is sent. A path is sent with every "\" as "/",
// as the Base64 of its UTF-16LE bytes; the time is "%Y-%m-%d %H:%M:%S". An empty list gives
// "</qvp>" alone. Returns 1; 0 (text empty) when the time cannot be written or a text to be
// sent as it is (the GUID, a version value or folder id) is not well-formed UTF-16.
int Util_BuildUnchangedListXml(const std::vector<CUnchangedFileEntry>& files,
                               uint64_t restorePointTime, const std::u16string& machineGUID,
                               std::string& text);
