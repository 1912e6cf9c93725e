// Reads arbitrary bytes as a block of framed fields. The first byte picks the sequence of field
// kinds; the readers must stay inside the block, and every text they return must frame and read
// back unchanged.
#include "foundation/tools.h"

#include <cstdlib>
#include <vector>

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckTextRoundTrip(const std::u16string& text)
{
    std::vector<uint8_t> field(CTools::TextFieldSize(text.size()));
    uint8_t* written = CTools::ConvertToByte(field.data(), std::u16string_view(text));
    Check(written == field.data() + field.size());
    std::u16string back;
    const uint8_t* read = CTools::ConvertFromByte(field.data(), field.data() + field.size(), back);
    Check(read == field.data() + field.size() && back == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned pattern = data[0];
    // Copy so that a read past the block shows up under the address sanitizer.
    const std::vector<uint8_t> block(data + 1, data + size);
    const uint8_t* p = block.data();
    const uint8_t* end = block.data() + block.size();
    for (unsigned i = 0; p; ++i) {
        const uint8_t* next = nullptr;
        switch ((pattern >> (2 * (i % 4))) & 3) {
        case 0:
        case 3: {
            std::u16string text;
            next = CTools::ConvertFromByte(p, end, text);
            if (next)
                CheckTextRoundTrip(text);
            break;
        }
        case 1: {
            uint32_t value = 0;
            next = CTools::ConvertFromByte(p, end, value);
            break;
        }
        case 2: {
            uint64_t value = 0;
            next = CTools::ConvertFromByte(p, end, value);
            break;
        }
        }
        Check(!next || (next > p && next <= end));
        p = next;
    }
    return 0;
}
