/*
 * Checks and takes apart proxy settings given as text, without touching widgets or stored options.
 * ProxyFromEnvironment yields a cleaned string that SplitProxyString can cut into address and
 * port, while ParsePort and CheckProxyFields judge entered values. No state is shared; problems
 * come back as nullopt or an enum value, and the caller picks the message.
 */
#include "desktop/shell/proxy_rules.h"

#include <cstdlib>

#include "platform/utf16.h"

namespace velmo::desktop
{

std::optional<int> ParsePort(const std::u16string& text)
{
    if (text.empty())
        return 0;
    int value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Before this step value is at most 65535, so it can reach 655359 at most and never
        // overflows an int.
        value = value * 10 + (c - u'0');
        // Checked at every digit, so a long digit string never wraps into range.
        if (value > 65535)
            return std::nullopt;
    }
    return value;
}

std::optional<std::u16string> ProxyFromEnvironment()
{
    const char* raw = std::getenv("http_proxy");
    if (raw == nullptr || *raw == '\0')
        raw = std::getenv("HTTP_PROXY");
    if (raw == nullptr || *raw == '\0')
        return std::nullopt;
    std::string text = raw;
    if (const size_t scheme = text.find("://"); scheme != std::string::npos)
        text.erase(0, scheme + 3);
    // The last "@" counts, so a password containing one is dropped whole: "a:b@c@host:3128"
    // becomes "host:3128".
    if (const size_t at = text.rfind('@'); at != std::string::npos)
        text.erase(0, at + 1);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    return platform::ToUtf16(text);
}

std::optional<ProxyAddress> SplitProxyString(std::u16string proxy)
{
    // Lower-casing comes first so that "HTTP=" is found by the search below.
    for (char16_t& c : proxy) {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    // "https=b:81;http=a:80" gives "a:80", as "https=" does not contain "http=".
    if (const size_t http = proxy.find(u"http="); http != std::u16string::npos) {
        proxy = proxy.substr(http + 5);
        if (const size_t end = proxy.find(u';'); end != std::u16string::npos)
            proxy.resize(end);
    }
    if (proxy.empty())
        return std::nullopt;
    ProxyAddress result;
    if (const size_t colon = proxy.find(u':'); colon != std::u16string::npos) {
        result.address = proxy.substr(0, colon);
        result.port = proxy.substr(colon + 1);
    } else {
        result.address = proxy;
    }
    // Covers a missing colon and a trailing one: "host" and "host:" both get 8080.
    if (result.port.empty())
        result.port = u"8080";
    return result;
}

ProxyFieldProblem CheckProxyFields(bool loginEnabled, const std::u16string& address,
                                   const std::u16string& port, const std::u16string& user,
                                   const std::u16string& password, bool passwordStored)
{
    if (address.empty())
        return ProxyFieldProblem::BlankAddress;
    if (port.empty())
        return ProxyFieldProblem::BlankPort;
    if (loginEnabled && user.empty())
        return ProxyFieldProblem::BlankUser;
    if (loginEnabled && password.empty() && !passwordStored)
        return ProxyFieldProblem::BlankPassword;
    return ProxyFieldProblem::None;
}

} // namespace velmo::desktop
