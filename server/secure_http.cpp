/*
 * Sends one HTTPS POST at a time through libcurl and hands back the reply as UTF-16. Post converts
 * the texts to UTF-8, looks the host name up itself, gives curl the address found, sets the
 * options, runs the transfer and copies the reply out only if the status is 2xx. The cancel flag
 * is polled during both the look-up and the transfer. The curl handle and m_lastError are shared
 * by successive posts, so one object must not run two posts at once.
 */
#include "server/secure_http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

#include "platform/locations.h"
#include "platform/utf16.h"
#include "server/host_lookup.h"
#include "server/tcp_stall_limit.h"

using velmo::platform::IsWellFormedUtf8;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

void GlobalInitOnce()
{
    // curl's global set-up must be done before handles are used, and several threads may build
    // their first one together; call_once makes the others wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// True when text ends in ":N" with N a port number 1-65535.
bool HasPort(std::u16string_view host)
{
    const size_t colon = host.rfind(u':');
    if (colon == std::u16string_view::npos || colon + 1 == host.size() ||
        host.size() - colon - 1 > 5)
        return false;
    // At most five digits get this far, so the sum cannot exceed 99999 and the range check below
    // sees the real value.
    uint32_t port = 0;
    for (char16_t c : host.substr(colon + 1)) {
        if (c < u'0' || c > u'9')
            return false;
        port = port * 10 + (c - u'0');
    }
    return port >= 1 && port <= 65535;
}

// Collects the reply body. tooLarge lets Post tell its own size limit from curl's other write
// errors.
struct ReplySink {
    std::string body;
    bool tooLarge = false;
};

size_t WriteReply(char* data, size_t size, size_t count, void* userData)
{
    auto* sink = static_cast<ReplySink*>(userData);
    const size_t bytes = size * count;
    // Checked before appending, so body never grows past the limit, however the reply is divided
    // into chunks.
    if (sink->body.size() + bytes > CSecureHTTP::kMaxReplyBytes) {
        sink->tooLarge = true;
        return 0; // makes the transfer fail
    }
    sink->body.append(data, bytes);
    return bytes;
}

// curl calls this regularly during a transfer, and a result other than 0 aborts it. Without a
// cancel flag the transfer runs on to its end or time limit.
int Progress(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancel = static_cast<const std::atomic<bool>*>(userData);
    return (cancel != nullptr && cancel->load()) ? 1 : 0;
}

// curl calls this for each new socket before connecting it, so the stall limit already applies to
// the connection.
int NewSocket(void*, curl_socket_t fd, curlsocktype)
{
    LimitTcpStall(fd);
    return CURL_SOCKOPT_OK;
}

// The host and port an "https://host[:port]/path" address names (443 when it names none).
bool HostAndPortOf(const std::string& url, std::string& host, long& port)
{
    constexpr std::string_view scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return false;
    const size_t start = scheme.size();
    const size_t end = url.find('/', start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    port = CSecureHTTP::kPort;
    const size_t colon = authority.rfind(':');
    // An authority with "]" is an IPv6 literal and stays whole, port included; Post sees the
    // leading "[" and skips the look-up. Otherwise "host:8443" is split into "host" and 8443.
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        port = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
        authority.resize(colon);
    }
    host = std::move(authority);
    // Text without digits after the colon parses as 0 and is refused here, as is a port above
    // 65535.
    return !host.empty() && port > 0 && port <= 65535;
}

} // namespace

