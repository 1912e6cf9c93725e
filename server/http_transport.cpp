#include "server/http_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "foundation/base64.h"
#include "foundation/sync.h"
#include "platform/utf16.h"
#include "server/payload_transform.h"
#include "server/proxy_settings.h"
#include "server/host_lookup.h"
#include "server/server_wait.h"
#include "server/socket_tcp.h"
#include "server/tcp_stall_limit.h"

namespace
{

constexpr const char16_t* kUserAgent = u"VelmoService/1.0";
constexpr size_t kMaxHostBytes = 255;
constexpr uint32_t kFirstRetryPauseMs = 100;
constexpr uint32_t kMaxRetryPauseMs = 2000;
constexpr uint32_t kStopCheckMs = 50;
// The look-up of a connect that has no time-out of its own: a stop still ends it.
constexpr uint32_t kUnboundedLookupMs = CTCPSocket::kDefaultWaitSeconds * 1000;

std::mutex g_pausedLock;
std::function<bool()> g_backupPaused;

int SendWaitSeconds(uint32_t timeOutMs)
{
    if (timeOutMs == 0)
        return CTCPSocket::kDefaultWait;
    return static_cast<int>((uint64_t{timeOutMs} + 999) / 1000);
}

// "host:port" -> host and port; text without a valid port stays whole with the given port.
void SplitHostPort(const std::u16string& text, int32_t defaultPort, std::u16string& host,
                   int32_t& port)
{
    host = text;
    port = defaultPort;
    size_t colon = text.rfind(u':');
    if (colon == std::u16string::npos || colon + 1 >= text.size() || text.size() - colon > 6)
        return;
    int32_t value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return;
        value = value * 10 + (text[i] - u'0');
    }
    if (value < 1 || value > 65535)
        return;
    host = text.substr(0, colon);
    port = value;
}

bool HasLineBreak(const std::u16string& text)
{
    return text.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string::npos;
}

// A new connection's options. A request ends in a short piece: without TCP_NODELAY, on a
// connection that carries several requests, that piece waits for the server's delayed ACK,
// about 40 ms per request. A path that goes silent fails the connection within seconds.
void Connected(CTCPSocket& socket)
{
    const int on = 1;
    ::setsockopt(socket.Handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    LimitTcpStall(socket.Handle());
}

// Whether the backup's pause allows a new connection: the one rule that forbids it.
bool MayConnect()
{
    return !IsBackupPaused();
}

// Makes the connection ready for a request: a new one when the exchange connects first;
// otherwise the kept one, unless something is already waiting on it (a late answer to an
// earlier request, or the server's end of file): then a new one where the pause allows it,
// else the stale connection is closed and the exchange ends as over a closed socket.
int32_t ReadyConnection(CEvent* stop, const CHTTPRequestTarget& target, CTCPSocket& socket,
                        uint32_t timeOutMs, bool connect)
{
    if (!connect && socket.IsConnected() && socket.HasPendingInput()) {
        if (!MayConnect()) {
            socket.Close();
            return NET_ERROR_POST_FAILURE;
        }
        connect = true;
    }
    if (connect && CNetTransport::HostConnectWithTimeOut(target, socket, stop, timeOutMs) != 0)
        return NET_ERROR_CONNECT_FAILURE;
    return NET_SUCCESS;
}

// Ends an exchange whose request went out (at least in part): a failure closes the
// connection, whose rest of a reply must never be read as the answer to another request.
int32_t EndExchange(CTCPSocket& socket, int32_t result)
{
    if (result != NET_SUCCESS)
        socket.Close();
    return result;
}

// Waits up to ms on the caller's stop event and the service stop; true when either is set.
bool WaitForStop(CEvent* stop, uint32_t ms)
{
    CStopEvent* service = ServicePauseStop();
    if (stop == nullptr && service == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return false;
    }
    if (stop == nullptr)
        return service->SleepFor(ms);
    if (service == nullptr)
        return stop->WaitFor(ms);
    for (uint32_t waited = 0; waited < ms; waited += kStopCheckMs) {
        if (service->IsSet() || stop->WaitFor(std::min(kStopCheckMs, ms - waited)))
            return true;
    }
    return service->IsSet();
}

bool StopSet(CEvent* stop)
{
    const CStopEvent* service = ServicePauseStop();
    return (stop != nullptr && stop->IsSet()) || (service != nullptr && service->IsSet());
}

// Waits up to timeOutMs for a connect under way, in slices: a stop (the caller's or the
// service's) ends the wait at once, also where the server's host never answers. True when
// connected; a refused connect or a wait that failed ends it at once (the socket closed).
bool ConnectedWithin(CTCPSocket& socket, CEvent* stop, uint32_t timeOutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs);
    for (;;) {
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 end - std::chrono::steady_clock::now())
                                 .count();
        const int slice = static_cast<int>(std::clamp<int64_t>(left, 0, kStopCheckMs));
        if (socket.CheckConnectProgress(slice) == 1)
            return true;
        // A refused connect or a failed wait closed the socket.
        if (left <= 0 || socket.Handle() < 0 || StopSet(stop))
            return false;
    }
}

