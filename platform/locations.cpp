/*
 * Resolves where the programs find their files, folders, tools and addresses: each function reads
 * one environment variable and falls back to a built-in value. The lookups go through FromEnv or
 * the same test written out, and nothing here creates or checks a path. UpdateDir builds on
 * DataDir, and OptionsIniPath on ProgramDir, so moving the first also moves the default of the
 * second.
 */
#include "platform/locations.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velmo::platform {
namespace {

// A variable that is set but empty counts as unset, so it can't be used to blank out a fallback.
std::string FromEnv(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0')
        return value;
    return fallback;
}

} // namespace

std::string DataDir()
{
    return FromEnv("VELMO_DATA_DIR", "/var/lib/velmo/VelmoClient");
}

std::string UpdateDir()
{
    std::string data = DataDir();
    // Trailing slashes must go before the parent is cut off: "/srv/data/" would otherwise give
    // "/srv/data" instead of "/srv". A lone "/" is kept.
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    const std::size_t slash = data.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : data.substr(0, slash);
    return FromEnv("VELMO_UPDATE_DIR", JoinPath(parent, "VelmoUpdate"));
}

std::string ProgramDir()
{
    if (const char* set = std::getenv("VELMO_PROGRAM_DIR"); set != nullptr && set[0] != '\0')
        return set;
    // The folder the program was started from, looked up once (a folder moved later is not
    // followed): the options are looked at through it for every file a backup packs.
    static const std::string started = [] {
        // With the error code the lookup doesn't throw; on failure the current folder "." stands
        // in for the rest of the run.
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string(".") : exe.parent_path().string();
    }();
    return started;
}

std::string RegistryFile()
{
    return FromEnv("VELMO_REGISTRY", "/var/lib/velmo/registry");
}

std::string SystemBusAddress()
{
    return FromEnv("DBUS_SYSTEM_BUS_ADDRESS", "");
}

std::string EventLogFile()
{
    return FromEnv("VELMO_EVENTLOG", "");
}

std::string CaFile()
{
    return FromEnv("VELMO_CA_FILE", "");
}

std::string SystemRoot()
{
    return FromEnv("VELMO_SYSTEM_ROOT", "/");
}

std::string TrashHomeOverride()
{
    return FromEnv("VELMO_TRASH_HOME", "");
}

std::string SystemctlProgram()
{
    return FromEnv("VELMO_SYSTEMCTL", "systemctl");
}

std::string GroupAddProgram()
{
    return FromEnv("VELMO_GROUPADD", "/usr/sbin/groupadd");
}

std::string OptionsIniPath()
{
    return JoinPath(ProgramDir(), "Options.ini");
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    // An empty folder returns the name untouched, leading slashes included. Otherwise "/a//" and
    // "/b" give "/a/b".
    if (folder.empty())
        return name;
    std::string joined = folder;
    while (joined.size() > 1 && joined.back() == '/')
        joined.pop_back();
    std::size_t start = 0;
    while (start < name.size() && name[start] == '/')
        ++start;
    if (joined != "/")
        joined += '/';
    return joined + name.substr(start);
}

} // namespace velmo::platform
