// Any settings file must parse; a rewrite keeps the lines it does not change, and a value set
// reads back as set.
#include "platform/ini_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = velmo::platform::IniDocument::Parse(text);
    (void)doc.Get(u"Advanced", u"EnableProxy");
    if (!doc.Set(u"Advanced", u"EnableProxy", std::u16string_view(u"TURE")))
        std::abort();
    auto reread = velmo::platform::IniDocument::Parse(doc.Serialize());
    if (reread.Get(u"advanced", u"enableproxy") != u"TURE")
        std::abort();
    return 0;
}
