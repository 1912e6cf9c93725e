/*
 * Produces the texts of the files that install the service, and writes or removes such files. A
 * program path is first checked for control characters, then quoted by the rules of the target
 * file, then put in place of the mark in a template. Rendering touches no disk; InstallSystemFile
 * and RemoveSystemFile do, and they set the error text only on failure.
 */
#include "service/system_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/locations.h"

namespace {

// Stands without quotes in the templates, since the quoting functions supply them.
constexpr char kProgramMark[] = "@PROGRAM@";

// Quoting cannot contain a line break: the rest of the path would be read as a directive of its
// own. The render functions therefore refuse such a path.
bool HasControlCharacter(const std::string& text)
{
    // Unsigned, so that the bytes of UTF-8 letters (0x80 and above) do not turn negative and count
    // as control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// A quoted word for systemd's ExecStart: backslash escapes, and "%" and "$" doubled so they
// are taken literally rather than as specifiers or variables.
std::string QuoteForUnit(const std::string& path)
{
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        // Adds the first of the two characters; the line below adds the second. 100%$HOME becomes
        // 100%%$$HOME.
        if (c == '%' || c == '$')
            quoted += c;
        quoted += c;
    }
    return quoted + "\"";
}

// A quoted word for the bus's Exec line (shell-like double quotes).
std::string QuoteForActivation(const std::string& path)
{
    std::string quoted = "\"";
    for (char c : path) {
        // A percent sign is not special here and stays single: 100%$HOME becomes 100%\$HOME.
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Replaces the first mark only; text without one comes back unchanged. The inserted value is not
// searched again, so a path that contains the mark is kept as it is.
std::string Fill(const std::string& text, const std::string& value)
{
    std::string filled = text;
    const std::size_t at = filled.find(kProgramMark);
    if (at != std::string::npos)
        filled.replace(at, std::strlen(kProgramMark), value);
    return filled;
}

} // namespace

SystemFilePaths DefaultSystemFilePaths()
{
    using velmo::platform::JoinPath;
    const std::string root = velmo::platform::SystemRoot();
    // The values follow the order of the members in SystemFilePaths.
    return SystemFilePaths{
        JoinPath(root, std::string("etc/systemd/system/") + kUnitName),
        JoinPath(root, "usr/share/dbus-1/system-services/org.velmo.DataExchangeCenter.service"),
        JoinPath(root, "etc/dbus-1/system.d/org.velmo.DataExchangeCenter.conf"),
    };
}

std::optional<std::string> RenderUnitFile(const std::string& program)
{
    if (HasControlCharacter(program))
        return std::nullopt;
    return Fill(kUnitFileTemplate, QuoteForUnit(program));
}

std::optional<std::string> RenderActivationFile(const std::string& program)
{
    if (HasControlCharacter(program))
        return std::nullopt;
    return Fill(kActivationFileTemplate, QuoteForActivation(program));
}

std::string PolicyFileText()
{
    return kPolicyFileText;
}

bool InstallSystemFile(const std::string& path, const std::string& text, std::string* error)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // With an error code, a failure is reported through the return value instead of an exception.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        *error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    return velmo::platform::WriteFileAtomically(path, text, 0644, error);
}

bool RemoveSystemFile(const std::string& path, std::string* error)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    *error = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
}
