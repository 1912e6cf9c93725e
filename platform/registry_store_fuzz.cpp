// A damaged store file must be refused or read, never crash; what is read must survive a
// rewrite unchanged.
#include "platform/registry_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = velmo::platform::RegistryDocument::Parse(text, nullptr);
    if (!doc)
        return 0;
    std::string once = doc->Serialize();
    auto again = velmo::platform::RegistryDocument::Parse(once, nullptr);
    if (!again || again->Serialize() != once)
        std::abort();
    return 0;
}
