#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CBackupFolderInfo;

// Filter-rule flags of a selected folder.
inline constexpr uint32_t kFilterNone = 0;
inline constexpr uint32_t kFilterOnlyListed = 1;
inline constexpr uint32_t kFilterAllButListed = 2;

// Check flags of a selected folder.
inline constexpr uint32_t kFolderUnchecked = 0;
inline constexpr uint32_t kFolderPartly = 1;
inline constexpr uint32_t kFolderWhole = 2;

// The filter text of a rule: what stands between its last "(" and its last ")", followed by
// ","; a rule ending in "(*.doc,*.xls)" gives "*.doc,*.xls,".
std::u16string Util_FilterTextOfRule(std::u16string_view rule);

// 1 when the folder is scanned, 0 when it is skipped (not selected, or every type excluded);
// filterText receives the folder's filter text either way.
int FilterOffFolder(const CBackupFolderInfo& folder, std::u16string& filterText);

// The type of a file name: the text after its last ".", unless that dot is the name's first
// character; empty for a name without one.
std::u16string_view Util_FileType(std::u16string_view fileName);

// True when the type filter leaves the file out. The type is taken from the file's name (the
// part of the path after its last "/") and each pattern of the filter text ("*.doc") is
// compared whole; "*.*" stands for every file. Flag 1 keeps the listed types and the files
// without type; flag 2 drops the listed types only.
bool IsFilteredByType(uint32_t filterRuleFlag, std::u16string_view filterText,
                      std::u16string_view fullPath);
