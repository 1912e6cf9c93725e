/*
 * Keeps one process-wide copy of the proxy settings and decides whether the machine has a usable
 * network. A load parses the ini file into a local record and then replaces the shared one under
 * g_lock; readers get their own copy under the same lock. The network check gathers interface
 * states and the resolver configuration from the system and leaves the decision to NetworkUsable,
 * which works on its arguments alone.
 */
#include "server/proxy_settings.h"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include "platform/ini_file.h"
#include "platform/locations.h"

namespace
{

// Guards g_proxy; held for the swap and the copy, not while the file is read.
std::mutex g_lock;
CProxyInfo g_proxy;

constexpr size_t kMaxTextLength = 255;

std::u16string ReadText(const velmo::platform::IniDocument& ini, std::u16string_view key,
                        std::u16string_view defaultValue)
{
    std::optional<std::u16string> value = ini.Get(u"Advanced", key);
    // The default stands in for a missing key only; a key with an empty value gives the empty
    // text.
    std::u16string text = value ? *value : std::u16string(defaultValue);
    if (text.size() > kMaxTextLength)
        text.resize(kMaxTextLength);
    return text;
}

} // namespace

int Util_ReadProxySettings()
{
    return Util_ReadProxySettings(
        velmo::platform::OptionsIniPath());
}

int Util_ReadProxySettings(const std::string& iniPath)
{
    velmo::platform::IniDocument ini = velmo::platform::LoadIniFile(iniPath);
    CProxyInfo proxy;
    // Anything but exactly "FALSE" switches the flag on, "false" and the empty value included.
    proxy.enabled = ReadText(ini, u"EnableProxy", u"FALSE") == u"FALSE" ? 0 : 1;
    proxy.loginFlag = ReadText(ini, u"ProxyLoginFlag", u"FALSE") == u"FALSE" ? 0 : 1;
    proxy.address = ReadText(ini, u"ProxyAddress", u"");
    // Read without ReadText so that an empty value also falls back to 80.
    std::optional<std::u16string> port = ini.Get(u"Advanced", u"ProxyPort");
    proxy.port = (port && !port->empty()) ? velmo::platform::IniTextToInt(*port) : 80;
    proxy.userName = ReadText(ini, u"UserName", u"");
    proxy.password = ReadText(ini, u"Password", u"");
    proxy.domain = ReadText(ini, u"Domain ", u"");
    // One swap, so a connect never sees half old and half new settings.
    std::lock_guard<std::mutex> lock(g_lock);
    g_proxy = std::move(proxy);
    return 1;
}

CProxyInfo CurrentProxySettings()
{
    std::lock_guard<std::mutex> lock(g_lock);
    // The return value is copied before the lock is released.
    return g_proxy;
}

bool NetworkUsable(const std::vector<NetworkInterfaceState>& interfaces,
                   std::string_view resolvConf)
{
    bool adapter = false;
    for (const NetworkInterfaceState& state : interfaces)
        adapter = adapter || (state.up && !state.loopback && state.hasIPv4);
    if (!adapter)
        return false;
    std::istringstream lines{std::string(resolvConf)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string server;
        // Needs a second word on the line: a bare "nameserver" does not count, nor does a line
        // whose first word is "#".
        if (words >> keyword >> server && keyword == "nameserver")
            return true;
    }
    return false;
}

int Util_IsNetworkAvailable()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    // One entry per interface name: an interface counts when it is up and has an IPv4 address.
    std::map<std::string, NetworkInterfaceState> byName;
    // getifaddrs can list an interface several times, once per address, so entries are merged by
    // name. hasIPv4 is set but not cleared, so a later IPv6 entry does not undo it.
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr)
            continue;
        NetworkInterfaceState& state = byName[entry->ifa_name];
        state.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
        state.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            state.hasIPv4 = true;
    }
    freeifaddrs(list);
    std::vector<NetworkInterfaceState> interfaces;
    for (const auto& [name, state] : byName)
        interfaces.push_back(state);
    std::ifstream file("/etc/resolv.conf");
    std::stringstream text;
    // If the file cannot be opened, text stays empty and the result is 0.
    text << file.rdbuf();
    return NetworkUsable(interfaces, text.str()) ? 1 : 0;
}
