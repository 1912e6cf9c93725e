#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <netinet/in.h>

// The IPv4 address of a server's host name. getaddrinfo cannot be interrupted, and a resolver
// that is slow or away holds it for many seconds: the look-up runs on a thread of its own, and
// the caller waits for it only as long as its bound and its stops allow. A look-up the caller
// gave up on ends by itself and is dropped. Dotted IPv4 text is taken as it is, at once.
class HostLookup
{
  public:
    enum class Result { Found, NotFound, Stopped, TimedOut };

    // How often the wait looks at stopped().
    static constexpr uint32_t kStopLookMs = 50;

    // The resolver itself: true with the address when the name resolves. Tests put a slow one
    // in its place; the default is getaddrinfo for IPv4.
    using Resolver = std::function<bool(const std::string& host, in_addr& out)>;

    // Waits at most boundMs (0: no bound) for the address; stopped, when given, is asked every
    // kStopLookMs and ends the wait when it says so.
    static Result IPv4(const std::string& host, in_addr& out, uint32_t boundMs,
                       const std::function<bool()>& stopped = {});
    static Result IPv4(const std::string& host, in_addr& out, uint32_t boundMs,
                       const std::function<bool()>& stopped, const Resolver& resolver);

    // getaddrinfo for IPv4: blocks as long as the resolver takes.
    static bool SystemResolve(const std::string& host, in_addr& out);
};
