/*
 * Turns stored XML into a backup time and a list of files with UTF-8 paths. ReadUnchangedList
 * parses the text and takes each file's path through Base64 and then Utf16LeToUtf8, which joins
 * surrogate pairs and hands the code points to AppendUtf8. Failure has two levels: bad XML or a
 * missing qvp/BUS rejects the whole document, while a bad or empty path drops just its own entry.
 */
#include "tools/testserver/unchanged_list_reader.h"

#include <pugixml.hpp>

#include "tools/testserver/payload_cipher.h"

namespace testserver
{
namespace
{

// Does not check the code point, so the caller must filter out lone surrogates first. 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

std::optional<std::string> Utf16LeToUtf8(std::string_view bytes)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    auto unit = [&](size_t i) {
        // Without the unsigned char step, 0xAC would sign-extend to 0xFFFFFFAC where char is
        // signed.
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
    };
    const size_t units = bytes.size() / 2;
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t first = unit(i);
        if (first >= 0xDC00 && first <= 0xDFFF)
            return std::nullopt;
        if (first < 0xD800 || first > 0xDBFF) {
            AppendUtf8(out, first);
            continue;
        }
        if (i + 1 >= units)
            return std::nullopt;
        const uint32_t second = unit(++i);
        if (second < 0xDC00 || second > 0xDFFF)
            return std::nullopt;
        // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    }
    return out;
}

std::optional<UnchangedDocument> ReadUnchangedList(std::string_view text)
{
    pugi::xml_document document;
    if (!document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
        return std::nullopt;
    const pugi::xml_node bus = document.child("qvp").child("BUS");
    if (!bus)
        return std::nullopt;
    UnchangedDocument list;
    // A missing backuptime element yields an empty string and does not reject the document.
    list.backupTime = bus.child_value("backuptime");
    for (const pugi::xml_node file : bus.child("filelist").children("file")) {
        const auto bytes = Base64Decode(file.child_value("filefullpath"));
        const auto path = bytes ? Utf16LeToUtf8(*bytes) : std::nullopt;
        if (!path || path->empty())
            continue;
        list.files.push_back({*path, file.child_value("version-value")});
    }
    return list;
}

} // namespace testserver
