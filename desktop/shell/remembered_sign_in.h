#pragma once

#include <string>

// The sign-in the desktop program remembers for the user running it. It is kept in that user's
// own settings, never in the service, where any member of the group could ask for it.
namespace velmo::desktop
{

struct RememberedSignIn {
    std::u16string userName;
    std::u16string password; // as the application keeps it (Base64); never logged
};

// "velmo/signin.ini" under $XDG_CONFIG_HOME, else under ~/.config; empty when neither is known.
std::string RememberedSignInPath();

// A missing or unreadable file remembers nothing.
RememberedSignIn LoadRememberedSignIn(const std::string& path);
// Writes the file whole, mode 0600, its folder made 0700 when missing. False when it cannot.
bool SaveRememberedSignIn(const std::string& path, const RememberedSignIn& signIn);

} // namespace velmo::desktop
