// The account profile reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/shell/account_info.h"

// Feeds fuzzer bytes to the profile parser as little-endian UTF-16 units: 41 00 becomes "A", and
// an odd last byte is dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    velmo::desktop::UserProfileInfo profile;
    velmo::desktop::Util_ParseProfileXml(text, profile);
    return 0;
}
