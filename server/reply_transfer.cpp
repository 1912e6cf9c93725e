// Readers of the transfer-manager replies.
#include "server/protocol_access.h"

#include <algorithm>
#include <string_view>

#include "platform/utf16.h"
#include "server/protocol_values.h"
#include "server/reply_cursor.h"
#include "server/reply_fields.h"

namespace
{

// For required fields: Absent and Malformed both count as failure.
bool Found(FieldRead r)
{
    return r == FieldRead::Found;
}

// The "used-space" of a profile document goes to the account's used space. False when the
// profile is not XML; a profile without a well-formed "used-space" changes nothing.
bool UpdateUsedSpace(const std::u16string& profile, ProtocolEnvironment* env)
{
    // ReadProfile also gives an empty text for bad Base64, so such a profile does not fail the
    // reply.
    if (profile.empty())
        return true;
    XmlCursor doc;
    if (!doc.Load(profile) || !doc.FindElem("") || !doc.IntoElem())
        return false;
    if (!doc.FindElem("used-space"))
        return true;
    const std::u16string usedSpace = doc.GetData();
    // The number is parsed only as a check; the environment gets the text as it was sent.
    if (ParseReplyU64(usedSpace) && env != nullptr)
        env->StoreUsedSpace(usedSpace);
    return true;
}

// Returns 0 when a needed field is missing or malformed, the server's own code for the listed
// results, and 1 otherwise.
int HandleCreateUpload(XmlCursor& c, TransferReplyOutputs& out)
{
    std::int32_t action = 0;
    if (!c.IntoElem() || !Found(ReadInt(c, "action-result", action)))
        return 0;
    // These results return before the id and version are read, so out stays as the caller passed
    // it.
    if (action == 2 || action == 9 || action == 6 || action == 13 || action == 22)
        return action;
    if (!Found(ReadInt(c, "clientupload-id", out.value)) ||
        !Found(ReadText(c, "version-value", out.versionValue)))
        return 0;
    c.OutOfElem();
    return 1;
}

// The block's result goes to out.value and the return value tells how the reply was taken. The two
// can differ, so callers need both.
int HandleUploadBlock(XmlCursor& c, TransferReplyOutputs& out, ProtocolEnvironment* env)
{
    if (!c.IntoElem() || !Found(ReadInt(c, "blockresult", out.value)))
        return 0;
    if (out.value == 2) {
        // The last block was stored: check what the account has left.
        std::uint64_t remaining = 0;
        if (!Found(ReadU64(c, "remain-space", remaining)))
            return 0;
        const std::u16string totalText = env != nullptr ? env->ReadTotalSpace() : u"";
        // A null environment or an unreadable total gives 0, which skips the space check below.
        const std::uint64_t total = ParseReplyU64(totalText).value_or(0);
        if (total != 0) {
            // More space left than the total is taken as none left. With a total of 1000, 400 left
            // gives a size of 600, while 1200 left becomes 0 and gives a size of 1000.
            if (remaining > total)
                remaining = 0;
            out.size =
                static_cast<std::int64_t>(std::min<std::uint64_t>(total - remaining, INT64_MAX));
            if (remaining == 0) {
                // Nothing left turns result 2 into 3 and returns 0 before the version and profile
                // are read. The 3 in out.value sets this case apart from a reply that could not be
                // read.
                out.value = 3;
                return 0;
            }
        }
        if (!Found(ReadText(c, "version-value", out.versionValue)) ||
            !Found(ReadProfile(c, "profile", out.text)))
            return 0;
    }
    switch (out.value) {
    case 6:
        // The caller sees 12 in out.value, while the return value keeps the 6.
        out.value = 12;
        return 6;
    case 22:
        return 22;
    case 13:
        return 13;
    default:
        c.OutOfElem();
        return 1;
    }
}

int HandleBackingUpDone(XmlCursor& c, ProtocolEnvironment* env)
{
    std::int32_t action = 0;
    if (!c.IntoElem() || !Found(ReadInt(c, "action-result", action)))
        return 0;
    if (action == 9)
        return 9;
    if (action != 1)
        return 0;
    // The profile stays local: its one effect is the used space passed to the environment.
    std::u16string profile;
    if (!Found(ReadProfile(c, "profile", profile)) || !UpdateUsedSpace(profile, env))
        return 0;
    c.OutOfElem();
    return 1;
}

int HandleUploadCancel(XmlCursor& c, TransferReplyOutputs& out, ProtocolEnvironment* env)
{
    if (!c.IntoElem() || !Found(ReadInt(c, "action-result", out.value)))
        return 0;
    // Fails like an unreadable reply, but out.value already holds 23, so the caller can tell them
    // apart.
    if (out.value == 23)
        return 0;
    // Counts as done without a profile, so the used space is not updated. Other results must carry
    // one.
    if (out.value == 9)
        return 1;
    std::u16string profile;
    if (!Found(ReadProfile(c, "profile", profile)) || !UpdateUsedSpace(profile, env))
        return 0;
    c.OutOfElem();
    return 1;
}

int HandleQueryFilePhysicalSize(XmlCursor& c, TransferReplyOutputs& out)
{
    // The action is not handed out: a result other than 1 looks to the caller just like a missing
    // size.
    std::int32_t action = 0;
    if (!c.IntoElem() || !Found(ReadInt(c, "action-result", action)) || action != 1 ||
        !Found(ReadInt(c, "assetsize", out.value)))
        return 0;
    c.OutOfElem();
    return 1;
}

int HandleRequestUploadOverStatus(XmlCursor& c, TransferReplyOutputs& out)
{
    // The action must be present and numeric, but its value is not checked.
    std::int32_t action = 0;
    std::int32_t moveResult = 0;
    if (!c.IntoElem() || !Found(ReadInt(c, "action-result", action)) ||
        !Found(ReadInt(c, "status", out.value)) || !Found(ReadInt(c, "move-result", moveResult)))
        return 0;
    out.size = moveResult;
    // Read last, so a reply without it returns 0 with out.value and out.size already overwritten.
    if (!Found(ReadInt(c, "progress", out.progress)))
        return 0;
    c.OutOfElem();
    return 1;
}

// payload: the block's Base64 as the cursor's document holds it; empty without one, so no
// earlier block is taken for this one.
int HandleDownloadBlock(XmlCursor& c, std::int32_t& value, std::string_view& payload)
{
    payload = {};
    if (!c.IntoElem() || !Found(ReadInt(c, "blockresult", value)))
        return 0;
    // Result 1 without a block payload is no failure; the payload just stays empty.
    if (value == 1 && c.FindElem("blockpayload"))
        payload = c.GetDataUtf8();
    if (value == 9 || value == 6)
        return value;
    c.OutOfElem();
    return 1;
}

// Shared by both download decoders so that they report alike: 0, 6 and 9 pass through, and the
// handler's 1 becomes OTM_RESULT_READ.
int DownloadBlockResult(int r)
{
    return (r == 0 || r == 9 || r == 6) ? r : OTM_RESULT_READ;
}

} // namespace

