#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/http_request_target.h"
#include "server/throttle_settings.h"

class CEvent;
class CTCPSocket;
class SocketPacer;

// What an exchange of an upload job needs of the upload admin that runs it.
class UploadExchangeAdmin
{
  public:
    virtual ~UploadExchangeAdmin() = default;
    // The admin's stop flag, read under the admin's lock.
    virtual bool GetStopFlag() = 0;
    // Whether the admin has a current upload job, and that job's kept session cookie.
    virtual bool HasCurrentJob() = 0;
    virtual std::u16string JobCookie() = 0;
    virtual void SetJobCookie(const std::u16string& cookie) = 0;
};

// Reply-header results besides a positive body length.
enum : int32_t {
    HTTP_REPLY_NO_LENGTH = 0,   // header ended without a length, or could not be read
    HTTP_REPLY_BAD_STATUS = -1, // status line not recognised
    HTTP_REPLY_401 = -3,
    HTTP_REPLY_404 = -4,
    HTTP_REPLY_407 = -5,
    HTTP_REPLY_REDIRECT = -7,  // 301, 302 or 303 with a location field
    HTTP_REPLY_FILE_NAME = -8, // 200 or 206 with a "filename=" field
    HTTP_REPLY_CHUNKED = -9,
    HTTP_REPLY_CLIENT_ERROR = -10,
    HTTP_REPLY_SERVER_ERROR = -11,
    HTTP_REPLY_OTHER_3XX = -12,
    HTTP_REPLY_MALFORMED = -13, // a line, the header or a length past its cap, or unreadable
};

// What bounds the reading of one reply: one deadline for the whole reply (header and body),
// taken from the exchange's time-out when the reply starts, and the stops that end it at once:
// the caller's stop event, the service stop (ServicePauseStop) and the upload admin's stop
// flag. Reads wait in slices of kSliceMs and look at every stop between two slices. A reply
// that stays silent (nothing since the limit began or since its last bytes) for
// ServerWait::kSilenceMs counts toward the server wait (ServerWait::Silent), once every
// ServerWait::kSettleMs while the silence lasts; it is still waited for until the deadline,
// unless it heard nothing for a settle time while the server was waited for and a try got
// through since (an answer ended that wait): then the reply is given up, so that the exchange
// is sent again on a fresh connection, not left to a retransmission's back-off.
class ReplyLimit
{
  public:
    static constexpr int64_t kSliceMs = 50;

    // timeOutMs 0 (no time-out given): the socket's default wait bounds the reply.
    explicit ReplyLimit(uint32_t timeOutMs, CEvent* stop = nullptr,
                        UploadExchangeAdmin* admin = nullptr);

    // Milliseconds left before the deadline, 0 once it passed.
    int64_t LeftMs() const;
    // Whether one of the stops is set.
    bool StopRequested() const;
    // What a read's slice brought: some bytes, or none. HeardNothing is true when the reply is
    // to be given up.
    void Heard() const;
    bool HeardNothing() const;

  private:
    std::chrono::steady_clock::time_point m_deadline;
    CEvent* m_stop;
    UploadExchangeAdmin* m_admin;
    // The reads' own (one thread reads a reply): its last bytes, and its silence last told.
    mutable std::chrono::steady_clock::time_point m_heard;
    mutable std::chrono::steady_clock::time_point m_silenceTold;
    // Set when the reply heard nothing while the server was waited for: the count of answered
    // waits then.
    mutable bool m_silentInWait = false;
    mutable uint64_t m_waitsAnsweredThen = 0;
};

// The service's own HTTP/1.1 client: one POST per exchange over a caller-owned socket record
// to the network-manager or transfer-manager endpoint, directly or through the proxy. Holds no
// state; any number of threads run exchanges at once, each on its own socket record.
//
// Connections: an exchange that fails once its request started going out closes the
// connection, so that a late answer is never read as the answer to a later request. An
// exchange that goes over the connection the record keeps first looks (without waiting)
// whether anything is waiting on it; when bytes or the peer's end of file are, it reconnects
// when the backup is not paused, else it closes that connection and ends with
// NET_ERROR_POST_FAILURE, as over a closed one.
//
// Cookies: a cookie text holds one character per byte as the server sent it (U+0000 to
// U+00FF) and goes back byte for byte. A Set-Cookie value with a control byte is not taken;
// a kept cookie that could not be sent (a control character, or a character past U+00FF) is
// left out of the request, which goes out without it.
class CNetTransport
{
  public:
    // Caps on what a reply may hold; a reply past one is an error, never an overrun.
    static constexpr size_t kMaxHeaderLine = 4096;
    static constexpr size_t kMaxHeaderLines = 100;
    static constexpr size_t kMaxChunkLine = 1024;
    // Bytes looked at in one go while a header or chunk line is read.
    static constexpr size_t kLineLook = 512;
    static constexpr size_t kMaxReplyBody = 32 * 1024 * 1024;
    static constexpr size_t kRequestBufferSize = 102400;
    static constexpr size_t kMaxProxyCredentials = 1533;

    // ---- Exchanges ----

