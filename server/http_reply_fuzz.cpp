// Reads arbitrary bytes as a reply: header, then the body the header announces.

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/http_transport.h"
#include "server/socket_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What fits the loopback buffers, so the peer can write it all before the read starts.
    if (size > 256 * 1024)
        return 0;
    ConnectedPair pair;
    if (pair.peer < 0)
        return 0;
    WriteAll(pair.peer, std::string(reinterpret_cast<const char*>(data), size));
    ::shutdown(pair.peer, SHUT_WR);
    std::u16string cookie;
    const ReplyLimit limit(1000);
    int32_t header = CNetTransport::Util_ReadAndParseHTTPResponseHeader(cookie, nullptr,
                                                                        pair.socket, limit, u"");
    if (header > 0)
        CNetTransport::Util_GetReplyContent(nullptr, pair.socket, static_cast<size_t>(header),
                                            limit);
    else if (header == HTTP_REPLY_CHUNKED)
        CNetTransport::Util_GetReplyContentInChunkedMode(nullptr, pair.socket, limit);
    return 0;
}
