// Feeds arbitrary bytes to the file-list document reader, as UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/utf16.h"
#include "server/file_list_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::unique_ptr<CFileItem>> items;
    Util_ParseFileListXml(velmo::platform::ToUtf16(text), items);
    return 0;
}
