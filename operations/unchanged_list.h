#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/compact_text.h"
#include "server/network_records.h"

// One file of a scan whose content equals its stored signature: what the unchanged-file list
// sends of it.
struct CUnchangedFileEntry {
    std::u16string m_strFullPath;
    std::u16string m_strVersionValue;
    std::u16string m_strFolderGUID;
};

// A scan's unchanged files until the list is sent: a re-run of a million unchanged files keeps
// each as one packed record (the path as UTF-8, the version and folder id as indexes into the
// distinct ones) and makes it whole again only while the document is written. Every value reads
// back exactly.
class UnchangedFileList
{
  public:
    UnchangedFileList() = default;
    UnchangedFileList(const std::vector<CUnchangedFileEntry>& files);
    UnchangedFileList(std::initializer_list<CUnchangedFileEntry> files);
    UnchangedFileList(UnchangedFileList&&) = default;
    UnchangedFileList& operator=(UnchangedFileList&&) = default;

    void Add(const std::u16string& fullPath, const std::u16string& versionValue,
             const std::u16string& folderGUID);
    size_t Size() const { return m_places.size(); }
    bool Empty() const { return m_places.empty(); }
    CUnchangedFileEntry At(size_t index) const;
    std::vector<CUnchangedFileEntry> ToVector() const;
    // Forgets every file and gives the memory back.
    void Clear();

  private:
    compact_text::PackedRecords m_bytes;
    std::vector<uint64_t> m_places;
    compact_text::SharedTexts m_shared;
};

// The unchanged-file list document: the two header lines, then
//   <BUS><BUSGUID>guid</BUSGUID><backuptime>time</backuptime>
//   <filelist><file><filefullpath>..</filefullpath><version-value>..</version-value>
//   <folder-id>..</folder-id></file>...</filelist></BUS>
// and "</qvp>", in UTF-8, the form in which it is sent. A path is sent with every "\" as "/",
// as the Base64 of its UTF-16LE bytes; the time is "%Y-%m-%d %H:%M:%S". An empty list gives
// "</qvp>" alone. Returns 1; 0 (text empty) when the time cannot be written or a text to be
// sent as it is (the GUID, a version value or folder id) is not well-formed UTF-16.
int Util_BuildUnchangedListXml(const UnchangedFileList& files,
                               uint64_t restorePointTime, const std::u16string& machineGUID,
                               std::string& text);

// The same document, written as it is sent: it takes the list over and holds no text of it
// but the few files a reader has in hand, so a list of a million files is never also held as
// hundreds of megabytes of text. Null where Util_BuildUnchangedListXml gives 0.
UnchangedListStream Util_UnchangedListDocument(UnchangedFileList files, uint64_t restorePointTime,
                                               const std::u16string& machineGUID);
