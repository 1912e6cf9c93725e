#pragma once

#include <optional>
#include <string>

// The files that install the service: its systemd unit, the D-Bus activation file that starts
// it on the first call, and the D-Bus policy that says who may own and call it. They live
// under VELMO_SYSTEM_ROOT (default "/").
inline constexpr char kUnitName[] = "velmo.service";

struct SystemFilePaths {
    std::string unit;       // etc/systemd/system/velmo.service
    std::string activation; // usr/share/dbus-1/system-services/org.velmo.DataExchangeCenter.service
    std::string policy;     // etc/dbus-1/system.d/org.velmo.DataExchangeCenter.conf
};
SystemFilePaths DefaultSystemFilePaths();

// The texts with the program's path filled in (quoted for each file's own syntax); nullopt
// when the path holds a character that neither file can carry (a control character).
std::optional<std::string> RenderUnitFile(const std::string& program);
std::optional<std::string> RenderActivationFile(const std::string& program);
std::string PolicyFileText();

// Writes the file atomically, mode 0644, making missing folders (0755). False with a reason.
bool InstallSystemFile(const std::string& path, const std::string& text, std::string* error);
// Removes the file; a missing file counts as removed. False with a reason.
bool RemoveSystemFile(const std::string& path, std::string* error);

// Texts of service/system/, compiled in.
extern const char kUnitFileTemplate[];
extern const char kActivationFileTemplate[];
extern const char kPolicyFileText[];