// Requests with a body up to this size go out in one write with their head.
constexpr size_t kOneWriteBodyLimit = 16 * 1024;

// Header and body, both sent with the plain send and its wait.
bool SendRequest(CTCPSocket& socket, std::string header, const std::string& body, int sendWait)
{
    if (body.size() <= kOneWriteBodyLimit) {
        header += body;
        return socket.CompleteSendWithTimeOut(header.data(), header.size(), sendWait, "");
    }
    return socket.CompleteSendWithTimeOut(header.data(), header.size(), sendWait, "") &&
           socket.CompleteSendWithTimeOut(body.data(), body.size(), sendWait, "");
}

// Steps shared by the two text exchanges once the request went out: read and decode.
int32_t ReadTextReply(std::u16string& reply, const CHTTPRequestTarget& target, CTCPSocket& socket,
                      int32_t header, int status, const ReplyLimit& limit)
{
    std::u16string body;
    if (header >= 1) {
        body = CNetTransport::Util_GetReplyText(socket, static_cast<size_t>(header), limit);
        if (body.size() < static_cast<size_t>(header))
            return NET_ERROR_REPLY_FAILURE; // cut short: not a reply
    } else if (header == HTTP_REPLY_CHUNKED) {
        body = CNetTransport::Util_GetReplyTextInChunkedMode(socket, limit);
    } else {
        return CNetTransport::Util_HeaderFailure(status);
    }
    if (body.empty())
        return NET_ERROR_REPLY_FAILURE;
    reply = std::move(body);
    // An undecodable reply leaves an empty text.
    if (Util_DecryptStringPayload(target.sessionSecret, reply) == 0)
        return NET_ERROR_UNDECIPHERABLE;
    return NET_SUCCESS;
}

// Steps 1 to 8 of the text exchanges: transform, header, connect, send.
int32_t SendTextRequest(CEvent* stop, const CHTTPRequestTarget& target, CTCPSocket& socket,
                        uint32_t timeOutMs, const std::u16string& request,
                        const std::u16string& cookie, bool connect)
{
    const int sendWait = SendWaitSeconds(timeOutMs);
    const std::string plain = velmo::platform::ToUtf8(request);
    if (plain.empty() || plain.size() >= CNetTransport::kRequestBufferSize)
        return NET_ERROR_UNKNOWN;
    std::optional<std::string> body = Util_EncryptStringPayload(target.sessionSecret, plain);
    if (!body || body->empty())
        return NET_ERROR_UNKNOWN;
    std::u16string host;
    int32_t port = 0;
    SplitHostPort(target.host, target.port, host, port);
    std::string header =
        CNetTransport::Util_BuildHTTPRequestHeader(port, body->size(), cookie, target.path, host);
    if (header.empty() || header.size() >= CNetTransport::kRequestBufferSize)
        return NET_ERROR_UNKNOWN;
    const int32_t ready = ReadyConnection(stop, target, socket, timeOutMs, connect);
    if (ready != NET_SUCCESS)
        return ready;
    if (!SendRequest(socket, std::move(header), *body, sendWait))
        return EndExchange(socket, NET_ERROR_POST_FAILURE);
    return NET_SUCCESS;
}

