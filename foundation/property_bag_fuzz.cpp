// Feeds arbitrary bytes to the exchange-list parser, then edits and re-serializes what it
// accepted: a parsed list must serialize back to the very same bytes.
#include "foundation/property_bag.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool SameBytes(const CPropertyBag& bag, const uint8_t* data, size_t size)
{
    return bag.GetTotalSize() == size && (size == 0 || std::memcmp(bag.GetBlob(), data, size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CPropertyBag bag;
    Check(bag.SetU32(u"Before", 1));
    if (!bag.ParseBuffer(data, size)) {
        uint32_t before = 0;
        Check(bag.GetU32(u"Before", before) && before == 1 && bag.GetCount() == 1);
        return 0;
    }
    Check(bag.Serialize());
    Check(SameBytes(bag, data, size));

    // Names to try: the empty name and one made of the input's first bytes (often the first
    // entry's name, so lookups and replacements hit something).
    const std::u16string guessed =
        size >= 4 ? LoadUtf16LE(data + 4, std::min<size_t>(size - 4, 8)) : std::u16string();
    for (const std::u16string& name : {std::u16string(), guessed}) {
        uint32_t valueSize = 0;
        const uint8_t* value = bag.GetValue(name, valueSize);
        Check(value || valueSize == 0);
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        std::u16string text;
        Check(bag.GetU32(name, u32) == (value && valueSize == 4));
        Check(bag.GetU64(name, u64) == (value && valueSize == 8));
        Check(bag.GetText(name, text) == (value && valueSize % 2 == 0));
        Check(bag.SetText(name, guessed));
        Check(bag.GetText(name, text) && text == guessed);
    }
    Check(bag.SetU64(u"Added", size));

    // What the edits produced must parse again and serialize to the same bytes.
    Check(bag.Serialize());
    CPropertyBag again;
    Check(again.ParseBuffer(bag.GetBlob(), bag.GetTotalSize()));
    Check(again.Serialize());
    Check(SameBytes(again, bag.GetBlob(), bag.GetTotalSize()));
    return 0;
}
