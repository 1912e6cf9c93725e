/*
 * Translates between numeric request ids and the names used in request texts, and builds the
 * manager's query path. Id to name is an array lookup by offset, name to id a linear search
 * ignoring ASCII case. The two directions are not exact inverses: some names belong to two ids,
 * and ReplyIdOf maps such request ids to the one the name search returns.
 */
#include "server/protocol_ids.h"

#include <array>
#include <cstdio>
#include <utility>

namespace
{

// Position is meaning: entry i belongs to PROTOCOL_ID_SIGNIN + i, so inserting or reordering names
// shifts the ids after them.
constexpr std::array<const char16_t*, 25> kNames = {
    u"Login",
    u"Logout",
    u"GetProfile",
    u"CreateUpload",
    u"UploadBlock",
    u"BackingUpDone",
    u"QueryFilePhysicalSize",
    u"BackingCancel",
    u"RequestUploadOverStatus",
    u"DeleteFile",
    u"DownloadBlock",
    u"DownloadUpdateFile",
    u"CreateBUS",
    u"RenameBUS",
    u"RequestBUSTimeStamp",
    u"RequestFileVersions",
    u"RequestFolderList",
    u"UploadFolderList",
    u"UploadUnchangedList",
    u"RequestMachineList",
    u"RequestTimestampList",
    u"RequestFileList",
    u"RequestFileVersions",
    u"RequestFileList",
    u"QueryFileSignature",
};

// The reverse table, in its lookup order. "DeleteFile" is deliberately absent.
constexpr std::pair<const char16_t*, std::uint32_t> kIdsByName[] = {
    {u"Login", PROTOCOL_ID_SIGNIN},
    {u"Logout", PROTOCOL_ID_SIGNOUT},
    {u"GetProfile", PROTOCOL_ID_GETPROFILE},
    {u"DownloadUpdateFile", PROTOCOL_ID_DOWNLOADUPDATEFILE},
    {u"CreateUpload", PROTOCOL_ID_CREATEUPLOAD},
    {u"BackingUpDone", PROTOCOL_ID_BACKINGUPDONE},
    {u"QueryFilePhysicalSize", PROTOCOL_ID_QUERYFILEPHYSICALSIZE},
    {u"BackingCancel", PROTOCOL_ID_BACKINGCANCEL},
    {u"UploadBlock", PROTOCOL_ID_UPLOADBLOCK},
    {u"DownloadBlock", PROTOCOL_ID_DOWNLOADBLOCK},
    {u"CreateBUS", PROTOCOL_ID_CREATEBUS},
    {u"RenameBUS", PROTOCOL_ID_RENAMEBUS},
    {u"RequestBUSTimeStamp", PROTOCOL_ID_REQUESTBUSTIMESTAMP},
    {u"UploadFolderList", PROTOCOL_ID_UPLOADFOLDERLIST},
    {u"UploadUnchangedList", PROTOCOL_ID_UPLOADUNCHANGEDLIST},
    {u"RequestMachineList", PROTOCOL_ID_REQUESTMACHINELIST},
    {u"RequestTimestampList", PROTOCOL_ID_REQUESTTIMESTAMP},
    {u"RequestFolderList", PROTOCOL_ID_REQUESTFOLDERLIST},
    {u"RequestFileList", PROTOCOL_ID_REQUESTFILELIST},
    {u"RequestFileVersions", PROTOCOL_ID_REQUESTFILEVERSIONS},
    {u"QueryFileSignature", PROTOCOL_ID_QUERYFILESIGNATURE},
    {u"RequestUploadOverStatus", PROTOCOL_ID_REQUESTUPLOADOVERSTATUS},
};

// Changes A to Z only and ignores the locale; other characters must match exactly.
char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    // Equal lengths keep b[i] in range below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

} // namespace

std::string BuildManagerQueryPath(const char* managerPath, std::int32_t sessionId)
{
    // The longest 32-bit number takes 11 characters, so the query needs at most 26 plus the
    // terminator. Session 4711 gives ?qvp=1-1-0&sid=4711.
    char query[64];
    std::snprintf(query, sizeof(query), "?qvp=%s&sid=%d", "1-1-0", sessionId);
    return std::string(managerPath) + query;
}

std::u16string GetProtocolName(std::uint32_t id)
{
    // Keeps the index inside kNames; the lower bound relies on PROTOCOL_ID_UNKNOWN directly
    // preceding PROTOCOL_ID_SIGNIN.
    if (id <= PROTOCOL_ID_UNKNOWN || id > PROTOCOL_ID_QUERYFILESIGNATURE)
        return {};
    return kNames[id - PROTOCOL_ID_SIGNIN];
}

// Returns PROTOCOL_ID_UNKNOWN for names not in the table, which includes DeleteFile even though
// GetProtocolName can produce it.
std::uint32_t GetProtocolID(std::u16string_view name)
{
    for (const auto& [text, id] : kIdsByName)
        if (EqualsIgnoringCase(name, text))
            return id;
    return PROTOCOL_ID_UNKNOWN;
}

std::uint32_t ReplyIdOf(std::uint32_t requestId)
{
    if (requestId == PROTOCOL_ID_REQUESTFILEVERSION)
        return PROTOCOL_ID_REQUESTFILEVERSIONS;
    if (requestId == PROTOCOL_ID_REQUESTONEPAGEFILELIST)
        return PROTOCOL_ID_REQUESTFILELIST;
    return requestId;
}