// Tells the service's server wait whether an exchange reached the server.
int32_t Noted(int32_t result)
{
    if (result == NET_SUCCESS || result == NET_ERROR_REFUSED || result == NET_ERROR_UNDECIPHERABLE)
        ServerWait::Shared().Answered();
    else if (ServerUnreached(result))
        ServerWait::Shared().Unreached();
    return result;
}

} // namespace

void SetBackupPausedSource(std::function<bool()> source)
{
    std::lock_guard<std::mutex> lock(g_pausedLock);
    g_backupPaused = std::move(source);
}

bool IsBackupPaused()
{
    std::function<bool()> source;
    {
        std::lock_guard<std::mutex> lock(g_pausedLock);
        source = g_backupPaused;
    }
    return source ? source() : false;
}

bool CNetTransport::Util_CookieBytes(const std::u16string& cookie, std::string& bytes)
{
    bytes.clear();
    bytes.reserve(cookie.size());
    for (char16_t c : cookie) {
        if (c < 0x20 || c == 0x7F || c > 0xFF)
            return false;
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(c)));
    }
    return true;
}

std::string CNetTransport::Util_BuildHTTPRequestHeader(int32_t port, size_t bodyLength,
                                                       const std::u16string& cookie,
                                                       const std::u16string& path,
                                                       const std::u16string& host)
{
    // Nothing from the registry, the options or the server may add lines of its own. A cookie
    // that cannot be sent as it came is left out: the request goes on without it.
    if (HasLineBreak(path) || HasLineBreak(host))
        return {};
    std::string cookieBytes;
    if (!Util_CookieBytes(cookie, cookieBytes))
        cookieBytes.clear();
    const std::u16string portText = velmo::platform::ToUtf16(std::to_string(port));
    const std::u16string lengthText = velmo::platform::ToUtf16(std::to_string(bodyLength));
    const CProxyInfo proxy = CurrentProxySettings();
    const bool viaProxy = proxy.enabled == 1;

    std::u16string header = u"POST ";
    if (viaProxy) {
        header += u"http://" + host;
        if (port != CHTTPRequestTarget::kDefaultPort)
            header += u":" + portText;
    }
    header += path + u" HTTP/1.1\r\n";
    header += u"Host: " + host + u":" + portText + u"\r\n";
    header += u"User-Agent: " + std::u16string(kUserAgent) + u"\r\n";
    header += u"Accept: application/xml, */*\r\n";
    header += u"Content-Type: application/octet-stream\r\n";
    if (viaProxy) {
        const std::string credentials =
            velmo::platform::ToUtf8(proxy.userName + u":" + proxy.password);
        if (credentials.size() > kMaxProxyCredentials || HasLineBreak(proxy.userName) ||
            HasLineBreak(proxy.password))
            return {};
        std::u16string encoded;
        Util_Base64EncodeToString(reinterpret_cast<const uint8_t*>(credentials.data()),
                                  credentials.size(), encoded);
        header += u"Proxy-Authorization: Basic " + encoded + u"\r\n";
    }
    header += u"Content-Length: " + lengthText + u"\r\n";
    std::string bytes = velmo::platform::ToUtf8(header);
    if (!cookieBytes.empty())
        bytes += "Cookie: " + cookieBytes + "\r\n";
    bytes += "\r\n";
    return bytes;
}

