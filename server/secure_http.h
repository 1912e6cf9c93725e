#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/proxy_settings.h"

// The HTTPS client of the sign-in: posts one request text to the login endpoint and returns the
// reply body. The server's certificate chain and host name are always verified: the request
// carries the password and the reply the session secret that keys all later traffic. The
// trusted CAs are the system store, or the one file given (VELMO_CA_FILE in the service).
//
// One object per sign-in, used by one thread; nothing is shared between objects.
class CSecureHTTP
{
  public:
    static constexpr int32_t kPort = 443;
    // A login reply is a few kilobytes; anything far larger is refused rather than buffered.
    static constexpr size_t kMaxReplyBytes = 4u << 20;

    // caFile empty: the system's trusted CAs. cancel, when given, breaks off a running post as
    // soon as it becomes true.
    CSecureHTTP(CProxyInfo proxy, std::string caFile, const std::atomic<bool>* cancel = nullptr);
    // The current proxy settings and the service's CA setting.
    CSecureHTTP();
    ~CSecureHTTP();
    CSecureHTTP(const CSecureHTTP&) = delete;
    CSecureHTTP& operator=(const CSecureHTTP&) = delete;

    // "https://" + host + ":443" + path. A host that already names its port ("host:port", as
    // the registry's server name may) keeps it.
    static std::u16string Util_BuildURL(std::u16string_view host, std::u16string_view path);
    // The time-out given to the connection, in whole seconds (rounded down, at least 1 so
    // that a short time-out never turns into no limit).
    static long TimeoutSeconds(int32_t timeoutMs);

    // Posts the request text as UTF-8 with "Accept: application/xml" and
    // "Content-Type: application/octet-stream". 0 when a reply arrived (its UTF-8 body in reply;
    // a body that is not UTF-8 gives the empty text); 1 on any failure (no connection,
    // certificate refused, time-out, HTTP status other than 2xx, reply too large), reply left
    // as it was.
    int Post(std::u16string_view url, std::u16string_view request, std::u16string& reply,
             int32_t timeoutMs);

    // Drops the connection kept from the last post, so the next attempt starts afresh.
    void Reset();

    // Why the last post failed (for tests and diagnostics; never holds request data).
    const std::string& LastError() const { return m_lastError; }

  private:
    struct Handle;

    CProxyInfo m_proxy;
    std::string m_caFile;
    const std::atomic<bool>* m_cancel;
    std::unique_ptr<Handle> m_handle;
    std::string m_lastError;
};
