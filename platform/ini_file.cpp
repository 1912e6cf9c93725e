/*
 * Keeps a settings file as a list of text lines and answers each lookup by scanning them; no index
 * has to follow an edit. Set changes single lines of that list and Serialize joins it again, which
 * is how comments and unknown lines survive a rewrite. The functions on paths wrap this: a read
 * parses the file for each value, and both write functions end in WriteIniChanges, which checks
 * the batch first and then edits the text UpdateFileLocked hands it.
 */
#include "platform/ini_file.h"

#include "platform/atomic_file.h"
#include "platform/utf16.h"

namespace velmo::platform
{
namespace
{

constexpr std::size_t kMaxIniBytes = 8 * 1024 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The result points into the caller's text, which must outlive it.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Folds only A to Z. The bytes of other UTF-8 letters must match exactly, so names differing in
// the case of an accented letter are different names.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// A section header: "[" ... last "]"; anything else that starts with "[" is an ordinary line.
std::optional<std::string_view> SectionName(std::string_view line)
{
    std::string_view text = Trim(line);
    if (text.empty() || text.front() != '[')
        return std::nullopt;
    // Taking the last "]" ignores what follows it: "[A] note" names the section "A".
    std::size_t close = text.rfind(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    // Position 0 holds the "[", so close is at least 1 and the length cannot wrap below zero.
    return Trim(text.substr(1, close - 1));
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// The first "=" splits the line: "Path=a=b" gives the key "Path" and the value "a=b". Both views
// point into the line and die with it.
std::optional<KeyLine> ParseKeyLine(std::string_view line)
{
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    return KeyLine{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
}

// Returns false so that a check can set the reason and leave in one statement.
bool Refuse(std::string* error, const std::string& reason)
{
    if (error != nullptr)
        *error = reason;
    return false;
}

bool HasBreakOrNul(std::string_view text)
{
    // The explicit length 3 keeps the NUL in the set; without it the literal would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The range [begin, end) of lines of the first section with this name; begin is the header.
struct SectionRange {
    std::size_t begin;
    std::size_t end;
};

// The range ends at the next header of any name or at the last line. A later section with the same
// name is not merged in.
std::optional<SectionRange> FindSection(const std::vector<std::string>& lines,
                                        std::string_view section)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto name = SectionName(lines[i]);
        if (!name || !SameName(*name, section))
            continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !SectionName(lines[end]))
            ++end;
        return SectionRange{i, end};
    }
    return std::nullopt;
}

// Gives an index into lines, good only until a line is inserted or erased.
std::optional<std::size_t> FindKey(const std::vector<std::string>& lines, SectionRange range,
                                   std::string_view key)
{
    for (std::size_t i = range.begin + 1; i < range.end; ++i) {
        auto entry = ParseKeyLine(lines[i]);
        if (entry && !SectionName(lines[i]) && SameName(entry->key, key))
            return i;
    }
    return std::nullopt;
}

} // namespace

IniDocument IniDocument::Parse(std::string_view text)
{
    IniDocument doc;
    // Left in place, the mark would stick to the first line, and a header there would no longer
    // start with "[".
    if (text.starts_with(kBom)) {
        doc.m_bom = true;
        text.remove_prefix(kBom.size());
    }
    std::size_t firstBreak = text.find('\n');
    // The first line break decides the style for the whole document; text without a break keeps
    // "\n".
    if (firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r')
        doc.m_newline = "\r\n";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        doc.m_lines.emplace_back(line);
        // A final break adds no empty line: for "a\n" start becomes 2, the size, and the loop ends
        // with one line.
        start = end + 1;
    }
    return doc;
}

std::string IniDocument::Serialize() const
{
    std::string out;
    if (m_bom)
        out += kBom;
    // Every line gets the same break, so mixed breaks come out uniform and a last line without one
    // gains it.
    for (const auto& line : m_lines) {
        out += line;
        out += m_newline;
    }
    return out;
}

std::optional<std::u16string> IniDocument::Get(std::u16string_view section,
                                               std::u16string_view key) const
{
    // These strings need names of their own because Trim returns views into them.
    std::string sectionName = ToUtf8(section);
    std::string keyName = ToUtf8(key);
    auto range = FindSection(m_lines, Trim(sectionName));
    if (!range)
        return std::nullopt;
    auto line = FindKey(m_lines, *range, Trim(keyName));
    if (!line)
        return std::nullopt;
    return ToUtf16(ParseKeyLine(m_lines[*line])->value);
}

// All refusals come before the first change to m_lines, so false leaves the document as it was.
// They depend on the arguments alone, which WriteIniChanges relies on.
bool IniDocument::Set(std::u16string_view section, std::u16string_view key,
                      std::optional<std::u16string_view> value, std::string* error)
{
    if (!IsWellFormed(section) || !IsWellFormed(key) || (value && !IsWellFormed(*value)))
        return Refuse(error, "a settings text is not well-formed UTF-16");
    std::string sectionText = ToUtf8(section);
    std::string keyText = ToUtf8(key);
    std::string_view sectionName = Trim(sectionText);
    std::string_view keyName = Trim(keyText);
    if (sectionName.empty() || keyName.empty())
        return Refuse(error, "an empty section or key name");
    if (HasBreakOrNul(sectionName) || HasBreakOrNul(keyName))
        return Refuse(error, "a section or key name holds a line break");
    if (sectionName.find(']') != std::string_view::npos)
        return Refuse(error, "a section name holds \"]\"");
    // Such a key would not read back: "k=v" set to "w" gives the line "k=v=w", which is key "k"
    // with value "v=w", and "[a" set to "b]" gives a header.
    if (keyName.find('=') != std::string_view::npos || keyName.front() == '[')
        return Refuse(error, "a key name holds \"=\" or starts with \"[\"");
    // The value is stored as given, but Get trims it, so blanks around it do not read back.
    std::string valueText = value ? ToUtf8(*value) : std::string();
    if (HasBreakOrNul(valueText))
        return Refuse(error, "the value of " + std::string(keyName) + " holds a line break");

    auto range = FindSection(m_lines, sectionName);
    // Deleting a key or section that is not there counts as success. A section that loses its last
    // key keeps its header.
    if (!value) {
        if (range) {
            if (auto line = FindKey(m_lines, *range, keyName))
                m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(*line));
        }
        return true;
    }
    if (!range) {
        // Sets the new section off with one blank line, unless the document is empty or already
        // ends in one.
        if (!m_lines.empty() && !Trim(m_lines.back()).empty())
            m_lines.emplace_back();
        m_lines.push_back("[" + std::string(sectionName) + "]");
        m_lines.push_back(std::string(keyName) + "=" + valueText);
        return true;
    }
    if (auto line = FindKey(m_lines, *range, keyName)) {
        // Keep the key as the file spells it.
        std::string stored(ParseKeyLine(m_lines[*line])->key);
        m_lines[*line] = stored + "=" + valueText;
        return true;
    }
    // After the section's last non-blank line, so the blank line before the next section stays.
    std::size_t insertAt = range->end;
    // With the header at 0, a key at 1, a blank at 2 and the next header at 3, insertAt goes from
    // 3 to 2. It never passes the header, so a section of blanks gets the key right below it.
    while (insertAt > range->begin + 1 && Trim(m_lines[insertAt - 1]).empty())
        --insertAt;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                   std::string(keyName) + "=" + valueText);
    return true;
}