    // connectFlag of the network-manager request that goes over the socket's open connection
    // (a new one only when something is already waiting on it and the pause allows it).
    static constexpr int kReuseConnection = 2;

    // Network-manager request; no cookie is sent and a received one is dropped. connectFlag 0
    // always opens a new connection; 1 only while the backup is not paused; kReuseConnection
    // keeps the open one.
    static int32_t MakeHTTPRequestWithTimeOut(CEvent* stop, std::u16string& reply,
                                              const CHTTPRequestTarget& target, CTCPSocket& socket,
                                              uint32_t timeOutMs, const std::u16string& request,
                                              int connectFlag);
    // The same keeping a cookie across requests: sent when not empty, replaced by a received
    // one. Opens a new connection only while the backup is not paused.
    static int32_t MakeHTTPRequestWithTimeOut(CEvent* stop, std::u16string& reply,
                                              const CHTTPRequestTarget& target, CTCPSocket& socket,
                                              uint32_t timeOutMs, const std::u16string& request,
                                              std::u16string& cookie);
    // Transfer-manager request. The body goes out at the upload rate and the reply is paced
    // at the download rate, both chosen for the direction of this transfer. A new connection
    // is opened when flagA is set and the backup is not paused, or flagA is 0 and flagB is 1.
    //
    // In every exchange the time-out bounds the whole reply (ReplyLimit); a reply that does not
    // arrive in time, or a stop of the caller or the service while it arrives, ends the
    // exchange with NET_ERROR_REPLY_FAILURE, the upload admin's stop with
    // NET_ERROR_SERVICE_STOP. A refusing HTTP status ends it with NET_ERROR_REFUSED (other
    // error statuses with NET_ERROR_REPLY_FAILURE), a body the session key does not decipher
    // with NET_ERROR_UNDECIPHERABLE.
    static int32_t MakeHTTPRequestWithTimeOut(CEvent* stop, std::vector<uint8_t>& reply,
                                              const CHTTPRequestTarget& target, CTCPSocket& socket,
                                              uint32_t timeOutMs, const uint8_t* request,
                                              size_t requestLength, int connectFlagA,
                                              int connectFlagB, const std::u16string& filePath,
                                              UploadExchangeAdmin* admin,
                                              TransferDirection direction);
    // The same with a body enciphered beforehand (Util_EncryptPayload's bytes, at most
    // 102,400) over the socket's connection as it is (flags 0, 0), running whileWaiting once
    // the request is sent and before its reply is read: the caller's next work overlaps the
    // server's. whileWaiting neither touches the socket nor counts against the time-out.
    static int32_t MakeEncipheredRequestWithTimeOut(
        CEvent* stop, std::vector<uint8_t>& reply, const CHTTPRequestTarget& target,
        CTCPSocket& socket, uint32_t timeOutMs, std::span<const uint8_t> cipherBody,
        const std::u16string& filePath, UploadExchangeAdmin* admin, TransferDirection direction,
        const std::function<void()>& whileWaiting);

    // ---- Requests ahead of their replies ----
    // Several requests go out on one connection before the first is answered; the server
    // answers them in the order they came.

    // Sends a transfer-manager request whose body was enciphered beforehand (as
    // MakeEncipheredRequestWithTimeOut takes it) over the socket's connection as it is, and
    // returns without its reply. NET_ERROR_POST_FAILURE when the connection failed: it is left
    // open, so that the replies that came before can still be read, and the caller closes it.
    static int32_t SendEncipheredRequest(const CHTTPRequestTarget& target, CTCPSocket& socket,
                                         uint32_t timeOutMs, std::span<const uint8_t> cipherBody,
                                         const std::u16string& filePath,
                                         UploadExchangeAdmin* admin, TransferDirection direction);
    // Reads the reply to the oldest request on the connection that is not answered yet, as an
    // exchange reads its own (the time-out from now on, the stops, the results); a failure
    // closes the connection.
    static int32_t ReadTransferReply(CEvent* stop, std::vector<uint8_t>& reply,
                                     const CHTTPRequestTarget& target, CTCPSocket& socket,
                                     uint32_t timeOutMs, const std::u16string& filePath,
                                     UploadExchangeAdmin* admin, TransferDirection direction);

    // ---- Connecting ----

    // Connect attempts of an exchange that connects by itself.
    static constexpr int kConnectAttempts = 10;

    // 0 connected, 2 failed: through the proxy when it is enabled, else to the target.
    static int HostConnectWithTimeOut(const CHTTPRequestTarget& target, CTCPSocket& socket,
                                      CEvent* stop, uint32_t timeOutMs,
                                      int attempts = kConnectAttempts);
    // 0 connected, 2 failed. Time-out 0: one blocking attempt. Otherwise up to attempts
    // attempts, each waiting timeOutMs for the connect (however far the host is), with a
    // growing pause between attempts. A stop (the stop event or the service stop) ends the
    // connect's wait and the pause at once, and gives up.
    static int HostDirectConnectWithTimeOut(CTCPSocket& socket, CEvent* stop,
                                            const std::u16string& host, int32_t port,
                                            uint32_t timeOutMs, int attempts = kConnectAttempts);

