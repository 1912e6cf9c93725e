#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The HTTP proxy of the service's connections, from the "Advanced" section of Options.ini.
struct CProxyInfo {
    int32_t enabled = 0;    // 1: connect through the proxy
    std::u16string address; // host name or dotted IPv4 address
    int32_t port = 0;
    int32_t loginFlag = 0; // loaded, consulted by nothing
    std::u16string domain; // loaded, consulted by nothing
    std::u16string userName;
    std::u16string password;
};

// Loads the process-wide record from Options.ini of the program folder (or the given file);
// missing keys give the defaults. Always 1.
int Util_ReadProxySettings();
int Util_ReadProxySettings(const std::string& iniPath);
// A consistent copy of the process-wide record (proxy off until the first load).
CProxyInfo CurrentProxySettings();

// 1 when an IPv4 network interface other than loopback is up and a name server is
// configured, else 0.
int Util_IsNetworkAvailable();

// The decision of Util_IsNetworkAvailable on given inputs.
struct NetworkInterfaceState {
    bool up = false; // administratively up and running
    bool loopback = false;
    bool hasIPv4 = false;
};
bool NetworkUsable(const std::vector<NetworkInterfaceState>& interfaces,
                   std::string_view resolvConf);
