/*
 * Answers questions about configuration and identity from the registry store, compiled-in
 * settings, the environment, the system and Options.ini. Functions such as ReadRegString work on a
 * given store, and the Util_ functions apply them to the current store file or go through a cache.
 * ConfigCache guards the values it keeps with one mutex; the machine GUID and the two Advanced
 * flags go through RegistryReadCache instead. Anything under the uninstall key is settled before
 * the store is asked. The GUID, version and time helpers need none of this state.
 */
#include "platform/config_utils.h"

#include "platform/ini_file.h"
#include "platform/locations.h"
#include "platform/option_groups.h"
#include "platform/registry_read_cache.h"
#include "platform/utf16.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sys/random.h>
#include <unistd.h>

#ifndef VELMO_DISPLAY_VERSION_TEXT
#error "VELMO_DISPLAY_VERSION_TEXT must be set by the build"
#endif

namespace velmo::platform
{
namespace
{

constexpr std::u16string_view kServerKey = u"SOFTWARE\\Velmo\\Server";
constexpr std::u16string_view kSignInKey = u"SOFTWARE\\Velmo\\SignIn";

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

std::u16string Trim(std::u16string_view text)
{
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return std::u16string(text);
}

// A stored text ends at its first NUL, as it always did.
std::u16string_view UpToNul(std::u16string_view text)
{
    return text.substr(0, text.find(u'\0'));
}

bool IsUninstallKey(std::u16string_view key)
{
    return SameRegistryName(ToUtf8(key), ToUtf8(kUninstallKey));
}

// The uninstall entry's values are settings of the build, not of the store.
std::optional<std::u16string> BuildTimeValue(std::u16string_view key, std::u16string_view valueName)
{
    if (!IsUninstallKey(key))
        return std::nullopt;
    std::string name = ToUtf8(valueName);
    if (SameRegistryName(name, "DisplayVersion"))
        return BuiltInSettings().displayVersion;
    if (SameRegistryName(name, "Install_Dir"))
        return Util_GetInstallDir();
    // An empty text is still an answer and ends the read, so other value names under this key read
    // as empty without asking the store.
    return std::u16string();
}

std::string EnvText(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Seconds east of UTC at a moment, 3600 for Berlin in winter. localtime_r fails when the year does
// not fit its int field, and Util_UtcToLocalTime relies on that to keep its sum off the ends of
// the range.
std::optional<long> UtcOffsetAt(std::int64_t moment)
{
    auto t = static_cast<std::time_t>(moment);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return std::nullopt;
    return local.tm_gmtoff;
}

} // namespace

const BuildSettings& BuiltInSettings()
{
    static const BuildSettings settings{
        ToUtf16(VELMO_DISPLAY_VERSION_TEXT),
        ToUtf16(VELMO_INSTALL_DIR_TEXT),
        ToUtf16(VELMO_DEFAULT_SERVER_HOST_TEXT),
        ToUtf16(VELMO_DEFAULT_WEB_HOST_TEXT),
    };
    return settings;
}

// Takes the value name before the key, while ReadRegDword takes the key first; both are string
// views, so swapped arguments still compile.
std::u16string ReadRegString(const RegistryStore& store, std::u16string_view valueName,
                             std::u16string_view key)
{
    if (auto fixed = BuildTimeValue(key, valueName))
        return *fixed;
    RegistryRead read = store.Read(ToUtf8(key), ToUtf8(valueName));
    if (!read.opened || !read.value || read.value->type != RegistryValueType::String)
        return std::u16string();
    std::u16string text = ToUtf16(read.value->text);
    // The cut comes before the trim: " G-1 \0tail" becomes " G-1 " and then "G-1". Trimming first
    // would leave the space before the NUL.
    return Trim(UpToNul(text));
}

int WriteRegString(const RegistryStore& store, std::u16string_view text,
                   std::u16string_view valueName, std::u16string_view key)
{
    // Cut first, so only the part that will be stored has to be well formed. Outer spaces are
    // stored as given; the read trims them.
    text = UpToNul(text);
    if (IsUninstallKey(key) || !IsWellFormed(text) || !IsWellFormed(valueName) ||
        !IsWellFormed(key))
        return 0;
    return store.WriteString(ToUtf8(key), ToUtf8(valueName), ToUtf8(text)) ? 1 : 0;
}

std::uint32_t ReadRegDword(const RegistryStore& store, std::u16string_view key,
                           std::u16string_view valueName)
{
    if (IsUninstallKey(key))
        return 0;
    RegistryRead read = store.Read(ToUtf8(key), ToUtf8(valueName));
    if (!read.opened || !read.value || read.value->type != RegistryValueType::Dword)
        return 0;
    return read.value->number;
}

int WriteRegDword(const RegistryStore& store, std::uint32_t number, std::u16string_view key,
                  std::u16string_view valueName)
{
    if (IsUninstallKey(key) || !IsWellFormed(valueName) || !IsWellFormed(key))
        return 0;
    return store.WriteDword(ToUtf8(key), ToUtf8(valueName), number) ? 1 : 0;
}

ConfigCache::ConfigCache(std::function<std::string()> registryPath, BuildSettings settings)
    : m_registryPath(std::move(registryPath)), m_settings(std::move(settings))
{
}

// Asks for the path on every call, so a changed one is noticed by the next getter that uses the
// store. The computer name, client version and charset do not come from the store and stay.
// Locking m_lock in here would deadlock, as the callers hold it.
RegistryStore ConfigCache::Store()
{
    std::string path = m_registryPath();
    if (path != m_readFrom) {
        m_serverName.clear();
        m_serverWebNameOfServer.clear();
        m_serverWebName.clear();
        m_readFrom = path;
    }
    return RegistryStore(std::move(path));
}

std::u16string ConfigCache::GetServerName()
{
    std::lock_guard guard(m_lock);
    RegistryStore store = Store();
    // Nothing reads these two; they are cleared as they always were.
    WriteRegDword(store, 0, u"SOFTWARE\\Velmo\\Backup", u"Backup");
    WriteRegDword(store, 0, u"SOFTWARE\\Velmo\\Restore", u"Restore");
    // Empty means not read yet. A name in the store wins; otherwise the default is kept and
    // written back for later readers of the store. If that write fails, the default is returned
    // all the same.
    if (m_serverName.empty()) {
        std::u16string name = ReadRegString(store, u"ServerName", kServerKey);
        if (name.empty()) {
            name = m_settings.defaultServerHost;
            WriteRegString(store, name, u"ServerName", kServerKey);
        }
        m_serverName = name;
        std::u16string web = ReadRegString(store, u"ServerWebName", kServerKey);
        if (web.empty()) {
            web = m_settings.defaultWebHost;
            WriteRegString(store, web, u"ServerWebName", kServerKey);
        }
        m_serverWebNameOfServer = web;
    }
    return m_serverName;
}

// Has no default of its own: on a new store it returns empty text until GetServerName has stored
// the default web host. Empty text does not count as kept, so the next call reads again.
std::u16string ConfigCache::GetServerWebName()
{
    std::lock_guard guard(m_lock);
    RegistryStore store = Store();
    if (m_serverWebName.empty())
        m_serverWebName = ReadRegString(store, u"ServerWebName", kServerKey);
    return m_serverWebName;
}

std::u16string ConfigCache::GetDisplayVersion()
{
    return m_settings.displayVersion;
}

std::u16string ConfigCache::GetComputerName()
{
    std::lock_guard guard(m_lock);
    if (m_computerName.empty()) {
        // One byte is held back and the array is zeroed, so a name of 255 bytes still ends in NUL.
        // After a failure the name stays empty and the next call tries again.
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0)
            m_computerName = ToUtf16(name);
    }
    return m_computerName;
}

std::u16string ConfigCache::GetClientVersion()
{
    std::lock_guard guard(m_lock);
    if (m_clientVersion.empty())
        m_clientVersion = u"1.0.0";
    return m_clientVersion;
}

std::u16string ConfigCache::GetSystemCharset()
{
    std::lock_guard guard(m_lock);
    if (m_charset.empty()) {
        // The first variable that is not empty decides, so with only LANG=zh_CN.UTF-8 set the
        // result is GB2312. Once the charset is kept, changes to the environment no longer count.
        std::string locale = EnvText("LC_ALL");
        if (locale.empty())
            locale = EnvText("LC_MESSAGES");
        if (locale.empty())
            locale = EnvText("LANG");
        m_charset = SystemCharsetForLocale(locale);
    }
    return m_charset;
}

ConfigCache& ProcessConfig()
{
    // RegistryFile is passed as a function, not as its result, so the path is not fixed by the
    // first use.
    static ConfigCache cache(RegistryFile, BuiltInSettings());
    return cache;
}

std::u16string SystemCharsetForLocale(std::string_view locale)
{
    return locale.starts_with("zh_CN") ? u"GB2312" : u"ANSI";
}

bool NormalizeModulePath(std::string& folder)
{
    if (folder.empty())
        return false;
    if (folder.back() != '/')
        folder += '/';
    return true;
}

} // namespace velmo::platform