std::int32_t IniTextToInt(std::u16string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967295" fills all
    // 32 bits and converts to -1. The negation below is unsigned for the same reason.
    std::uint32_t number = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        number = number * 10u + static_cast<std::uint32_t>(text[i] - u'0');
    if (negative)
        number = 0u - number;
    return static_cast<std::int32_t>(number);
}

IniDocument LoadIniFile(const std::string& path)
{
    auto text = ReadWholeFile(path, kMaxIniBytes);
    return IniDocument::Parse(text ? *text : std::string());
}

// Each call loads the file anew, so values read by separate calls may come from different
// versions. Use one LoadIniFile document where they must belong together.
std::u16string ReadIniString(const std::string& path, std::u16string_view section,
                             std::u16string_view key, std::u16string_view defaultValue)
{
    auto value = LoadIniFile(path).Get(section, key);
    return value ? *value : std::u16string(defaultValue);
}

std::int32_t ReadIniInt(const std::string& path, std::u16string_view section,
                        std::u16string_view key, std::int32_t defaultValue)
{
    auto value = LoadIniFile(path).Get(section, key);
    // Unlike in ReadIniString, an empty value counts as missing. Text without leading digits, such
    // as "abc", still gives 0 and not the default.
    if (!value || value->empty())
        return defaultValue;
    return IniTextToInt(*value);
}

bool WriteIniChanges(const std::string& path, const std::vector<IniChange>& changes,
                     std::string* error)
{
    // Check every change on an empty document first, so a refusal leaves the file untouched.
    IniDocument probe;
    for (const auto& change : changes) {
        std::optional<std::u16string_view> value;
        if (change.value)
            value = *change.value;
        if (!probe.Set(change.section, change.key, value, error))
            return false;
    }
    // Works on the text it is given rather than on an earlier read, so that keys other writers
    // have stored stay in.
    auto edit = [&](const std::string& current) -> std::optional<std::string> {
        IniDocument doc = IniDocument::Parse(current);
        for (const auto& change : changes) {
            std::optional<std::u16string_view> value;
            if (change.value)
                value = *change.value;
            // The result can be dropped: the probe accepted the same arguments, and Set refuses
            // nothing because of the lines already there.
            doc.Set(change.section, change.key, value);
        }
        return doc.Serialize();
    };
    return UpdateFileLocked(path, kMaxIniBytes, edit, false, error);
}

bool WriteIniString(const std::string& path, std::u16string_view section, std::u16string_view key,
                    std::optional<std::u16string_view> value, std::string* error)
{
    IniChange change{std::u16string(section), std::u16string(key), std::nullopt};
    if (value)
        change.value = std::u16string(*value);
    // A batch of one, so single writes get the same checks and the same atomic rewrite.
    return WriteIniChanges(path, {change}, error);
}

} // namespace velmo::platform