    // ---- Sending ----

    static int CompleteSendThrottledWithTimeOut(size_t length, int sendWaitSeconds,
                                                const std::u16string& filePath, CTCPSocket& socket,
                                                const uint8_t* bytes, TransferDirection direction);
    // The header bytes: its texts in UTF-8, the cookie byte for byte (left out when it cannot
    // be sent). Empty when the path or host holds a line break, or the proxy credentials
    // cannot be sent.
    static std::string Util_BuildHTTPRequestHeader(int32_t port, size_t bodyLength,
                                                   const std::u16string& cookie,
                                                   const std::u16string& path,
                                                   const std::u16string& host);
    // The cookie's bytes; false when it holds a control character or one past U+00FF.
    static bool Util_CookieBytes(const std::u16string& cookie, std::string& bytes);

    // ---- Reading the reply ----
    // Every read ends when the limit's deadline passes or one of its stops is set; what
    // arrived until then is handled as a reply that broke off there.

    // status, when given, receives the status line's code (0 when none was read).
    static int32_t Util_ReadAndParseHTTPResponseHeader(std::u16string& cookie,
                                                       UploadExchangeAdmin* admin,
                                                       CTCPSocket& socket, const ReplyLimit& limit,
                                                       const std::u16string& filePath,
                                                       int* status = nullptr);
    // Parses the header and keeps the first cookie of the admin's current job.
    static int32_t Util_KeepCookie(CTCPSocket& socket, UploadExchangeAdmin* admin,
                                   const ReplyLimit& limit, const std::u16string& filePath,
                                   int* status = nullptr);
    // The result of an exchange whose reply header gave no body to read, by its status code:
    // NET_ERROR_REFUSED for a 4xx other than 408 and 429, else NET_ERROR_REPLY_FAILURE.
    static int32_t Util_HeaderFailure(int status);
    // Bytes of a known-length body as far as they arrived (admin stop ends early).
    static std::vector<uint8_t> Util_GetReplyContent(UploadExchangeAdmin* admin, CTCPSocket& socket,
                                                     size_t length, const ReplyLimit& limit);
    // The same into body, whose room is kept from an earlier reply.
    static void Util_GetReplyContentInto(UploadExchangeAdmin* admin, CTCPSocket& socket,
                                         size_t length, const ReplyLimit& limit,
                                         std::vector<uint8_t>& body);
    // A chunked body, its trailer read up to the empty line; empty when it broke off inside or
    // between chunks or in the trailer, or ran past a cap.
    static std::vector<uint8_t> Util_GetReplyContentInChunkedMode(UploadExchangeAdmin* admin,
                                                                  CTCPSocket& socket,
                                                                  const ReplyLimit& limit);
    // The same two reads as text, one character per byte.
    static std::u16string Util_GetReplyText(CTCPSocket& socket, size_t length,
                                            const ReplyLimit& limit);
    static std::u16string Util_GetReplyTextInChunkedMode(CTCPSocket& socket,
                                                         const ReplyLimit& limit);
    // Pauses to keep the download rate after bytes arrived in elapsedMs. The pause ends early
    // on the service stop and, when a socket is given, when that socket is broken off.
    static void Util_ThrottleReceive(int64_t elapsedMs, size_t bytes, TransferDirection direction,
                                     SocketPacer& pacer, CTCPSocket* socket = nullptr);
    static void Util_ThrottleReceive(int64_t elapsedMs, size_t bytes, TransferDirection direction);

    // Steps of the reads. A line read gives its length without CR LF, 0 for the empty line,
    // or one of the negative values below.
    static constexpr int kLineFailed = -1;
    static constexpr int kLineTooLong = -2;
    // Bytes stored including the LF (0 when the read failed or capacity - 1 bytes came without
    // a LF).
    static int Util_ReadChunkLine(CTCPSocket& socket, std::string& line, size_t capacity,
                                  const ReplyLimit& limit);
    // false when the size line is missing or not a hexadecimal number.
    static bool Util_ReadChunkSize(CTCPSocket& socket, uint64_t& size, const ReplyLimit& limit);
    static bool Util_ReadChunkData(CTCPSocket& socket, size_t size, std::vector<uint8_t>& out,
                                   const ReplyLimit& limit);
    // Feeds take() the bytes of a line one at a time until it returns false (the byte it was
    // given ends the line), looking at what has arrived and receiving only the bytes taken, so
    // a line costs a few calls instead of one receive per byte and nothing after it is read.
    // False when the connection failed or closed, the deadline passed or a stop was set first.
    template <typename Take>
    static bool Util_ReadLineBytes(CTCPSocket& socket, const ReplyLimit& limit, Take take);
    // Up to size bytes as soon as some arrived; 0 when the peer closed, the receive failed,
    // the deadline passed or a stop was set.
    static size_t Util_ReceiveWithin(CTCPSocket& socket, void* buffer, size_t size,
                                     const ReplyLimit& limit);
};

// Whether the backup operation is paused (read by the connect rules). Registered by the
// backup operation manager; unset means not paused.
void SetBackupPausedSource(std::function<bool()> source);
bool IsBackupPaused();