int CNetTransport::HostConnectWithTimeOut(const CHTTPRequestTarget& target, CTCPSocket& socket,
                                          CEvent* stop, uint32_t timeOutMs, int attempts)
{
    const CProxyInfo proxy = CurrentProxySettings();
    if (proxy.enabled == 1)
        return HostDirectConnectWithTimeOut(socket, stop, proxy.address, proxy.port, timeOutMs,
                                            attempts);
    return HostDirectConnectWithTimeOut(socket, stop, target.host, target.port, timeOutMs,
                                        attempts);
}

int CNetTransport::HostDirectConnectWithTimeOut(CTCPSocket& socket, CEvent* stop,
                                                const std::u16string& hostText, int32_t port,
                                                uint32_t timeOutMs, int attempts)
{
    std::u16string hostPart;
    int32_t portNumber = 0;
    SplitHostPort(hostText, port, hostPart, portNumber);
    const std::string host = velmo::platform::ToUtf8(hostPart);
    if (host.empty() || host.size() > kMaxHostBytes || portNumber < 1 || portNumber > 65535)
        return NET_ERROR_CONNECT_FAILURE;
    const auto portValue = static_cast<uint16_t>(portNumber);
    if (!socket.OpenSocket())
        return NET_ERROR_CONNECT_FAILURE;
    // The name is looked up anew by each attempt: one that did not resolve may now. A stop
    // ends the look-up's wait as it ends the connect's.
    const auto lookUp = [&](in_addr& address) {
        const uint32_t bound = timeOutMs != 0 ? timeOutMs : kUnboundedLookupMs;
        return HostLookup::IPv4(host, address, bound, [stop] { return StopSet(stop); }) ==
               HostLookup::Result::Found;
    };

    in_addr address{};
    if (timeOutMs == 0) {
        socket.SetNonBlocking(false);
        if (lookUp(address))
            socket.Connect(address, portValue);
        if (!socket.IsConnected())
            return NET_ERROR_CONNECT_FAILURE;
        Connected(socket);
        return 0;
    }

    socket.SetNonBlocking(true);
    uint32_t pause = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
        const int result = lookUp(address) ? socket.Connect(address, portValue) : -1;
        if (result == 1 || (result == 0 && ConnectedWithin(socket, stop, timeOutMs))) {
            socket.SetNonBlocking(false);
            Connected(socket);
            return 0;
        }
        // Unresolved, refused or still pending: retry after a growing pause, unless stopped.
        if (attempt >= attempts || WaitForStop(stop, pause)) {
            socket.SetNonBlocking(false);
            socket.Disconnect();
            return NET_ERROR_CONNECT_FAILURE;
        }
        pause = std::min(pause * 2, kMaxRetryPauseMs);
    }
}

int CNetTransport::CompleteSendThrottledWithTimeOut(size_t length, int sendWaitSeconds,
                                                    const std::u16string& filePath,
                                                    CTCPSocket& socket, const uint8_t* bytes,
                                                    TransferDirection direction)
{
    uint32_t piece = 0;
    uint32_t rate = 0;
    const std::string path = velmo::platform::ToUtf8(filePath);
    if (Util_GetUploadRate(piece, rate, direction) && rate != 0)
        return CProtocol::Util_SendDPIncrementalThrottled(length, socket, bytes, piece, rate, path);
    return socket.CompleteSendWithTimeOut(bytes, length, sendWaitSeconds, path);
}

int32_t CNetTransport::MakeHTTPRequestWithTimeOut(CEvent* stop, std::u16string& reply,
                                                  const CHTTPRequestTarget& target,
                                                  CTCPSocket& socket, uint32_t timeOutMs,
                                                  const std::u16string& request, int connectFlag)
{
    const bool connect = connectFlag == 0 || (connectFlag != kReuseConnection && MayConnect());
    int32_t sent = SendTextRequest(stop, target, socket, timeOutMs, request, u"", connect);
    if (sent != NET_SUCCESS)
        return Noted(sent);
    const ReplyLimit limit(timeOutMs, stop);
    int status = 0;
    int32_t header = Util_KeepCookie(socket, nullptr, limit, u"", &status);
    return Noted(EndExchange(socket, ReadTextReply(reply, target, socket, header, status, limit)));
}

