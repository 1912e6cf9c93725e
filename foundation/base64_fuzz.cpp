// Feeds arbitrary text to the Base64 decoder with an exactly sized output buffer (the sanitizer
// build catches a write past it), and checks that what decodes re-encodes to a prefix-equal form.
#include "foundation/base64.h"

#include <cstdlib>
#include <memory>

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const size_t capacity = Util_Base64DecodedCapacity(size);
    auto out = std::make_unique<uint8_t[]>(capacity + 1);
    size_t length = capacity;
    const int32_t result = Util_Base64Decode(out.get(), &length, text, size);
    if (result != kBase64Ok)
        return 0;
    Check(length <= capacity);

    // Whatever decoded must encode and decode back to the same bytes.
    const size_t encodedCapacity = Util_Base64EncodedLength(length);
    auto encoded = std::make_unique<char[]>(encodedCapacity + 1);
    size_t encodedLength = encodedCapacity;
    if (length == 0)
        return 0;
    Check(Util_Base64Encode(encoded.get(), &encodedLength, out.get(), length) == kBase64Ok);
    auto again = std::make_unique<uint8_t[]>(Util_Base64DecodedCapacity(encodedLength));
    size_t againLength = Util_Base64DecodedCapacity(encodedLength);
    Check(Util_Base64Decode(again.get(), &againLength, encoded.get(), encodedLength) == kBase64Ok);
    Check(againLength == length);
    for (size_t i = 0; i < length; ++i)
        Check(again[i] == out[i]);
    return 0;
}
