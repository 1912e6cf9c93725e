#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The proxy rules the sign-in's proxy dialog and the Advanced page share.
namespace velmo::desktop
{

// An empty text is port 0; otherwise decimal digits only, at most 65535. nullopt when invalid.
std::optional<int> ParsePort(const std::u16string& text);

struct ProxyAddress {
    std::u16string address;
    std::u16string port;
    bool operator==(const ProxyAddress&) const = default;
};

// The proxy of the environment: http_proxy, else HTTP_PROXY, as the system proxy string:
// scheme, "user:password@" and a trailing "/" dropped. nullopt when neither is set or empty.
std::optional<std::u16string> ProxyFromEnvironment();
// The system proxy string to address and port: lower-cased; an "http=" entry is taken up to
// its ";"; split at the first ":"; no port gives "8080". nullopt when nothing is left.
std::optional<ProxyAddress> SplitProxyString(std::u16string proxy);

// The blank-field checks of an enabled proxy, in their order. The service never hands the
// stored password back: a blank one is fine when the saved options already sign in to the
// proxy (passwordStored), since the service then keeps the one it has.
enum class ProxyFieldProblem { None, BlankAddress, BlankPort, BlankUser, BlankPassword };
ProxyFieldProblem CheckProxyFields(bool loginEnabled, const std::u16string& address,
                                   const std::u16string& port, const std::u16string& user,
                                   const std::u16string& password, bool passwordStored = false);

} // namespace velmo::desktop