using namespace velmo::platform;

std::u16string Util_ReadRegString(std::u16string_view valueName, std::u16string_view key)
{
    return ReadRegString(RegistryStore(RegistryFile()), valueName, key);
}

int Util_WriteRegString(std::u16string_view text, std::u16string_view valueName,
                        std::u16string_view key)
{
    return WriteRegString(RegistryStore(RegistryFile()), text, valueName, key);
}

std::uint32_t Util_ReadRegDword(std::u16string_view key, std::u16string_view valueName)
{
    return ReadRegDword(RegistryStore(RegistryFile()), key, valueName);
}

int Util_WriteRegDword(std::uint32_t number, std::u16string_view key, std::u16string_view valueName)
{
    return WriteRegDword(RegistryStore(RegistryFile()), number, key, valueName);
}

std::u16string Util_GetServerName()
{
    return ProcessConfig().GetServerName();
}

std::u16string Util_GetServerWebName()
{
    return ProcessConfig().GetServerWebName();
}

std::u16string Util_GetLocalMachineGUID()
{
    // Asked for every request and every signature query of a scan.
    return RegistryReadCache::Shared().String(u"LocalMachineGUID", kSignInKey);
}

std::u16string Util_GetSignInUserName()
{
    return Util_ReadRegString(u"UserName", kSignInKey);
}