int32_t CNetTransport::MakeHTTPRequestWithTimeOut(CEvent* stop, std::u16string& reply,
                                                  const CHTTPRequestTarget& target,
                                                  CTCPSocket& socket, uint32_t timeOutMs,
                                                  const std::u16string& request,
                                                  std::u16string& cookie)
{
    int32_t sent = SendTextRequest(stop, target, socket, timeOutMs, request, cookie, MayConnect());
    if (sent != NET_SUCCESS)
        return Noted(sent);
    const ReplyLimit limit(timeOutMs, stop);
    int status = 0;
    int32_t header =
        Util_ReadAndParseHTTPResponseHeader(cookie, nullptr, socket, limit, u"", &status);
    return Noted(EndExchange(socket, ReadTextReply(reply, target, socket, header, status, limit)));
}

namespace
{

// A transfer-manager request whose cipher text of bodyLength bytes appendBody writes behind the
// head, in request; NET_SUCCESS, NET_ERROR_SERVICE_STOP or NET_ERROR_UNKNOWN.
template <typename AppendBody>
int32_t MakeTransferRequest(std::string& request, const CHTTPRequestTarget& target,
                            size_t bodyLength, AppendBody appendBody, UploadExchangeAdmin* admin)
{
    using Transport = CNetTransport;
    auto stopped = [admin] { return admin != nullptr && admin->GetStopFlag(); };
    if (stopped())
        return NET_ERROR_SERVICE_STOP;
    const std::u16string cookie =
        (admin != nullptr && admin->HasCurrentJob()) ? admin->JobCookie() : std::u16string();

    std::u16string host;
    int32_t port = 0;
    SplitHostPort(target.host, target.port, host, port);
    if (stopped())
        return NET_ERROR_SERVICE_STOP;
    const std::string head =
        Transport::Util_BuildHTTPRequestHeader(port, bodyLength, cookie, target.path, host);
    if (stopped())
        return NET_ERROR_SERVICE_STOP;
    if (head.empty() || head.size() >= Transport::kRequestBufferSize)
        return NET_ERROR_UNKNOWN;
    // A transfer body (at most 102,400 bytes) goes out in one write with its head: the server
    // then wakes once per request instead of once for the head and again for the body. The
    // body is enciphered straight behind the head (or put there, enciphered beforehand), in a
    // buffer the thread keeps for its next request: no fresh pages for every block.
    request.assign(head);
    return appendBody(request) ? NET_SUCCESS : NET_ERROR_UNKNOWN;
}

std::string& ThreadRequestBuffer()
{
    thread_local std::string t_request;
    return t_request;
}

// Reads and deciphers the reply to the oldest request on the connection that is not answered
// yet; a failure closes the connection.
int32_t ReadTransferReplyOf(CEvent* stop, std::vector<uint8_t>& reply,
                            const CHTTPRequestTarget& target, CTCPSocket& socket,
                            uint32_t timeOutMs, const std::u16string& filePath,
                            UploadExchangeAdmin* admin, TransferDirection direction)
{
    using Transport = CNetTransport;
    auto stopped = [admin] { return admin != nullptr && admin->GetStopFlag(); };
    if (stopped())
        return EndExchange(socket, NET_ERROR_SERVICE_STOP);
    SocketPacer& pacer = DefaultSocketPacer();
    const ReplyLimit limit(timeOutMs, stop, admin);
    const int64_t t1 = pacer.NowMs();
    int status = 0;
    const int32_t replyHeader = Transport::Util_KeepCookie(socket, admin, limit, filePath, &status);
    if (stopped())
        return EndExchange(socket, NET_ERROR_SERVICE_STOP);
    const int64_t t2 = pacer.NowMs();
    // The reply is read and deciphered in the caller's buffer: a thread that keeps it for its
    // next request gives a block neither a fresh allocation nor a further copy.
    auto failed = [&reply, &socket](int32_t result) {
        reply.clear();
        return EndExchange(socket, result);
    };
    if (replyHeader >= 1) {
        Transport::Util_GetReplyContentInto(admin, socket, static_cast<size_t>(replyHeader), limit,
                                            reply);
        if (stopped())
            return failed(NET_ERROR_SERVICE_STOP);
        if (reply.size() < static_cast<size_t>(replyHeader))
            return failed(NET_ERROR_REPLY_FAILURE); // cut short: not a reply
    } else if (replyHeader == HTTP_REPLY_CHUNKED) {
        reply = Transport::Util_GetReplyContentInChunkedMode(admin, socket, limit);
    } else {
        return failed(Transport::Util_HeaderFailure(status));
    }
    if (stopped())
        return failed(NET_ERROR_SERVICE_STOP);
    if (reply.empty())
        return failed(NET_ERROR_REPLY_FAILURE);
    if (!Util_DecryptPayloadInPlace(target.sessionSecret, reply))
        return failed(NET_ERROR_UNDECIPHERABLE);
    if (stopped())
        return failed(NET_ERROR_SERVICE_STOP);
    if (direction == TransferDirection::Download)
        Transport::Util_ThrottleReceive(t2 - t1, reply.size(), direction, pacer, &socket);
    return NET_SUCCESS;
}

// A transfer-manager exchange whose cipher text of bodyLength bytes appendBody writes behind
// the head; whileWaiting, when given, runs between the request's send and its reply.
template <typename AppendBody>
int32_t TransferExchange(CEvent* stop, std::vector<uint8_t>& reply,
                         const CHTTPRequestTarget& target, CTCPSocket& socket, uint32_t timeOutMs,
                         size_t bodyLength, AppendBody appendBody, int connectFlagA,
                         int connectFlagB, const std::u16string& filePath,
                         UploadExchangeAdmin* admin, TransferDirection direction,
                         const std::function<void()>* whileWaiting)
{
    using Transport = CNetTransport;
    auto stopped = [admin] { return admin != nullptr && admin->GetStopFlag(); };
    const int sendWait = SendWaitSeconds(timeOutMs);
    std::string& header = ThreadRequestBuffer();
    const int32_t made = MakeTransferRequest(header, target, bodyLength, appendBody, admin);
    if (made != NET_SUCCESS)
        return made;

    const bool connect =
        (connectFlagA != 0 && MayConnect()) || (connectFlagA == 0 && connectFlagB == 1);
    const int32_t ready = ReadyConnection(stop, target, socket, timeOutMs, connect);
    if (ready != NET_SUCCESS)
        return ready;

    // From here on the request is on its way: a failure closes the connection.
    if (stopped())
        return NET_ERROR_SERVICE_STOP;
    if (!Transport::CompleteSendThrottledWithTimeOut(
            header.size(), sendWait, filePath, socket,
            reinterpret_cast<const uint8_t*>(header.data()), direction))
        return EndExchange(socket, NET_ERROR_POST_FAILURE);
    if (stopped())
        return EndExchange(socket, NET_ERROR_SERVICE_STOP);
    if (whileWaiting != nullptr && *whileWaiting) {
        (*whileWaiting)();
        if (stopped())
            return EndExchange(socket, NET_ERROR_SERVICE_STOP);
    }
    return ReadTransferReplyOf(stop, reply, target, socket, timeOutMs, filePath, admin, direction);
}

} // namespace

