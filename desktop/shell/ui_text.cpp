#include "desktop/shell/ui_text.h"

#include "platform/ini_file.h"
#include "platform/locations.h"

namespace velmo::desktop
{

namespace
{
// The lookup buffer held 260 units with the terminator.
constexpr size_t kMaxTextUnits = 259;
} // namespace

std::string LanguageFilePath()
{
    return platform::JoinPath(platform::ProgramDir(), "English.ini");
}

std::u16string Util_GetUIText(std::u16string_view section, std::u16string_view key,
                              std::u16string_view defaultText, const std::string& path)
{
    std::u16string text = platform::ReadIniString(path, section, key, defaultText);
    if (text.size() > kMaxTextUnits)
        text.resize(kMaxTextUnits);
    return text;
}

std::u16string UiText(const UiTextEntry& entry)
{
    return Util_GetUIText(entry.section, entry.key, entry.text, LanguageFilePath());
}

} // namespace velmo::desktop
