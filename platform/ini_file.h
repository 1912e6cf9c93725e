#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Settings files in the profile-file format (Options.ini, English.ini) with the rules the
// programs were written against: sections and keys match without regard to ASCII case and to
// surrounding blanks, values are trimmed, the first matching section and key win, a key without
// "=" is no key, and a missing key differs from an empty value. Files are UTF-8 (a leading BOM
// is skipped and kept); a rewrite keeps every line it does not change. Every write replaces the
// file atomically under the file's lock and leaves it mode 0600.
namespace velmo::platform
{

class IniDocument
{
  public:
    static IniDocument Parse(std::string_view text);
    std::string Serialize() const;

    // nullopt when the section or the key is missing.
    std::optional<std::u16string> Get(std::u16string_view section, std::u16string_view key) const;

    // Sets a key (added at the end of its section, the section at the end of the file), or
    // deletes it when value is nullopt. Names and values holding a line break or a NUL, empty
    // names, a key with "=" or starting with "[" are refused: false with a reason.
    bool Set(std::u16string_view section, std::u16string_view key,
             std::optional<std::u16string_view> value, std::string* error = nullptr);

  private:
    std::vector<std::string> m_lines; // UTF-8, without line ends
    std::string m_newline = "\n";
    bool m_bom = false;
};

// Reads a value as an integer: optional blanks and sign, then the leading decimal digits
// (none: 0), wrapping at 32 bits.
std::int32_t IniTextToInt(std::u16string_view text);

// The document of a file; a missing or unreadable file reads as empty.
IniDocument LoadIniFile(const std::string& path);

// One value read from a file: missing file, section or key give the default; an empty value
// gives the empty text.
std::u16string ReadIniString(const std::string& path, std::u16string_view section,
                             std::u16string_view key, std::u16string_view defaultValue);
// Missing key or empty value give the default, else IniTextToInt.
std::int32_t ReadIniInt(const std::string& path, std::u16string_view section,
                        std::u16string_view key, std::int32_t defaultValue);

struct IniChange {
    std::u16string section;
    std::u16string key;
    std::optional<std::u16string> value; // nullopt deletes the key
};

// Applies the changes in order as one atomic rewrite: all or none. False with a reason when a
// change is refused or the file cannot be written; the file is then unchanged.
bool WriteIniChanges(const std::string& path, const std::vector<IniChange>& changes,
                     std::string* error = nullptr);
bool WriteIniString(const std::string& path, std::u16string_view section, std::u16string_view key,
                    std::optional<std::u16string_view> value, std::string* error = nullptr);

} // namespace velmo::platform
