// Readers of the login-manager and network-manager replies.
#include "server/protocol_access.h"

#include <memory>
#include <optional>

#include "server/protocol_values.h"
#include "server/reply_fields.h"

namespace
{

// For required elements: absent and malformed both fail the reply.
bool Found(FieldRead r)
{
    return r == FieldRead::Found;
}

// An optional element: absent is fine, a value that does not convert is not.
bool Optional(FieldRead r)
{
    return r != FieldRead::Malformed;
}

// Finds the required list element and enters it.
bool EnterList(XmlCursor& c, const char* name)
{
    // The cursor stays inside the list. The handlers read nothing behind it, so none of them steps
    // out again.
    return c.FindElem(name) && c.IntoElem();
}

// Calls read for every item element of this name at the current level, entering and leaving
// each one. Stops with false when read does, or after limit items.
template <typename Read>
bool ForEachItem(XmlCursor& c, const char* name, Read read, std::int64_t limit = INT64_MAX)
{
    std::int64_t count = 0;
    // The limit is tested before the search, so a limit of 0 or less reads no item. A list that
    // ends before the limit still succeeds.
    while (count < limit && c.FindElem(name)) {
        if (!c.IntoElem())
            return false;
        const bool ok = read();
        // Runs even after a failed read. Stepping out makes the item current again, so the next
        // FindElem looks among its following siblings and not among its children.
        c.OutOfElem();
        if (!ok)
            return false;
        ++count;
    }
    return true;
}

// The children of one "file" of a file list, in their order; folderId null for the signature
// reply, whose files carry none.
bool ReadFileItem(XmlCursor& c, CFileItem& item, bool withFolderId)
{
    std::u16string path;
    FieldRead pathRead = FieldRead::Absent;
    // The cursor searches forward only, so these reads have to follow the order of the elements in
    // the reply. The first malformed value ends the chain, and the fields after it are not read.
    const bool ok = Optional(ReadText(c, "version-value", item.m_strVersionValue)) &&
                    Optional(pathRead = ReadText(c, "filefullpath", path)) &&
                    Optional(ReadTime(c, "lastmodifytime", item.m_lastModifyTime)) &&
                    Optional(ReadU64(c, "backupfilesize", item.m_backupFileSize)) &&
                    Optional(ReadU64(c, "assetsize", item.m_assetSize)) &&
                    Optional(ReadText(c, "signature", item.m_strSignature)) &&
                    Optional(ReadText(c, "zip-passwd", item.m_strZipPassword)) &&
                    (!withFolderId || Optional(ReadText(c, "folder-id", item.m_strFolderId)));
    // Util_SlashToBackslash turns an empty path into "\", so without this test a file that carries
    // no path element would get "\" as its path.
    if (pathRead == FieldRead::Found)
        item.m_strFileFullPath = Util_SlashToBackslash(path);
    return ok;
}

// ---- login manager ----

bool HandleLogin(XmlCursor& c, LoginReplyOutputs& out, ProtocolEnvironment* env)
{
    // Relies on OpenReply having left an element current, or IntoElem fails. Values go into out as
    // they are read, so a false result can leave it partly filled. True means that the reply was
    // understood, not that the login succeeded: refusals return true as well, with errorCode set.
    if (!c.IntoElem() || !Found(ReadInt(c, "action-result", out.actionResult)))
        return false;
    switch (out.actionResult) {
    // Both results carry the session data. 5 ends after session-secret; 1 must also have the zip
    // password, the bandwidth, the machine flag and the profile. Neither touches errorCode, which
    // keeps the value the caller passed in.
    case 1:
    case 5: {
        std::u16string url;
        if (!Found(ReadInt(c, "Velmo-version", out.versionNumber)) ||
            !Found(ReadText(c, "download-url", url)))
            return false;
        // One element supplies both addresses.
        out.downloadUrl = url;
        out.updateUrl = url;
        if (!Found(ReadInt(c, "download-size", out.downloadSize)) ||
            !Found(ReadText(c, "machine-guid", out.machineGuid)) ||
            !Found(ReadText(c, "uid", out.userId)) ||
            !Found(ReadInt(c, "session-id", out.sessionId)) ||
            !Found(ReadText(c, "session-secret", out.sessionSecret)))
            return false;
        if (out.actionResult == 5)
            break;
        if (!Found(ReadText(c, "zip-passwd", out.zipPassword)) ||
            !Found(ReadInt(c, "bandwidth", out.bandwidth)))
            return false;
        out.isNewMachine = 0;
        if (!Found(ReadInt(c, "isNewMachine", out.isNewMachine)) ||
            !Found(ReadProfile(c, "profile", out.profile)))
            return false;
        break;
    }
    // From here to 911 the result alone decides the error code and nothing more is read from the
    // reply: 3 becomes 8, for example, and 911 becomes 14.
    case 2:
        out.errorCode = 5;
        break;
    case 3:
        out.errorCode = 8;
        break;
    case 4:
        out.errorCode = 9;
        break;
    case 6:
        out.errorCode = 12;
        break;
    case 9:
        out.errorCode = 15;
        break;
    case 12:
        out.errorCode = 13;
        break;
    case 911:
        out.errorCode = 14;
        break;
    default: {
        // Other results need an error-code element. 201 ends in the same code as action result 2,
        // 202 in 7 together with a description, and the rest in 6.
        std::int32_t errorCode = 0;
        if (!Found(ReadInt(c, "error-code", errorCode)))
            return false;
        if (errorCode == 201) {
            out.errorCode = 5;
        } else if (errorCode == 202) {
            out.errorCode = 7;
            // Only an absent description is replaced by the default; without an environment the
            // replacement is empty.
            if (ReadText(c, "error-description", out.errorDescription) == FieldRead::Absent)
                out.errorDescription =
                    env != nullptr ? env->DefaultErrorDescription() : std::u16string();
        } else {
            out.errorCode = 6;
        }
        break;
    }
    }
    c.OutOfElem();
    return true;
}

bool HandleLogout(XmlCursor& c, LoginReplyOutputs& out)
{
    // Any readable action-result succeeds; judging the number is left to the caller.
    return c.IntoElem() && Found(ReadInt(c, "action-result", out.actionResult));
}

bool HandleGetProfile(XmlCursor& c, LoginReplyOutputs& out)
{
    if (!c.IntoElem() || !Found(ReadInt(c, "action-result", out.actionResult)))
        return false;
    // A profile is required only with result 1. With another result the call succeeds and
    // out.profile is not touched.
    if (out.actionResult == 1)
        return Found(ReadProfile(c, "profile", out.profile));
    return true;
}

// ---- network manager ----

// "action-result" into the result code, then the cases every list reply shares: 2 ends the
// reply with special kind 1, 9 (where the reply knows it) with special kind 3, anything but 1
// fails. No value means: 1, go on with the list.
std::optional<bool> ReadActionHead(XmlCursor& c, CONAccessResults& r, bool knowsDeleted)
{
    // The code is stored before it is judged, so a refused value stays visible in m_resultCode.
    // Given 9, a reply that knows it yields special kind 3 and true; one that does not yields
    // false and leaves m_specialKind alone.
    if (!c.IntoElem() || !Found(ReadInt(c, "action-result", r.m_resultCode)))
        return false;
    if (r.m_resultCode == 2 || (knowsDeleted && r.m_resultCode == 9)) {
        r.m_specialKind = r.m_resultCode == 2 ? 1 : 3;
        return true;
    }
    if (r.m_resultCode != 1)
        return false;
    return std::nullopt;
}

bool HandleRenameBUS(XmlCursor& c, CONAccessResults& r)
{
    // Serves the CREATEBUS reply too. The number lands in m_specialKind, not in m_resultCode, and
    // no value is refused.
    return c.IntoElem() && Found(ReadInt(c, "action-result", r.m_specialKind));
}

bool HandleRequestBUSTimeStamp(XmlCursor& c, CONAccessResults& r)
{
    // The condition tests whether there is a value, not what it is: a contained false is returned
    // at once as well, and only an empty optional goes on to the list. The other list handlers
    // start the same way.
    if (const auto done = ReadActionHead(c, r, false))
        return *done;
    if (!Found(ReadInt(c, "sum-versions", r.m_total)) ||
        !Found(ReadInt(c, "page-number", r.m_pageNumber)) || !EnterList(c, "timestamp-list"))
        return false;
    std::int32_t count = 0;
    // The timestamp is the element's own text, so the loop reads it without entering the element.
    // Elements are counted even when there is no array to fill, and the count stops at INT32_MAX
    // instead of overflowing.
    while (c.FindElem("backupset-timestamp")) {
        if (r.m_pBackupSetTimestamps != nullptr)
            r.m_pBackupSetTimestamps->push_back(c.GetData());
        if (count < INT32_MAX)
            ++count;
    }
    // The number of elements seen here, while m_total is what the reply states in sum-versions.
    r.m_secondCount = count;
    return true;
}

bool HandleRequestFileVersions(XmlCursor& c, CONAccessResults& r, const std::u16string& path)
{
    if (const auto done = ReadActionHead(c, r, false))
        return *done;
    // The password stands once, ahead of the list, and is copied into each version below. It has
    // to be read before EnterList moves the cursor down into the list.
    std::u16string zipPassword;
    if (!Found(ReadInt(c, "sum-versions", r.m_total)) ||
        !Found(ReadInt(c, "page-number", r.m_pageNumber)) ||
        !Found(ReadText(c, "zip-passwd", zipPassword)) || !EnterList(c, "version-list"))
        return false;
    // Items are appended as they are read: if the third version is malformed, the first two stay
    // in the array although the result is false.
    return ForEachItem(c, "version", [&] {
        auto item = std::make_unique<CVersionItem>();
        if (!Optional(ReadText(c, "version-value", item->m_strVersionValue)) ||
            !Optional(ReadTime(c, "lastmodifytime", item->m_lastModifyTime)) ||
            !Optional(ReadTime(c, "backuptime", item->m_backupTime)) ||
            !Optional(ReadLow32(c, "backupfilesize", item->m_backupFileSize)) ||
            !Optional(ReadLow32(c, "assetsize", item->m_assetSize)) ||
            !Optional(ReadText(c, "signature", item->m_strSignature)))
            return false;
        item->m_strZipPassword = zipPassword;
        // The path comes from the request, since none is read from the version elements.
        item->m_strFilePath = path;
        // The array takes over ownership. Without an array the item is still read and checked,
        // then freed with its unique_ptr.
        if (r.m_pVersionArray != nullptr)
            r.m_pVersionArray->push_back(std::move(item));
        return true;
    });
}

bool HandleRequestMachineList(XmlCursor& c, CONAccessResults& r)
{
    if (const auto done = ReadActionHead(c, r, true))
        return *done;
    if (!Found(ReadInt(c, "list-items", r.m_total)) || !EnterList(c, "machine-list"))
        return false;
    return ForEachItem(c, "machine", [&] {
        auto item = std::make_unique<CMachineItem>();
        // The results of these reads are ignored, so a machine that lacks one of the elements is
        // still listed and does not fail the reply.
        ReadText(c, "machine-guid", item->m_strMachineGuid);
        ReadText(c, "backupsetguid", item->m_strBackupSetGuid);
        ReadText(c, "machine-name", item->m_strMachineName);
        if (r.m_pMachineArray != nullptr)
            r.m_pMachineArray->push_back(std::move(item));
        return true;
    });
}

bool HandleRequestTimestampList(XmlCursor& c, CONAccessResults& r)
{
    if (const auto done = ReadActionHead(c, r, true))
        return *done;
    if (!Found(ReadInt(c, "list-items", r.m_total)) || !EnterList(c, "timestamp-list"))
        return false;
    return ForEachItem(c, "timestamp", [&] {
        auto item = std::make_unique<CTimeStampItem>();
        // Read into locals first, so the item's own initial values survive when an element is
        // absent.
        std::int32_t number = 0;
        std::uint64_t status = 0;
        FieldRead numberRead = FieldRead::Absent;
        FieldRead statusRead = FieldRead::Absent;
        if (!Optional(ReadTime(c, "backuptime", item->m_backupTime)) ||
            !Optional(numberRead = ReadInt(c, "backup-number", number)) ||
            !Optional(ReadU64(c, "backup-size", item->m_backupSize)) ||
            !Optional(statusRead = ReadU64(c, "status", status)))
            return false;
        // The conversion is modulo 2^32: a backup-number of -1 is stored as 4294967295.
        if (numberRead == FieldRead::Found)
            item->m_backupNumber = static_cast<std::uint32_t>(number);
        // Only a status of exactly 1 is taken over; 0, 2 or an absent element leave m_status as it
        // was constructed.
        if (statusRead == FieldRead::Found && status == 1)
            item->m_status = 1;
        if (r.m_pTimeStampArray != nullptr)
            r.m_pTimeStampArray->push_back(std::move(item));
        return true;
    });
}

bool HandleRequestFolderList(XmlCursor& c, CONAccessResults& r)
{
    if (const auto done = ReadActionHead(c, r, false))
        return *done;
    if (!Found(ReadInt(c, "list-items", r.m_total)) || !EnterList(c, "folder-list"))
        return false;
    return ForEachItem(c, "folder", [&] {
        CFolderItem item;
        // As with machines, a missing child does not fail the reply.
        ReadText(c, "id", item.m_strFolderId);
        ReadText(c, "path", item.m_strFolderPath);
        if (r.m_pFolderArray != nullptr)
            r.m_pFolderArray->push_back(item);
        return true;
    });
}

bool HandleUploadFolderList(XmlCursor& c, CONAccessResults& r)
{
    // There is no list to read, so ReadActionHead is not used: results other than 1 succeed too,
    // with the number in m_resultCode for the caller to judge.
    return c.IntoElem() && Found(ReadInt(c, "action-result", r.m_resultCode));
}

bool HandleUploadUnchangedList(XmlCursor& c, CONAccessResults& r)
{
    // This reply is judged by blockresult: 0 fails and any other number succeeds.
    return c.IntoElem() && Found(ReadInt(c, "blockresult", r.m_resultCode)) && r.m_resultCode != 0;
}

bool HandleRequestOnePageFileList(XmlCursor& c, CONAccessResults& r)
{
    if (const auto done = ReadActionHead(c, r, true))
        return *done;
    // m_secondCount is the row count the reply states. It is not compared with the number of file
    // elements read below, so callers that need the real count take it from the array.
    if (!Found(ReadInt(c, "total-files", r.m_total)) ||
        !Found(ReadInt(c, "page-number", r.m_pageNumber)) ||
        !Found(ReadInt(c, "page-rowcount", r.m_secondCount)) || !EnterList(c, "file-list"))
        return false;
    return ForEachItem(c, "file", [&] {
        auto item = std::make_unique<CFileItem>();
        if (!ReadFileItem(c, *item, true))
            return false;
        if (r.m_pFileArray != nullptr)
            r.m_pFileArray->push_back(std::move(item));
        return true;
    });
}

bool HandleFileSignature(XmlCursor& c, CONAccessResults& r)
{
    if (const auto done = ReadActionHead(c, r, false))
        return *done;
    // total-files also caps the loop below: with a value of 2 and three file elements, the third
    // is neither read nor checked. With 0 the call succeeds without an item, and fewer files than
    // stated are accepted.
    if (!Found(ReadInt(c, "total-files", r.m_total)) || !EnterList(c, "file-list"))
        return false;
    return ForEachItem(
        c, "file",
        [&] {
            auto item = std::make_unique<CFileItem>();
            if (!ReadFileItem(c, *item, false))
                return false;
            if (r.m_pFileArray != nullptr)
                r.m_pFileArray->push_back(std::move(item));
            return true;
        },
        r.m_total);
}

} // namespace