// Owns one curl handle and frees it. curl stays null if it could not be created, which Post
// reports. Copying is ruled out because two owners would free the same handle.
struct CSecureHTTP::Handle {
    CURL* curl = nullptr;
    Handle()
    {
        GlobalInitOnce();
        curl = curl_easy_init();
    }
    ~Handle()
    {
        if (curl != nullptr)
            curl_easy_cleanup(curl);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

namespace
{

// Owns a curl string list. curl only borrows the lists it is given, so a TextList must live until
// the transfer is over.
struct TextList {
    curl_slist* list = nullptr;
    ~TextList() { curl_slist_free_all(list); }
    bool Add(const char* line)
    {
        // On failure the append returns null and leaves the old list as it was; keeping that in
        // list lets the destructor still free it.
        curl_slist* grown = curl_slist_append(list, line);
        if (grown == nullptr)
            return false;
        list = grown;
        return true;
    }
};

} // namespace

// The flag is kept as a pointer, so it must outlive this object; null means that posts cannot be
// stopped.
CSecureHTTP::CSecureHTTP(CProxyInfo proxy, std::string caFile, const std::atomic<bool>* cancel)
    : m_proxy(std::move(proxy)), m_caFile(std::move(caFile)), m_cancel(cancel),
      m_handle(std::make_unique<Handle>())
{
}

CSecureHTTP::CSecureHTTP() : CSecureHTTP(CurrentProxySettings(), velmo::platform::CaFile()) {}

// Defaulted here because unique_ptr can delete a Handle only where the type is complete.
CSecureHTTP::~CSecureHTTP() = default;

std::u16string CSecureHTTP::Util_BuildURL(std::u16string_view host, std::u16string_view path)
{
    std::u16string url = u"https://";
    url += host;
    if (!HasPort(host)) {
        url += u':';
        url += ToUtf16(std::to_string(kPort));
    }
    url += path;
    return url;
}

long CSecureHTTP::TimeoutSeconds(int32_t timeoutMs)
{
    // Rounds down, so 2500 ms becomes 2 s. Anything below a second becomes 1, because curl takes a
    // timeout of 0 as no limit.
    const long seconds = timeoutMs / 1000;
    return seconds > 0 ? seconds : 1;
}

void CSecureHTTP::Reset()
{
    // A fresh handle also drops the connections curl keeps open between posts, which
    // curl_easy_reset would leave in place.
    m_handle = std::make_unique<Handle>();
}

// Returns 0 on success, and 1 with the reason in m_lastError on failure. reply is written only on
// success.
int CSecureHTTP::Post(std::u16string_view url, std::u16string_view request, std::u16string& reply,
                      int32_t timeoutMs)
{
    m_lastError.clear();
    CURL* curl = m_handle->curl;
    if (curl == nullptr) {
        m_lastError = "the HTTPS library could not be started";
        return 1;
    }
    curl_easy_reset(curl); // every post sets all its options again

    const std::string address = ToUtf8(url);
    // curl does not copy the post body but reads it from here during the transfer, so it has to
    // stay alive until curl_easy_perform returns.
    const std::string body = ToUtf8(request);
    const std::string proxyHost = ToUtf8(m_proxy.address);
    const std::string proxyUser = ToUtf8(m_proxy.userName);
    const std::string proxyPassword = ToUtf8(m_proxy.password);
    ReplySink sink;
    char errorText[CURL_ERROR_SIZE] = {};

    TextList headers;
    // "Expect:" without a value removes the header curl may add to larger posts, which would make
    // it wait for the server's go-ahead before sending the body.
    if (!headers.Add("Accept: application/xml") ||
        !headers.Add("Content-Type: application/octet-stream") || !headers.Add("Expect:")) {
        m_lastError = "out of memory";
        return 1;
    }

    // The name is looked up here, where a stop ends the wait at once: curl's own look-up
    // cannot be left while the resolver holds it. curl connects to the address given.
    std::string lookupHost;
    long lookupPort = 0;
    // With a proxy, curl connects only to the proxy, so that is the name to look up; the proxy
    // finds the server itself.
    if (m_proxy.enabled == 1) {
        lookupHost = proxyHost;
        lookupPort = static_cast<long>(m_proxy.port);
    } else if (!HostAndPortOf(address, lookupHost, lookupPort)) {
        lookupHost.clear();
    }
    TextList resolved;
    if (!lookupHost.empty() && lookupHost.front() != '[') {
        in_addr found{};
        // The lower bound of 1 keeps a negative timeout from turning into a huge unsigned one.
        // This wait comes before curl's own time limit, which starts afresh with the transfer.
        const HostLookup::Result looked = HostLookup::IPv4(
            lookupHost, found, static_cast<uint32_t>(std::max(timeoutMs, 1)),
            [this] { return m_cancel != nullptr && m_cancel->load(); });
        if (looked != HostLookup::Result::Found) {
            m_lastError = looked == HostLookup::Result::Stopped
                              ? "stopped while the server's name was looked up"
                              : "the server's name could not be looked up";
            return 1;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &found, text, sizeof text);
        // The entry has the form "name:port:address". curl uses it only for exactly this name and
        // port; with any other it would do its own look-up.
        if (!resolved.Add(
                (lookupHost + ":" + std::to_string(lookupPort) + ":" + text).c_str())) {
            m_lastError = "out of memory";
            return 1;
        }
    }

    const long seconds = TimeoutSeconds(timeoutMs);
    // The chain stops at the first option that fails, and then nothing is sent. It allows only
    // https, and checks both the certificate and the host name in it. NOSIGNAL keeps curl's time
    // limits from using signals, which do not suit a program with threads. NOPROGRESS must be 0,
    // or curl would never call Progress and a stop would go unnoticed.
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, address.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved.list) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, NewSocket) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(body.size())) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteReply) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_XFERINFODATA, m_cancel) == CURLE_OK;
    // With no file named, curl keeps its default certificate store.
    if (ok && !m_caFile.empty())
        ok = curl_easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str()) == CURLE_OK;
    if (ok && m_proxy.enabled == 1) {
        ok = curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) ==
                 CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROXY, proxyHost.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(m_proxy.port)) ==
                 CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str()) == CURLE_OK;
    } else if (ok) {
        // No proxy: not even one named by the environment.
        ok = curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
    }
    if (!ok) {
        m_lastError = "the HTTPS request could not be set up";
        return 1;
    }

    const CURLcode result = curl_easy_perform(curl);
    // The options point into this frame; leave nothing behind that outlives it.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // Both lists are freed when this function returns, while the handle lives on.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
    if (result != CURLE_OK) {
        // Asked first, because curl itself knows only that writing the reply failed.
        if (sink.tooLarge)
            m_lastError = "the reply is too large";
        else
            m_lastError = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        return 1;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // To curl a 404 or 500 is a completed transfer, so the status needs its own check. Redirects
    // are not followed, so a 302 ends here as an error too.
    if (status < 200 || status > 299) {
        m_lastError = "HTTP status " + std::to_string(status);
        return 1;
    }
    // A body that is not well-formed UTF-8 still returns 0 but gives an empty reply, so callers
    // must be ready for empty text after success.
    reply = IsWellFormedUtf8(sink.body) ? ToUtf16(sink.body) : std::u16string();
    return 0;
}
