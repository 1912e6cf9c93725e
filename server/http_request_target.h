#pragma once

#include <cstdint>
#include <string>

// Where one request of the service's own HTTP client goes. The host may carry a port
// ("host:port", as the server name in the registry may); without one the port field applies.
struct CHTTPRequestTarget {
    static constexpr int32_t kDefaultPort = 80;

    CHTTPRequestTarget() = default;
    CHTTPRequestTarget(std::u16string hostText, std::u16string pathText,
                       std::u16string sessionSecretText)
        : host(std::move(hostText)), path(std::move(pathText)),
          sessionSecret(std::move(sessionSecretText))
    {
    }

    std::u16string host;
    int32_t port = kDefaultPort;
    std::u16string path;          // endpoint path with its query
    std::u16string sessionSecret; // its first 16 characters are the payload key
};

// Result of one exchange.
enum : int32_t {
    NET_SUCCESS = 0,
    NET_ERROR_UNKNOWN = 1,         // empty request, body transform failed, empty header
    NET_ERROR_CONNECT_FAILURE = 2, // the connection could not be opened
    NET_ERROR_POST_FAILURE = 3,    // sending the header or the body failed
    NET_ERROR_REPLY_FAILURE = 4,   // no usable reply
    NET_ERROR_SERVER_ERROR = 5,    // named by callers; never returned by the transport
    NET_ERROR_SERVICE_STOP = 6,    // the upload job was stopped during the exchange
    NET_ERROR_REFUSED = 7,         // the server answered with an HTTP status that refuses the
                                   // request itself: a 4xx other than 408 and 429
    NET_ERROR_UNDECIPHERABLE = 8,  // a reply came whose body the session key does not decipher
};

// Whether an exchange's result means the server was not reached: no connection, the request
// or its reply cut off or timed out, no usable reply, a server error (5xx) or a server that
// asks to be asked later (408, 429), as a server that is away behind a proxy gives. Those are
// waited out. A definite answer is not: a refusing 4xx, or a reply the session key does not
// decipher (as under another session); nor is a stop, or a request that could not be made.
inline bool ServerUnreached(int32_t netResult)
{
    return netResult == NET_ERROR_CONNECT_FAILURE || netResult == NET_ERROR_POST_FAILURE ||
           netResult == NET_ERROR_REPLY_FAILURE || netResult == NET_ERROR_SERVER_ERROR;
}
