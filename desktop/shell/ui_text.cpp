#include "desktop/shell/ui_text.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/ini_file.h"
#include "platform/locations.h"

namespace velmo::desktop
{

namespace
{
// The lookup buffer held 260 units with the terminator.
constexpr size_t kMaxTextUnits = 259;

// A language file read once, with its values as looked up: a list of many sizes asks for the
// same unit text once a row. The file is the program's own and does not change while it runs.
struct LanguageFile {
    platform::IniDocument document;
    std::unordered_map<std::u16string, std::optional<std::u16string>> values;
};

std::optional<std::u16string> LookUp(const std::string& path, std::u16string_view section,
                                     std::u16string_view key)
{
    // Kept to the process's end: a thread may still ask while statics are destroyed.
    static auto* const lock = new std::mutex;
    static auto* const files = new std::map<std::string, LanguageFile>;
    std::lock_guard<std::mutex> guard(*lock);
    auto file = files->find(path);
    if (file == files->end()) {
        // A missing file is not kept: it may yet be put in place.
        if (::access(path.c_str(), F_OK) != 0)
            return std::nullopt;
        file = files->emplace(path, LanguageFile{platform::LoadIniFile(path), {}}).first;
    }
    std::u16string name;
    name.reserve(section.size() + key.size() + 1);
    name.append(section).append(1, u'\n').append(key);
    auto& values = file->second.values;
    const auto found = values.find(name);
    if (found != values.end())
        return found->second;
    return values.emplace(std::move(name), file->second.document.Get(section, key)).first->second;
}

} // namespace

std::string LanguageFilePath()
{
    return platform::JoinPath(platform::ProgramDir(), "English.ini");
}

std::u16string Util_GetUIText(std::u16string_view section, std::u16string_view key,
                              std::u16string_view defaultText, const std::string& path)
{
    const std::optional<std::u16string> value = LookUp(path, section, key);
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
