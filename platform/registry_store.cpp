/*
 * Keeps string and number values under named keys in one text file, which is read and rewritten as
 * a whole. Parse turns the text into a document in file order and Serialize turns it back; comment
 * and blank lines are not carried over. Each read loads the file anew, and each write goes through
 * WriteBatch, which applies its changes to the text handed to it during the update. Names match
 * without regard to ASCII case but keep the spelling they were first stored with. Text that does
 * not parse is reported and left as it is.
 */
#include "platform/registry_store.h"

#include "platform/atomic_file.h"

#include <charconv>
#include <unordered_map>

namespace velmo::platform
{
namespace
{

// The first line must equal this exactly; even a trailing space or carriage return makes Parse
// refuse the file.
constexpr std::string_view kHeader = "VelmoRegistry 1";
// The limit is handed to both the plain read and the locked update.
constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

// Folds ASCII letters only and ignores the locale, so names match the same way in every process
// and the bytes of UTF-8 letters stay as they are.
char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names and texts are stored with the bytes that would break a line or the line's structure
// written as %XX ("#" too: a value line starting with it would read as a comment); everything
// else, backslashes of key paths included, stays readable.
std::string Encode(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a byte above 0x7F would be negative: it would pass for a control
        // character and index kHex below its start.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '%' || c == '=' || c == '[' || c == ']' ||
            c == '#') {
            out += '%';
            // The high half comes first: '=' is 0x3D and becomes %3D.
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Lower-case digits are accepted too, although Encode writes upper-case ones. -1 marks anything
// else.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<std::string> Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%4" has size 2, so at i = 0 the test 2 >= 2 refuses it,
        // while "%41" passes.
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = HexDigit(text[i + 1]);
        int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step then passes the '%'.
        i += 2;
    }
    return out;
}

// Must fold exactly as SameRegistryName compares, or the indexes in Parse would disagree with the
// later searches about which names are equal.
std::string Folded(std::string_view name)
{
    std::string folded(name);
    for (char& c : folded)
        c = Lower(c);
    return folded;
}

// The false result lets a caller report and return in one statement; error may be null when no
// reason is wanted.
bool Fail(std::string* error, const std::string& reason)
{
    if (error != nullptr)
        *error = reason;
    return false;
}

} // namespace

bool SameRegistryName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

// Fails on the first line it cannot understand and names that line in error; no partly read
// document is returned.
std::optional<RegistryDocument> RegistryDocument::Parse(std::string_view text, std::string* error)
{
    RegistryDocument doc;
    if (text.empty())
        return doc; // a store that was only ever locked
    // Where each key and value already stands, so a large store parses in linear time.
    std::unordered_map<std::string, std::size_t> keyIndex;
    // Runs parallel to doc.m_keys, one map per key in the same order, so currentIndex serves both.
    std::vector<std::unordered_map<std::string, std::size_t>> valueIndex;
    std::size_t lineNumber = 0;
    Key* current = nullptr;
    std::size_t currentIndex = 0;
    bool sawHeader = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // At the last line end may be text.size(); start then lies past the text and the loop
        // stops. A final line break adds no empty line.
        start = end + 1;
        ++lineNumber;
        auto bad = [&](const char* what) -> std::optional<RegistryDocument> {
            Fail(error, std::string(what) + " on line " + std::to_string(lineNumber));
            return std::nullopt;
        };
        if (!sawHeader) {
            if (line != kHeader)
                return bad("not a registry store");
            sawHeader = true;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // A lone "[" fails here because its last character is not ']', so the line has at
            // least two characters when the brackets are cut off.
            if (line.back() != ']')
                return bad("bad key line");
            auto name = Decode(line.substr(1, line.size() - 2));
            if (!name)
                return bad("bad key name");
            // A key that appears again, in whatever ASCII case, continues the first one instead of
            // making a second.
            auto [it, added] = keyIndex.try_emplace(Folded(*name), doc.m_keys.size());
            if (added) {
                doc.m_keys.push_back(Key{std::move(*name), {}});
                valueIndex.emplace_back();
            }
            currentIndex = it->second;
            // Fetched again for each key line, since the push_back above may have moved the keys
            // and left the old pointer dangling.
            current = &doc.m_keys[currentIndex];
            continue;
        }
        // Encode writes '=' in a name as %3D, so the first plain '=' ends the name.
        std::size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos)
            return bad("value outside a key");
        auto name = Decode(line.substr(0, equals));
        std::string_view rest = line.substr(equals + 1);
        if (!name)
            return bad("bad value name");
        RegistryValue value;
        if (rest.starts_with("sz:")) {
            auto decoded = Decode(rest.substr(3));
            if (!decoded)
                return bad("bad string value");
            value.text = std::move(*decoded);
        } else if (rest.starts_with("dword:")) {
            std::string_view digits = rest.substr(6);
            value.type = RegistryValueType::Dword;
            auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value.number);
            // from_chars stops at the first character it cannot use, so "12x" gives 12 without an
            // error; comparing end with the end of the digits catches that. A number too large for
            // the field sets ec.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
                digits[0] == '-' || digits[0] == '+')
                return bad("bad number value");
        } else {
            return bad("unknown value type");
        }
        auto [it, added] =
            valueIndex[currentIndex].try_emplace(Folded(*name), current->values.size());
        // For a repeated value the last line wins, but it keeps the place and spelling of the
        // first.
        if (added)
            current->values.push_back(Value{std::move(*name), std::move(value)});
        else
            current->values[it->second].value = std::move(value);
    }
    return doc;
}