int32_t CNetTransport::MakeHTTPRequestWithTimeOut(
    CEvent* stop, std::vector<uint8_t>& reply, const CHTTPRequestTarget& target, CTCPSocket& socket,
    uint32_t timeOutMs, const uint8_t* request, size_t requestLength, int connectFlagA,
    int connectFlagB, const std::u16string& filePath, UploadExchangeAdmin* admin,
    TransferDirection direction)
{
    if (request == nullptr || requestLength == 0 || !Util_IsPayloadKeySecret(target.sessionSecret))
        return NET_ERROR_UNKNOWN;
    const std::optional<size_t> bodyLength = Util_EncryptedPayloadLength(requestLength);
    if (!bodyLength)
        return NET_ERROR_UNKNOWN;
    const std::span<const uint8_t> plain(request, requestLength);
    return Noted(TransferExchange(
        stop, reply, target, socket, timeOutMs, *bodyLength,
        [&](std::string& out) {
            return Util_AppendEncryptedPayload(target.sessionSecret, plain, out);
        },
        connectFlagA, connectFlagB, filePath, admin, direction, nullptr));
}

int32_t CNetTransport::MakeEncipheredRequestWithTimeOut(
    CEvent* stop, std::vector<uint8_t>& reply, const CHTTPRequestTarget& target, CTCPSocket& socket,
    uint32_t timeOutMs, std::span<const uint8_t> cipherBody, const std::u16string& filePath,
    UploadExchangeAdmin* admin, TransferDirection direction,
    const std::function<void()>& whileWaiting)
{
    if (cipherBody.empty() || cipherBody.size() > kMaxTransferBody ||
        cipherBody.size() % 8 != 0 || !Util_IsPayloadKeySecret(target.sessionSecret))
        return NET_ERROR_UNKNOWN;
    return Noted(TransferExchange(
        stop, reply, target, socket, timeOutMs, cipherBody.size(),
        [&](std::string& out) {
            out.append(reinterpret_cast<const char*>(cipherBody.data()), cipherBody.size());
            return true;
        },
        0, 0, filePath, admin, direction, &whileWaiting));
}