std::u16string Util_GetDisplayVersion()
{
    return ProcessConfig().GetDisplayVersion();
}

std::u16string Util_GetInstallDir()
{
    // Tests and relocated installs name the program folder at run time.
    std::string overridden = EnvText("VELMO_PROGRAM_DIR");
    return overridden.empty() ? BuiltInSettings().installDir : ToUtf16(overridden);
}

std::u16string Util_GetClientVersion()
{
    return ProcessConfig().GetClientVersion();
}

std::u16string Util_GetComputerName()
{
    return ProcessConfig().GetComputerName();
}

std::u16string Util_GetSystemCharset()
{
    return ProcessConfig().GetSystemCharset();
}

std::u16string Util_CreateGuidString()
{
    static std::mutex lock;
    static std::u16string last;
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the rest is
    // asked for again. Any other failure returns the last text, which is empty if none was made
    // yet.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard guard(lock);
            return last;
        }
        got += static_cast<std::size_t>(n);
    }
    // The low four bits stay random and the high four become 4: 0xB7 turns into 0x47. In byte 8
    // only the top two bits are fixed, so 0xE5 turns into 0xA5.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    // Covers the copy for the caller as well, so a thread returns its own text even when another
    // replaces last right after.
    std::lock_guard guard(lock);
    last = ToUtf16(text);
    return last;
}

std::uint32_t Util_VersionToNumber(std::u16string_view version)
{
    std::uint32_t parts[3] = {};
    std::size_t count = 0;
    std::size_t start = 0;
    while (count < 3 && start <= version.size()) {
        std::size_t dot = std::min(version.find(u'.', start), version.size());
        std::u16string_view piece = version.substr(start, dot - start);
        if (!piece.empty())
            parts[count++] = static_cast<std::uint32_t>(IniTextToInt(piece));
        start = dot + 1;
    }
    if (count < 3)
        return 0;
    return parts[0] * 1000000u + parts[1] * 10000u + parts[2];
}

std::optional<std::int64_t> Util_UtcToLocalTime(std::int64_t utc)
{
    auto offset = UtcOffsetAt(utc);
    if (!offset)
        return std::nullopt;
    return utc + *offset;
}

std::optional<std::int64_t> Util_LocalToUtcTime(std::int64_t local)
{
    constexpr std::int64_t kDay = 86400;
    // No calendar reaches the ends of the range; stepping a day from them would overflow.
    if (local > std::numeric_limits<std::int64_t>::max() - kDay ||
        local < std::numeric_limits<std::int64_t>::min() + kDay)
        return std::nullopt;
    // The offsets in force around that wall-clock time; one of them holds at the moment sought.
    long offsets[3];
    for (int i = 0; i < 3; ++i) {
        // The local time is treated as UTC here, which is off by less than a day, so looking a day
        // to each side shows the offsets before and after a nearby change.
        auto offset = UtcOffsetAt(local + (i - 1) * kDay);
        if (!offset)
            return std::nullopt;
        offsets[i] = *offset;
    }
    std::optional<std::int64_t> earliest;
    for (long offset : offsets) {
        // An offset counts only if it is in force at the moment it leads to. In Berlin, 02:30 on
        // 2024-10-27 gives 00:30 UTC with +2 and 01:30 UTC with +1; both hold and the earlier
        // wins. For 02:30 on 2024-03-31 neither holds.
        std::int64_t moment = local - offset;
        auto actual = UtcOffsetAt(moment);
        if (actual && *actual == offset && (!earliest || moment < *earliest))
            earliest = moment;
    }
    if (earliest)
        return earliest;
    // Skipped by a clock change: count it with the larger (daylight-saving) offset.
    return local - *std::max_element(offsets, offsets + 3);
}

namespace
{

// A flag of section "Advanced" asked for every file of a backup: Options.ini is parsed again
// only after it was written (a write renames a new file into place), so a change still counts
// from the next file on. missing: the text of a key that is not there.
int CachedAdvancedFlag(std::u16string_view key, std::u16string_view missing)
{
    // Made on first use, shared by both flags and never deleted, so a thread still asking while
    // the program exits does not find it destroyed. The lambda asks for the path anew at each
    // read.
    static RegistryReadCache* cache = new RegistryReadCache(
        OptionsIniPath, [](std::u16string_view name, std::u16string_view fallback) {
            return ReadIniString(OptionsIniPath(), u"Advanced", name, fallback);
        });
    return OptionFlagFromText(cache->String(key, missing));
}

} // namespace

int Util_IsSkipLockedFile()
{
    return CachedAdvancedFlag(u"SkipLockedFile", u"TRUE");
}

int Util_IsBackupOpenFile()
{
    // The key has to match the file's spelling; under another one the option would count as
    // missing and give 0.
    return CachedAdvancedFlag(u"BckupOpenFile", u"FALSE");
}
