#pragma once

#include <string>

// Where the service and the desktop program keep things. Every location can be moved by an
// environment variable so tests run unprivileged in a temporary folder.
namespace velmo::platform {

// Client data folder: VELMO_DATA_DIR, else /var/lib/velmo/VelmoClient.
std::string DataDir();

// Update folder, beside the data folder: VELMO_UPDATE_DIR, else "VelmoUpdate" in the data
// folder's parent (/var/lib/velmo/VelmoUpdate). Downloaded update packages lie there, readable
// by the group velmo, which the 0700 data folder is not.
std::string UpdateDir();

// Program folder (Options.ini, English.ini, res/): VELMO_PROGRAM_DIR, else the folder of the
// running executable.
std::string ProgramDir();

// Registry store file: VELMO_REGISTRY, else /var/lib/velmo/registry.
std::string RegistryFile();

// D-Bus system bus address: DBUS_SYSTEM_BUS_ADDRESS, else empty (the library's default bus).
std::string SystemBusAddress();

// Event-log file for tests: VELMO_EVENTLOG; empty means syslog.
std::string EventLogFile();

// Trusted CA file for the HTTPS sign-in: VELMO_CA_FILE; empty means the system store.
std::string CaFile();

// Prefix of the system folders the service installs its unit, bus activation and bus policy
// files into: VELMO_SYSTEM_ROOT, else "/".
std::string SystemRoot();

// The home folder whose trash takes every file a restore replaces: VELMO_TRASH_HOME (tests, so a
// run never fills the machine's trash); empty means each file's owner's own home.
std::string TrashHomeOverride();

// The service manager's command-line tool: VELMO_SYSTEMCTL, else "systemctl" (looked up on the
// PATH).
std::string SystemctlProgram();
// The tool that adds the system group: VELMO_GROUPADD, else "/usr/sbin/groupadd".
std::string GroupAddProgram();

// The service's own Options.ini, in the program folder. The control interface reads and writes
// this file whatever path the desktop program passes: the service never opens a path another
// program names.
std::string OptionsIniPath();

// Joins a folder and a name with exactly one '/'.
std::string JoinPath(const std::string& folder, const std::string& name);

} // namespace velmo::platform