int32_t CNetTransport::SendEncipheredRequest(const CHTTPRequestTarget& target, CTCPSocket& socket,
                                             uint32_t timeOutMs,
                                             std::span<const uint8_t> cipherBody,
                                             const std::u16string& filePath,
                                             UploadExchangeAdmin* admin,
                                             TransferDirection direction)
{
    if (cipherBody.empty() || cipherBody.size() > kMaxTransferBody ||
        cipherBody.size() % 8 != 0 || !Util_IsPayloadKeySecret(target.sessionSecret))
        return NET_ERROR_UNKNOWN;
    std::string& request = ThreadRequestBuffer();
    const int32_t made = MakeTransferRequest(
        request, target, cipherBody.size(),
        [&](std::string& out) {
            out.append(reinterpret_cast<const char*>(cipherBody.data()), cipherBody.size());
            return true;
        },
        admin);
    if (made != NET_SUCCESS)
        return made;
    if (!socket.IsConnected())
        return NET_ERROR_POST_FAILURE;
    if (!CompleteSendThrottledWithTimeOut(request.size(), SendWaitSeconds(timeOutMs), filePath,
                                          socket, reinterpret_cast<const uint8_t*>(request.data()),
                                          direction))
        return NET_ERROR_POST_FAILURE;
    return admin != nullptr && admin->GetStopFlag() ? NET_ERROR_SERVICE_STOP : NET_SUCCESS;
}

int32_t CNetTransport::ReadTransferReply(CEvent* stop, std::vector<uint8_t>& reply,
                                         const CHTTPRequestTarget& target, CTCPSocket& socket,
                                         uint32_t timeOutMs, const std::u16string& filePath,
                                         UploadExchangeAdmin* admin, TransferDirection direction)
{
    return Noted(
        ReadTransferReplyOf(stop, reply, target, socket, timeOutMs, filePath, admin, direction));
}
