#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

// Configuration and identity of this computer as every part of the service reads it: values of
// the registry store, the server host names with their built-in defaults, the sign-in's machine
// GUID and user name, the installed version and program folder (fixed when the program is
// built), the computer name, new GUID texts, dotted version numbers, time conversions and the
// "SkipLockedFile" option.
namespace velmo::platform
{

// Values fixed when the program is built.
struct BuildSettings {
    std::u16string displayVersion;    // the installed version, dotted
    std::u16string installDir;        // the installed program folder
    std::u16string defaultServerHost; // backup server used until the registry names another
    std::u16string defaultWebHost;    // web site used until the registry names another
};
const BuildSettings& BuiltInSettings();

// The uninstall entry whose "DisplayVersion" and "Install_Dir" are the built-in settings.
inline constexpr std::u16string_view kUninstallKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmo";

// The registry functions against one store file; the Util_ functions use RegistryFile().
std::u16string ReadRegString(const RegistryStore& store, std::u16string_view valueName,
                             std::u16string_view key);
int WriteRegString(const RegistryStore& store, std::u16string_view text,
                   std::u16string_view valueName, std::u16string_view key);
std::uint32_t ReadRegDword(const RegistryStore& store, std::u16string_view key,
                           std::u16string_view valueName);
int WriteRegDword(const RegistryStore& store, std::uint32_t number, std::u16string_view key,
                  std::u16string_view valueName);

// The values read once and then kept. The process has one (ProcessConfig); tests make their own.
// The registry's values are kept for the store they were read from: pointed at another store,
// the cache reads that one once.
class ConfigCache
{
  public:
    ConfigCache(std::function<std::string()> registryPath, BuildSettings settings);

    std::u16string GetServerName();
    std::u16string GetServerWebName();
    std::u16string GetDisplayVersion();
    std::u16string GetComputerName();
    std::u16string GetClientVersion();
    std::u16string GetSystemCharset();

  private:
    // The store named now; the registry's values kept from another are forgotten. Under m_lock.
    RegistryStore Store();

    std::function<std::string()> m_registryPath;
    BuildSettings m_settings;
    std::mutex m_lock;
    std::string m_readFrom; // the store the registry's values below came from
    std::u16string m_serverName;
    std::u16string m_serverWebNameOfServer; // as GetServerName read it
    std::u16string m_serverWebName;         // as GetServerWebName read it
    std::u16string m_computerName;
    std::u16string m_clientVersion;
    std::u16string m_charset;
};
ConfigCache& ProcessConfig();

// "GB2312" for a Simplified Chinese locale name (zh_CN...), "ANSI" for any other.
std::u16string SystemCharsetForLocale(std::string_view locale);

// Makes a folder path end with "/". False for an empty path.
bool NormalizeModulePath(std::string& folder);

} // namespace velmo::platform

// Registry values: texts are trimmed and empty when the key or value is missing; numbers are
// 0 then. Opening a key creates it. Writes return 1 when written, 0 otherwise.
std::u16string Util_ReadRegString(std::u16string_view valueName, std::u16string_view key);
int Util_WriteRegString(std::u16string_view text, std::u16string_view valueName,
                        std::u16string_view key);
std::uint32_t Util_ReadRegDword(std::u16string_view key, std::u16string_view valueName);
int Util_WriteRegDword(std::uint32_t number, std::u16string_view key,
                       std::u16string_view valueName);

std::u16string Util_GetServerName();
std::u16string Util_GetServerWebName();
std::u16string Util_GetLocalMachineGUID();
std::u16string Util_GetSignInUserName();
std::u16string Util_GetDisplayVersion();
std::u16string Util_GetInstallDir();
std::u16string Util_GetClientVersion();
std::u16string Util_GetComputerName();
std::u16string Util_GetSystemCharset();

// A new random GUID as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper case, no braces); the
// previous text when the system's random source fails.
std::u16string Util_CreateGuidString();

// "a.b.c" gives a * 1000000 + b * 10000 + c (32 bits); fewer than three parts give 0.
std::uint32_t Util_VersionToNumber(std::u16string_view version);

// Seconds since 1970: a UTC moment to the same wall-clock time counted as if it were UTC, and
// back. A local time that occurs twice gives the earlier moment; one skipped by a clock change
// counts as daylight-saving time. nullopt when the time is out of the system's range.
std::optional<std::int64_t> Util_UtcToLocalTime(std::int64_t utc);
std::optional<std::int64_t> Util_LocalToUtcTime(std::int64_t local);

// "SkipLockedFile" of section "Advanced" in the program folder's Options.ini: 0 only for
// "FALSE"; a missing key counts as set.
int Util_IsSkipLockedFile();
// "BckupOpenFile" of the same section: 0 when the key is missing or "FALSE".
int Util_IsBackupOpenFile();
