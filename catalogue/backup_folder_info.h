#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

// One folder the user selected for backup. Paths are local POSIX paths; the maps order their
// paths by UTF-16 code unit.
struct CBackupFolderInfo {
    // Adds the path unless an equal path is present.
    void InsertUnCheckFile(const std::u16string& path) { m_unCheckFiles.insert(path); }
    // Adds the subfolder with its flag unless an equal path is present (which keeps its flag).
    void InsertSubfolder(const std::u16string& path, uint32_t checkFlag)
    {
        m_subfolders.emplace(path, checkFlag);
    }

    bool operator==(const CBackupFolderInfo&) const = default;

    std::u16string m_strName;
    std::u16string m_strGUID;
    std::u16string m_strFolderPath;
    std::u16string m_strFilterRule;
    uint32_t m_dwFilterRuleFlag = 0;
    uint32_t m_dwCheckFlag = 0; // nonzero: selected for backup
    uint32_t m_dwAutoMonitorFlag = 0;
    uint32_t m_dwFileCount = 0;
    uint64_t m_ullFileSize = 0;
    std::map<std::u16string, uint32_t> m_subfolders; // path to check flag
    std::set<std::u16string> m_unCheckFiles;
};
