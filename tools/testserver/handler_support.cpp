/*
 * Builds pieces of protocol replies from a request, the backup store or plain numbers: a
 * result-only reply, a Base64 profile, a page's bounds, an integer parameter. The functions are
 * independent of one another and keep no state between calls.
 */
#include "tools/testserver/payload_cipher.h"
#include "tools/testserver/protocol_handlers.h"
#include "tools/testserver/protocol_names.h"
#include "tools/testserver/reply_builder.h"

#include <cstdlib>

namespace testserver
{

std::string ResultOnlyReply(const ProtocolRequest& request, int code)
{
    const int id = request.protocolId;
    ReplyBuilder reply(request.protocolName);
    reply.Add(ResultElementOf(id), code);
    // For 201, a code outside this list is sent twice, as the result element and as error-code: 7
    // adds both, 9 only the result.
    if (id == 201) {
        switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 9:
        case 12:
        case 911:
            break;
        default:
            reply.Add("error-code", code);
        }
    }
    return reply.Finish();
}

std::string ProfileOf(BackupStore& store, std::string_view email)
{
    const AccountConfig* account = store.FindAccount(email);
    // An unknown account gives an empty string, not an encoded empty profile.
    if (account == nullptr)
        return {};
    const std::string document = "<profile><total-space>" + std::to_string(account->quota) +
                                 "</total-space><used-space>" +
                                 std::to_string(store.UsedSpace(email)) + "</used-space><level>" +
                                 std::to_string(account->level) + "</level></profile>";
    return Base64Encode(document);
}

PageRange PageOf(size_t count, int page, int rows)
{
    PageRange range;
    // The client counts pages from 0; the reply names the page it was asked for.
    range.page = page < 0 ? 0 : page;
    if (rows <= 0) {
        range.end = count;
        return range;
    }
    // Widened before multiplying, since two large ints would overflow.
    const uint64_t begin = uint64_t(range.page) * uint64_t(rows);
    // With count 25 and rows 10, page 2 gives 20 to 25; page 3 starts past the end and becomes the
    // empty range 25 to 25.
    range.begin = begin >= count ? count : static_cast<size_t>(begin);
    range.end = std::min(count, range.begin + static_cast<size_t>(rows));
    return range;
}

int64_t ParamInt(const ProtocolRequest& request, std::string_view name)
{
    // Parsing stops at the first non-digit, so "12a" gives 12; text with no leading number gives
    // 0.
    return std::strtoll(request.Get(name).c_str(), nullptr, 10);
}

} // namespace testserver