int COnlineStorageAccessProtocol::DecodePayload_OTM(std::u16string_view reply,
                                                    std::uint32_t requestId,
                                                    TransferReplyOutputs& outputs) const
{
    // The range test relies on the numeric order of the transfer ids; the delete id is refused
    // separately. A new id outside the range needs this test changed as well as a case below.
    if (requestId < PROTOCOL_ID_CREATEUPLOAD || requestId > PROTOCOL_ID_DOWNLOADUPDATEFILE ||
        requestId == PROTOCOL_ID_DELETEFILE)
        return OTM_RESULT_UNREADABLE;
    XmlCursor c;
    if (!OpenReply(c, reply, requestId))
        return OTM_RESULT_UNREADABLE;

    int r = 0;
    switch (requestId) {
    case PROTOCOL_ID_CREATEUPLOAD:
        r = HandleCreateUpload(c, outputs);
        return (r == 0 || r == 2 || r == 6 || r == 9 || r == 13 || r == 22) ? r : OTM_RESULT_READ;
    case PROTOCOL_ID_UPLOADBLOCK:
        r = HandleUploadBlock(c, outputs, m_environment);
        // The handler's 22 is not passed on here: it becomes OTM_RESULT_READ and shows only in
        // outputs.value.
        return (r == 0 || r == 6 || r == 13) ? r : OTM_RESULT_READ;
    case PROTOCOL_ID_BACKINGUPDONE:
        r = HandleBackingUpDone(c, m_environment);
        return (r == 0 || r == 9) ? r : OTM_RESULT_READ;
    case PROTOCOL_ID_QUERYFILEPHYSICALSIZE:
        return HandleQueryFilePhysicalSize(c, outputs) != 0 ? OTM_RESULT_READ
                                                            : OTM_RESULT_UNREADABLE;
    case PROTOCOL_ID_BACKINGCANCEL:
        return HandleUploadCancel(c, outputs, m_environment) != 0 ? OTM_RESULT_READ
                                                                  : OTM_RESULT_UNREADABLE;
    case PROTOCOL_ID_REQUESTUPLOADOVERSTATUS:
        return HandleRequestUploadOverStatus(c, outputs) != 0 ? OTM_RESULT_READ
                                                              : OTM_RESULT_UNREADABLE;
    case PROTOCOL_ID_DOWNLOADBLOCK:
    case PROTOCOL_ID_DOWNLOADUPDATEFILE: {
        std::string_view payload;
        r = HandleDownloadBlock(c, outputs.value, payload);
        // The payload is a view into the local cursor's document, so it is copied out before the
        // cursor goes. Result 1 without a payload clears the text, so an old block is not taken
        // for this one; with other results the old text stays.
        if (!payload.empty())
            outputs.text = velmo::platform::ToUtf16(payload);
        else if (outputs.value == 1)
            outputs.text.clear();
        return DownloadBlockResult(r);
    }
    default:
        return OTM_RESULT_UNREADABLE;
    }
}

// Decodes a download reply without the UTF-16 copy of the block that DecodePayload_OTM makes. The
// payload points into the document held by the caller's cursor, which was parsed in the reply's
// own bytes, so the cursor and the buffer must both outlive its use and stay unchanged.
int COnlineStorageAccessProtocol::DecodeDownloadBlockReply(std::span<char> utf8Reply,
                                                           std::uint32_t requestId,
                                                           XmlCursor& cursor,
                                                           std::int32_t& blockResult,
                                                           std::string_view& payload) const
{
    // Cleared before the early returns; blockResult keeps its old value on those, so check the
    // return value first.
    payload = {};
    if (requestId != PROTOCOL_ID_DOWNLOADBLOCK && requestId != PROTOCOL_ID_DOWNLOADUPDATEFILE)
        return OTM_RESULT_UNREADABLE;
    if (!OpenReply(cursor, utf8Reply, requestId))
        return OTM_RESULT_UNREADABLE;
    return DownloadBlockResult(HandleDownloadBlock(cursor, blockResult, payload));
}
