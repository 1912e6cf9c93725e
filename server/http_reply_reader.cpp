// The reading half of CNetTransport: reply header, cookie, bodies and receive pacing.

#include <algorithm>
#include <string_view>

#include "foundation/sync.h"
#include "server/http_transport.h"
#include "server/server_wait.h"
#include "server/socket_tcp.h"

namespace
{

constexpr int64_t kProbeWaitMs = 30000;
constexpr size_t kChunkPiece = 4096;
constexpr size_t kChunkEndLine = 16;
constexpr size_t kChunkedReserve = 20480;
// A trailer line may be as long as a header line (with its CR LF).
constexpr size_t kTrailerLine = CNetTransport::kMaxHeaderLine + 3;

// Whether a received cookie value can be kept: no control byte (it could never be sent back).
bool CookieValueAcceptable(std::string_view value)
{
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The value of a field when the (lower-case) line starts with the field name and a colon.
bool FieldValue(std::string_view lowerLine, std::string_view name, size_t& valueStart)
{
    if (lowerLine.size() <= name.size() || lowerLine.substr(0, name.size()) != name ||
        lowerLine[name.size()] != ':')
        return false;
    valueStart = name.size() + 1;
    return true;
}

std::u16string Widen(std::string_view bytes)
{
    std::u16string text;
    text.reserve(bytes.size());
    for (char c : bytes)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return text;
}

std::u16string Widen(const std::vector<uint8_t>& bytes)
{
    return Widen(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

enum class StatusEffect { Accept, AcceptWithFileName, AcceptWithLocation, Skip, Return };

// Maps the status code of a status line "HTTP/x.y NNN reason"; status takes the code read.
StatusEffect ClassifyStatus(std::string_view line, int32_t& result, int& status)
{
    result = HTTP_REPLY_BAD_STATUS;
    if (line.substr(0, 5) != "HTTP/")
        return StatusEffect::Return;
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return StatusEffect::Return;
    std::string_view rest = line.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' '))
        return StatusEffect::Return;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return StatusEffect::Return;
        code = code * 10 + (rest[i] - '0');
    }
    status = code;
    switch (code) {
    case 200:
    case 206:
        return StatusEffect::AcceptWithFileName;
    case 100:
    case 101:
        return StatusEffect::Skip;
    case 201:
    case 202:
    case 203:
    case 204:
    case 205:
        return StatusEffect::Accept;
    case 300:
    case 304:
    case 305:
    case 306:
    case 307:
        result = HTTP_REPLY_OTHER_3XX;
        return StatusEffect::Return;
    case 301:
    case 302:
    case 303:
        return StatusEffect::AcceptWithLocation;
    case 401:
        result = HTTP_REPLY_401;
        return StatusEffect::Return;
    case 404:
        result = HTTP_REPLY_404;
        return StatusEffect::Return;
    case 407:
        result = HTTP_REPLY_407;
        return StatusEffect::Return;
    default:
        break;
    }
    if (code == 400 || code == 402 || code == 403 || code == 405 || code == 406 ||
        (code >= 408 && code <= 417))
        result = HTTP_REPLY_CLIENT_ERROR;
    else if (code >= 500 && code <= 505)
        result = HTTP_REPLY_SERVER_ERROR;
    return StatusEffect::Return;
}

// A decimal length of at most the body cap; false for anything else.
bool ParseLength(std::string_view text, uint64_t& length)
{
    text = Trim(text);
    if (text.empty() || text.size() > 12)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > CNetTransport::kMaxReplyBody)
        return false;
    length = value;
    return true;
}

} // namespace

ReplyLimit::ReplyLimit(uint32_t timeOutMs, CEvent* stop, UploadExchangeAdmin* admin)
    : m_deadline(std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(timeOutMs != 0
                                               ? int64_t{timeOutMs}
                                               : int64_t{CTCPSocket::kDefaultWaitSeconds} * 1000)),
      m_stop(stop), m_admin(admin), m_heard(std::chrono::steady_clock::now())
{
}

void ReplyLimit::Heard() const
{
    m_heard = std::chrono::steady_clock::now();
    m_silentInWait = false;
}

bool ReplyLimit::HeardNothing() const
{
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    const auto silence = now - m_heard;
    ServerWait& wait = ServerWait::Shared();
    // A server that takes connections and never answers (one that hangs, or a host frozen)
    // is shown long before the reply's own time-out ends the exchange.
    if (silence >= milliseconds(ServerWait::kSilenceMs) &&
        now - m_silenceTold >= milliseconds(ServerWait::kSettleMs)) {
        m_silenceTold = now;
        wait.Silent();
    }
    if (silence < milliseconds(ServerWait::kSettleMs))
        return false;
    const ServerWait::State state = wait.Current();
    if (state.waiting) {
        if (!m_silentInWait) {
            m_silentInWait = true;
            m_waitsAnsweredThen = state.waitsAnswered;
        }
        return false;
    }
    return m_silentInWait && state.waitsAnswered != m_waitsAnsweredThen;
}

