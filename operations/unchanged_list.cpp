#include "operations/unchanged_list.h"

#include <string_view>

#include "foundation/base64.h"
#include "foundation/time_util.h"
#include "server/protocol_values.h"

namespace
{

// Counts the units a document would take, so the document is allocated once at its final
// size: a list of tens of thousands of files would otherwise pass through every doubling of
// its buffer, each briefly held beside the one before.
struct LengthCounter {
    size_t length = 0;
    LengthCounter& operator+=(std::u16string_view text)
    {
        length += text.size();
        return *this;
    }
    LengthCounter& operator+=(char16_t)
    {
        ++length;
        return *this;
    }
};

// Element text as the XML writer escapes it.
template <typename Out> void AppendEscaped(Out& out, const std::u16string& text)
{
    for (char16_t c : text) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        default:
            out += c;
        }
    }
}

template <typename Out>
void AddElement(Out& out, std::u16string_view name, const std::u16string& value)
{
    out += u"<";
    out += name;
    out += u">";
    AppendEscaped(out, value);
    out += u"</";
    out += name;
    out += u">\r\n";
}

std::u16string PathAsBase64(const std::u16string& path)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(path.size() * 2);
    for (char16_t c : path) {
        const char16_t unit = c == u'\\' ? u'/' : c;
        bytes.push_back(static_cast<uint8_t>(unit & 0xff));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    std::u16string text;
    Util_Base64EncodeToString(bytes.data(), bytes.size(), text);
    return text;
}

template <typename Out>
void WriteDocument(Out& out, const std::vector<CUnchangedFileEntry>& files,
                   const std::u16string& time, const std::u16string& machineGUID)
{
    out += u"<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<BUS>\r\n";
    AddElement(out, u"BUSGUID", machineGUID);
    AddElement(out, u"backuptime", time);
    out += u"<filelist>\r\n";
    for (const CUnchangedFileEntry& file : files) {
        out += u"<file>\r\n";
        AddElement(out, u"filefullpath", PathAsBase64(file.m_strFullPath));
        AddElement(out, u"version-value", file.m_strVersionValue);
        AddElement(out, u"folder-id", file.m_strFolderGUID);
        out += u"</file>\r\n";
    }
    out += u"</filelist>\r\n</BUS>\r\n</qvp>";
}

} // namespace

int Util_BuildUnchangedListXml(const std::vector<CUnchangedFileEntry>& files,
                               uint64_t restorePointTime, const std::u16string& machineGUID,
                               std::u16string& text)
{
    text.clear();
    if (files.empty()) {
        text = u"</qvp>";
        return 1;
    }
    const auto time = Util_FormatTimeText(static_cast<int64_t>(restorePointTime));
    if (!time)
        return 0;
    LengthCounter counter;
    WriteDocument(counter, files, *time, machineGUID);
    text.reserve(counter.length);
    WriteDocument(text, files, *time, machineGUID);
    return 1;
}