// Parse reads this form back. A string value b with the text c=d under key A becomes the lines [A]
// and b=sz:c%3Dd; numbers are written in decimal.
std::string RegistryDocument::Serialize() const
{
    std::string out(kHeader);
    out += '\n';
    for (const auto& key : m_keys) {
        out += '[' + Encode(key.name) + "]\n";
        for (const auto& v : key.values) {
            out += Encode(v.name);
            if (v.value.type == RegistryValueType::String)
                out += "=sz:" + Encode(v.value.text) + '\n';
            else
                out += "=dword:" + std::to_string(v.value.number) + '\n';
        }
    }
    return out;
}

// The pointer is good only until a key is added, which may move the vector's elements.
const RegistryDocument::Key* RegistryDocument::FindKey(std::string_view key) const
{
    for (const auto& k : m_keys) {
        if (SameRegistryName(k.name, key))
            return &k;
    }
    return nullptr;
}

RegistryDocument::Key* RegistryDocument::FindKeyMutable(std::string_view key)
{
    return const_cast<Key*>(FindKey(key));
}

// True only when the key was added; WriteBatch uses this to decide whether the file needs writing.
bool RegistryDocument::EnsureKey(std::string_view key)
{
    if (FindKey(key) != nullptr)
        return false;
    m_keys.push_back(Key{std::string(key), {}});
    return true;
}

bool RegistryDocument::SetValue(std::string_view key, std::string_view name,
                                const RegistryValue& value)
{
    bool created = EnsureKey(key);
    // Looked up after EnsureKey, so it is never null and points into the vector as it stands after
    // a possible push_back.
    Key* k = FindKeyMutable(key);
    for (auto& v : k->values) {
        if (SameRegistryName(v.name, name)) {
            // A new key has no values, so after a match created is false and an equal value
            // reports no change.
            if (v.value == value)
                return created;
            v.value = value;
            return true;
        }
    }
    k->values.push_back(Value{std::string(name), value});
    return true;
}

RegistryStore::RegistryStore(std::string path) : m_path(std::move(path)) {}

// A read can write: a missing key is created, which also makes a missing file. opened stays false
// when the store cannot be loaded or the key cannot be made.
RegistryRead RegistryStore::Read(std::string_view key, std::string_view name) const
{
    RegistryRead result;
    auto doc = Load(&result.error);
    if (!doc)
        return result;
    if (const auto* k = doc->FindKey(key)) {
        result.opened = true;
        for (const auto& v : k->values) {
            if (SameRegistryName(v.name, name))
                result.value = v.value;
        }
        return result;
    }
    // Opening a key that does not exist creates it; it has no values yet.
    result.opened = WriteBatch({std::string(key)}, {}, &result.error);
    return result;
}

bool RegistryStore::WriteString(std::string_view key, std::string_view name, std::string_view text,
                                std::string* error) const
{
    RegistryValue value;
    value.text = std::string(text);
    // The key list stays empty because SetValue makes the key itself.
    return WriteBatch({}, {{std::string(key), std::string(name), std::move(value)}}, error);
}

bool RegistryStore::WriteDword(std::string_view key, std::string_view name, std::uint32_t number,
                               std::string* error) const
{
    RegistryValue value;
    value.type = RegistryValueType::Dword;
    value.number = number;
    return WriteBatch({}, {{std::string(key), std::string(name), std::move(value)}}, error);
}

// A missing file counts as an empty document; an unreadable or damaged one gives no document and a
// reason in error.
std::optional<RegistryDocument> RegistryStore::Load(std::string* error) const
{
    bool missing = false;
    auto text = ReadWholeFile(m_path, kMaxStoreBytes, &missing);
    if (!text) {
        if (missing)
            return RegistryDocument();
        Fail(error, "cannot read the registry store " + m_path);
        return std::nullopt;
    }
    std::string parseError;
    auto doc = RegistryDocument::Parse(*text, &parseError);
    if (!doc)
        Fail(error, "the registry store " + m_path + " is damaged: " + parseError);
    return doc;
}

bool RegistryStore::WriteBatch(const std::vector<std::string>& keys,
                               const std::vector<RegistryChange>& changes,
                               std::string* error) const
{
    std::string parseError;
    // The callback returns nothing both for damage and for no change; this flag tells the two
    // apart after the update.
    bool corrupt = false;
    auto edit = [&](const std::string& current) -> std::optional<std::string> {
        auto doc = RegistryDocument::Parse(current, &parseError);
        if (!doc) {
            // Never overwrite a file we do not understand: its values would be lost.
            corrupt = true;
            return std::nullopt;
        }
        // An empty file counts as changed, so it gets its header even when keys and changes are
        // empty.
        bool changed = current.empty();
        // The call stands left of ||, so it runs even when changed is already true; the other way
        // round, later keys would be skipped.
        for (const auto& key : keys)
            changed = doc->EnsureKey(key) || changed;
        for (const auto& change : changes)
            changed = doc->SetValue(change.key, change.name, change.value) || changed;
        // Without a rewrite the file keeps its inode and times, so RegistryReadCache can go on
        // using the values it holds.
        if (!changed)
            return std::nullopt;
        return doc->Serialize();
    };
    if (!UpdateFileLocked(m_path, kMaxStoreBytes, edit, true, error))
        return false;
    if (corrupt)
        return Fail(error, "the registry store " + m_path + " is damaged: " + parseError);
    return true;
}

} // namespace velmo::platform