int64_t ReplyLimit::LeftMs() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    return std::max<int64_t>(left.count(), 0);
}

bool ReplyLimit::StopRequested() const
{
    if (m_stop != nullptr && m_stop->IsSet())
        return true;
    const CStopEvent* service = ServicePauseStop();
    if (service != nullptr && service->IsSet())
        return true;
    return m_admin != nullptr && m_admin->GetStopFlag();
}

// One slice of reading at a time, so that a stop or the deadline is seen between slices.
template <typename Slice>
size_t ReceiveWithinLimit(const ReplyLimit& limit, Slice slice)
{
    for (;;) {
        if (limit.StopRequested())
            return 0;
        const int64_t left = limit.LeftMs();
        if (left <= 0)
            return 0;
        const ptrdiff_t got = slice(std::min(left, ReplyLimit::kSliceMs));
        if (got == CTCPSocket::kNothingYet) {
            if (limit.HeardNothing())
                return 0;
            continue;
        }
        if (got > 0)
            limit.Heard();
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
}

size_t CNetTransport::Util_ReceiveWithin(CTCPSocket& socket, void* buffer, size_t size,
                                         const ReplyLimit& limit)
{
    return ReceiveWithinLimit(limit, [&](int64_t waitMs) {
        return socket.ReceiveSlice(buffer, size, waitMs);
    });
}

template <typename Take>
bool CNetTransport::Util_ReadLineBytes(CTCPSocket& socket, const ReplyLimit& limit, Take take)
{
    char bytes[kLineLook];
    for (;;) {
        const size_t seen = ReceiveWithinLimit(limit, [&](int64_t waitMs) {
            return socket.PeekSlice(bytes, sizeof(bytes), waitMs);
        });
        if (seen == 0)
            return false;
        size_t taken = 0;
        bool more = true;
        while (more && taken < seen)
            more = take(bytes[taken++]);
        // The bytes looked at are in the socket; exactly those taken are received.
        if (Util_ReceiveWithin(socket, bytes, taken, limit) != taken)
            return false;
        if (!more)
            return true;
    }
}

namespace
{

// A reply header's lines out of as few looks at the socket as the header's arrival allows
// (one, mostly): the bytes looked at stay in the socket, and Release receives exactly those of
// the lines handed out, so what follows the header is read from the socket as before. Two
// system calls per header instead of four per line.
class PeekedHeaderLines
{
  public:
    PeekedHeaderLines(CTCPSocket& socket, const ReplyLimit& limit)
        : m_socket(socket), m_limit(limit)
    {
    }

    // The next line: its length without its CR LF (0 for the empty line), kLineFailed or
    // kLineTooLong.
    int Next(std::string& line)
    {
        line.clear();
        for (;;) {
            while (m_used < m_seen) {
                const char byte = m_bytes[m_used++];
                line.push_back(byte);
                if (line.size() >= 2 && line[line.size() - 2] == '\r' && byte == '\n') {
                    line.resize(line.size() - 2);
                    return static_cast<int>(line.size());
                }
                if (line.size() > CNetTransport::kMaxHeaderLine)
                    return CNetTransport::kLineTooLong;
            }
            // Everything looked at is handed out: take it off the socket and look again.
            if (!Release())
                return CNetTransport::kLineFailed;
            m_seen = ReceiveWithinLimit(m_limit, [&](int64_t waitMs) {
                return m_socket.PeekSlice(m_bytes, sizeof(m_bytes), waitMs);
            });
            if (m_seen == 0)
                return CNetTransport::kLineFailed;
        }
    }

    // Receives the bytes of the lines handed out so far; false when they could not be.
    bool Release()
    {
        const size_t used = m_used;
        m_used = 0;
        m_seen = 0;
        return used == 0 ||
               CNetTransport::Util_ReceiveWithin(m_socket, m_bytes, used, m_limit) == used;
    }

  private:
    CTCPSocket& m_socket;
    const ReplyLimit& m_limit;
    char m_bytes[CNetTransport::kMaxHeaderLine];
    size_t m_seen = 0;
    size_t m_used = 0;
};

int32_t ParseHeaderLines(PeekedHeaderLines& lines, std::u16string& cookie,
                         UploadExchangeAdmin* admin, const std::u16string& /*filePath*/,
                         int& status)
{
    bool expectStatus = true;
    bool location = false;
    bool fileName = false;
    uint64_t contentLength = 0;
    int32_t result = 0;
    std::string line;
    for (size_t count = 0;; ++count) {
        if (admin != nullptr && admin->GetStopFlag())
            break;
        int length = lines.Next(line);
        if (length == CNetTransport::kLineFailed)
            return HTTP_REPLY_NO_LENGTH; // the header never ended: no usable reply
        if (length == CNetTransport::kLineTooLong || count >= CNetTransport::kMaxHeaderLines)
            return HTTP_REPLY_MALFORMED;
        if (length == 0)
            break;

        if (expectStatus) {
            int32_t statusResult = 0;
            switch (ClassifyStatus(line, statusResult, status)) {
            case StatusEffect::Skip:
                continue;
            case StatusEffect::Return:
                return statusResult;
            case StatusEffect::AcceptWithFileName:
                fileName = true;
                break;
            case StatusEffect::AcceptWithLocation:
                location = true;
                break;
            case StatusEffect::Accept:
                break;
            }
            expectStatus = false;
            continue;
        }

        const std::string lower = Lower(line);
        size_t value = 0;
        if (FieldValue(lower, "content-length", value)) {
            if (!ParseLength(std::string_view(line).substr(value), contentLength))
                return HTTP_REPLY_MALFORMED;
        } else if (FieldValue(lower, "transfer-encoding", value)) {
            if (lower.find("chunked", value) != std::string::npos)
                result = HTTP_REPLY_CHUNKED;
        } else if (fileName && lower.find("filename=") != std::string::npos) {
            result = HTTP_REPLY_FILE_NAME; // the offered name is not kept
        } else if (location && FieldValue(lower, "location", value)) {
            return HTTP_REPLY_REDIRECT; // never followed
        } else if (FieldValue(lower, "set-cookie", value)) {
            std::string_view text = std::string_view(line).substr(value);
            text = text.substr(0, text.find(';'));
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
            // One character per byte, so that it goes back as it came; a value that could not
            // go back at all is not taken.
            if (CookieValueAcceptable(text))
                cookie = Widen(text);
        }
    }
    if (result != 0)
        return result;
    return static_cast<int32_t>(contentLength);
}

} // namespace

int32_t CNetTransport::Util_ReadAndParseHTTPResponseHeader(std::u16string& cookie,
                                                           UploadExchangeAdmin* admin,
                                                           CTCPSocket& socket,
                                                           const ReplyLimit& limit,
                                                           const std::u16string& filePath,
                                                           int* status)
{
    PeekedHeaderLines lines(socket, limit);
    int code = 0;
    const int32_t result = ParseHeaderLines(lines, cookie, admin, filePath, code);
    if (status != nullptr)
        *status = code;
    // The header's bytes leave the socket whatever the outcome, as they did line by line.
    if (!lines.Release())
        return HTTP_REPLY_NO_LENGTH;
    return result;
}

int32_t CNetTransport::Util_KeepCookie(CTCPSocket& socket, UploadExchangeAdmin* admin,
                                       const ReplyLimit& limit, const std::u16string& filePath,
                                       int* status)
{
    std::u16string cookie;
    int32_t result =
        Util_ReadAndParseHTTPResponseHeader(cookie, admin, socket, limit, filePath, status);
    if (admin != nullptr && !cookie.empty() && admin->HasCurrentJob() && admin->JobCookie().empty())
        admin->SetJobCookie(cookie);
    return result;
}

int32_t CNetTransport::Util_HeaderFailure(int status)
{
    // The server said no to the request itself: asking again gets the same answer. A server
    // error, or a server that asks to be asked later, is a server not there for now.
    if (status >= 400 && status <= 499 && status != 408 && status != 429)
        return NET_ERROR_REFUSED;
    return NET_ERROR_REPLY_FAILURE;
}

std::vector<uint8_t> CNetTransport::Util_GetReplyContent(UploadExchangeAdmin* admin,
                                                         CTCPSocket& socket, size_t length,
                                                         const ReplyLimit& limit)
{
    std::vector<uint8_t> body;
    Util_GetReplyContentInto(admin, socket, length, limit, body);
    return body;
}

void CNetTransport::Util_GetReplyContentInto(UploadExchangeAdmin* admin, CTCPSocket& socket,
                                             size_t length, const ReplyLimit& limit,
                                             std::vector<uint8_t>& body)
{
    body.resize(std::min(length, kMaxReplyBody));
    size_t received = 0;
    while (received < body.size()) {
        // Whatever has arrived is taken in one receive: a block's reply is mostly there whole.
        size_t got =
            Util_ReceiveWithin(socket, body.data() + received, body.size() - received, limit);
        if (got == 0)
            break;
        if (admin != nullptr && admin->GetStopFlag())
            break;
        received += got;
    }
    body.resize(received);
}

int CNetTransport::Util_ReadChunkLine(CTCPSocket& socket, std::string& line, size_t capacity,
                                      const ReplyLimit& limit)
{
    line.clear();
    bool ended = false;
    if (line.size() + 1 < capacity)
        Util_ReadLineBytes(socket, limit, [&](char byte) {
            line.push_back(byte);
            ended = byte == '\n';
            return !ended && line.size() + 1 < capacity;
        });
    if (ended)
        return static_cast<int>(line.size());
    line.clear();
    return 0;
}

bool CNetTransport::Util_ReadChunkSize(CTCPSocket& socket, uint64_t& size, const ReplyLimit& limit)
{
    std::string line;
    if (Util_ReadChunkLine(socket, line, kMaxChunkLine, limit) == 0)
        return false;
    uint64_t value = 0;
    size_t digits = 0;
    for (char c : line) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break; // a chunk extension or the line end
        value = value * 16 + static_cast<uint64_t>(digit);
        if (++digits > 8 || value > kMaxReplyBody)
            return false;
    }
    if (digits == 0)
        return false;
    size = value;
    return true;
}

