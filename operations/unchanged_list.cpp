#include "operations/unchanged_list.h"

#include "foundation/base64.h"
#include "foundation/time_util.h"
#include "server/protocol_values.h"

namespace
{

// Element text as the XML writer escapes it.
std::u16string Escaped(const std::u16string& text)
{
    std::u16string out;
    out.reserve(text.size());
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
            out.push_back(c);
        }
    }
    return out;
}

void AddElement(std::u16string& text, const char16_t* name, const std::u16string& value)
{
    text += u"<";
    text += name;
    text += u">";
    text += Escaped(value);
    text += u"</";
    text += name;
    text += u">\r\n";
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
    text = u"<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<BUS>\r\n";
    AddElement(text, u"BUSGUID", machineGUID);
    AddElement(text, u"backuptime", *time);
    text += u"<filelist>\r\n";
    for (const CUnchangedFileEntry& file : files) {
        text += u"<file>\r\n";
        AddElement(text, u"filefullpath", PathAsBase64(file.m_strFullPath));
        AddElement(text, u"version-value", file.m_strVersionValue);
        AddElement(text, u"folder-id", file.m_strFolderGUID);
        text += u"</file>\r\n";
    }
    text += u"</filelist>\r\n</BUS>\r\n</qvp>";
    return 1;
}