bool COnlineStorageAccessProtocol::DecodePayload_OLM(std::u16string_view reply,
                                                     std::uint32_t requestId,
                                                     LoginReplyOutputs& outputs) const
{
    // Admits 201 to 203 only, so the default case below stands for PROTOCOL_ID_GETPROFILE alone.
    if (requestId < PROTOCOL_ID_SIGNIN || requestId > PROTOCOL_ID_GETPROFILE)
        return false;
    XmlCursor c;
    if (!OpenReply(c, reply, requestId))
        return false;
    switch (requestId) {
    case PROTOCOL_ID_SIGNIN:
        return HandleLogin(c, outputs, m_environment);
    case PROTOCOL_ID_SIGNOUT:
        return HandleLogout(c, outputs);
    default:
        return HandleGetProfile(c, outputs);
    }
}

int COnlineStorageAccessProtocol::DecodePayload_ONM(std::u16string_view reply,
                                                    std::uint32_t requestId,
                                                    const CONMRequest& request,
                                                    CONAccessResults& results) const
{
    // Admits 213 to 225; an id outside that range returns before results is touched.
    if (requestId < PROTOCOL_ID_CREATEBUS || requestId > PROTOCOL_ID_QUERYFILESIGNATURE)
        return 0;
    // Two requests share their reply name with another id, so the reply is opened and dispatched
    // by the reply's id: 216 is handled as 223 and 224 as 222. That is why neither has a case of
    // its own below.
    const std::uint32_t replyId = ReplyIdOf(requestId);
    XmlCursor c;
    if (!OpenReply(c, reply, replyId))
        return 0;
    bool ok = false;
    switch (replyId) {
    // Only an action-result is read from either reply, so one handler serves both.
    case PROTOCOL_ID_CREATEBUS:
    case PROTOCOL_ID_RENAMEBUS:
        ok = HandleRenameBUS(c, results);
        break;
    case PROTOCOL_ID_REQUESTBUSTIMESTAMP:
        ok = HandleRequestBUSTimeStamp(c, results);
        break;
    case PROTOCOL_ID_REQUESTFOLDERLIST:
        ok = HandleRequestFolderList(c, results);
        break;
    case PROTOCOL_ID_UPLOADFOLDERLIST:
        ok = HandleUploadFolderList(c, results);
        break;
    case PROTOCOL_ID_UPLOADUNCHANGEDLIST:
        ok = HandleUploadUnchangedList(c, results);
        break;
    case PROTOCOL_ID_REQUESTMACHINELIST:
        ok = HandleRequestMachineList(c, results);
        break;
    case PROTOCOL_ID_REQUESTTIMESTAMP:
        ok = HandleRequestTimestampList(c, results);
        break;
    case PROTOCOL_ID_REQUESTFILELIST:
        ok = HandleRequestOnePageFileList(c, results);
        break;
    case PROTOCOL_ID_REQUESTFILEVERSIONS:
        // The one handler that needs the request: its file path is written into each version item.
        ok = HandleRequestFileVersions(c, results, request.m_strFilePath);
        break;
    case PROTOCOL_ID_QUERYFILESIGNATURE:
        ok = HandleFileSignature(c, results);
        break;
    default:
        ok = false;
        break;
    }
    // 0 covers an id out of range, a reply that did not open and a handler that refused it. In the
    // last case results may already hold codes, totals or items, so callers check the return value
    // before using them.
    return ok ? 1 : 0;
}