bool CNetTransport::Util_ReadChunkData(CTCPSocket& socket, size_t size, std::vector<uint8_t>& out,
                                       const ReplyLimit& limit)
{
    const size_t start = out.size();
    out.resize(start + size);
    size_t done = 0;
    while (done < size) {
        size_t piece = std::min(kChunkPiece, size - done);
        size_t got = Util_ReceiveWithin(socket, out.data() + start + done, piece, limit);
        if (got == 0) {
            out.resize(start);
            return false;
        }
        done += got;
    }
    std::string end;
    Util_ReadChunkLine(socket, end, kChunkEndLine, limit);
    if (end != "\r\n" && end != "\n") {
        out.resize(start); // the chunk did not end where its size said
        return false;
    }
    // The probe's wait (whole seconds) stays within the reply's deadline as well; the send
    // side is free at once in practice.
    socket.ProbeWritable(static_cast<int>(std::min(limit.LeftMs(), kProbeWaitMs) / 1000));
    return true;
}

std::vector<uint8_t> CNetTransport::Util_GetReplyContentInChunkedMode(UploadExchangeAdmin* admin,
                                                                      CTCPSocket& socket,
                                                                      const ReplyLimit& limit)
{
    std::vector<uint8_t> body;
    body.reserve(kChunkedReserve);
    for (;;) {
        uint64_t size = 0;
        bool sized = Util_ReadChunkSize(socket, size, limit);
        if (admin != nullptr && admin->GetStopFlag())
            return body;
        if (!sized || body.size() + size > kMaxReplyBody)
            return {};
        if (size == 0) {
            // The trailer: its fields (ignored) up to the empty line, so that nothing of this
            // reply is left on a connection that is kept for the next request.
            std::string line;
            for (size_t count = 0;; ++count) {
                if (count > kMaxHeaderLines ||
                    Util_ReadChunkLine(socket, line, kTrailerLine, limit) == 0)
                    return {};
                if (line == "\r\n" || line == "\n")
                    return body;
            }
        }
        if (!Util_ReadChunkData(socket, static_cast<size_t>(size), body, limit))
            return {};
    }
}

std::u16string CNetTransport::Util_GetReplyText(CTCPSocket& socket, size_t length,
                                                const ReplyLimit& limit)
{
    return Widen(Util_GetReplyContent(nullptr, socket, length, limit));
}

std::u16string CNetTransport::Util_GetReplyTextInChunkedMode(CTCPSocket& socket,
                                                             const ReplyLimit& limit)
{
    return Widen(Util_GetReplyContentInChunkedMode(nullptr, socket, limit));
}

void CNetTransport::Util_ThrottleReceive(int64_t elapsedMs, size_t bytes,
                                         TransferDirection direction, SocketPacer& pacer,
                                         CTCPSocket* socket)
{
    uint32_t piece = 0;
    uint32_t rate = 0;
    Util_GetDownloadRate(piece, rate, direction);
    if (rate == 0)
        return;
    int64_t pause = ThrottlePauseMs(bytes, rate, elapsedMs);
    if (pause > 0)
        pacer.Pause(socket, pause);
}

void CNetTransport::Util_ThrottleReceive(int64_t elapsedMs, size_t bytes,
                                         TransferDirection direction)
{
    Util_ThrottleReceive(elapsedMs, bytes, direction, DefaultSocketPacer());
}
