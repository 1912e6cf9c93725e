#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads a stored unchanged-file list document: the run's backup time and the files it names.
namespace testserver
{

struct UnchangedEntry {
    std::string path; // UTF-8, as uploads name their files
    std::string versionValue;
};

struct UnchangedDocument {
    std::string backupTime;
    std::vector<UnchangedEntry> files;
};

// Nothing when the text is not such a document. A path that does not decode (not Base64, an
// odd byte count or a broken surrogate pair) leaves its file out.
std::optional<UnchangedDocument> ReadUnchangedList(std::string_view text);

// UTF-16LE bytes as UTF-8; nothing for an odd count or an unpaired surrogate.
std::optional<std::string> Utf16LeToUtf8(std::string_view bytes);

} // namespace testserver
