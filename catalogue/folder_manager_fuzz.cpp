// Loads fuzzed folder files: the reader must not fail on any input, and a selection it read
// must save to a document that reads back to a selection saving to the same bytes.
#include "catalogue/folder_manager.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<CBackupFolderInfo> folders;
    if (!ParseFolderXml(std::string_view(reinterpret_cast<const char*>(data), size), folders))
        return 0;
    std::string first;
    if (!BuildFolderXml(folders, first, nullptr))
        return 0; // a text XML cannot carry, e.g. from a character reference
    std::vector<CBackupFolderInfo> again;
    std::string second;
    if (!ParseFolderXml(first, again) || !BuildFolderXml(again, second, nullptr) ||
        second != first)
        std::abort();
    return 0;
}
