#include "desktop/shell/ui_text.h"

#include <optional>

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
    const std::optional<std::u16string> value = platform::LoadIniFile(path).Get(section, key);
    std::u16string text = value ? *value : std::u16string(defaultText);
    // As the profile reader did: quotes around a value in the file are dropped, so a text can
    // keep the blanks at its ends (" Port should not be blank").
    if (value && text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') &&
        text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    if (text.size() > kMaxTextUnits)
        text.resize(kMaxTextUnits);
    return text;
}

std::u16string UiText(const UiTextEntry& entry)
{
    return Util_GetUIText(entry.section, entry.key, entry.text, LanguageFilePath());
}

} // namespace velmo::desktop
