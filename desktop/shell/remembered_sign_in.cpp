/*
 * Keeps one user's sign-in in an ini file; an empty path loads as empty fields and fails to save.
 */
#include "desktop/shell/remembered_sign_in.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ini_file.h"

namespace velmo::desktop
{

namespace
{

constexpr char16_t kSection[] = u"SignIn";

// Only the user's own folders: the file holds the password.
bool MakePrivateFolder(const std::string& folder)
{
    // Searching from 1 skips the leading slash: "/home/a/.config" makes "/home", then "/home/a",
    // then the whole path, when slash is npos.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        // EEXIST is no failure, and a folder already there keeps its mode.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

} // namespace

std::string RememberedSignInPath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is passed over, and HOME is tried next.
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/velmo/signin.ini";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/velmo/signin.ini";
    return {};
}

RememberedSignIn LoadRememberedSignIn(const std::string& path)
{
    RememberedSignIn signIn;
    if (path.empty())
        return signIn;
    signIn.userName = platform::ReadIniString(path, kSection, u"UserName", u"");
    signIn.password = platform::ReadIniString(path, kSection, u"Password", u"");
    return signIn;
}

bool SaveRememberedSignIn(const std::string& path, const RememberedSignIn& signIn)
{
    const size_t slash = path.rfind('/');
    // The folders come first, since the file cannot be created in a missing one.
    if (path.empty() || slash == std::string::npos || !MakePrivateFolder(path.substr(0, slash)))
        return false;
    return platform::WriteIniChanges(path, {{kSection, u"UserName", signIn.userName},
                                            {kSection, u"Password", signIn.password}});
}

} // namespace velmo::desktop
