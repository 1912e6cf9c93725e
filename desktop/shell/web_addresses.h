#pragma once

#include <string>

// The web addresses of the product's own site that the program opens. Every address is
// https://, since the account pages carry the web sign-in query.
namespace velmo::desktop
{

#ifndef VELMO_WEB_HOST
#define VELMO_WEB_HOST "www.velmo.com"
#endif

inline constexpr char16_t kWebHost[] = u"" VELMO_WEB_HOST;
inline constexpr char16_t kSupportAddress[] = u"https://" VELMO_WEB_HOST "/support";
inline constexpr char16_t kLicenseAddress[] = u"https://" VELMO_WEB_HOST "/license";
inline constexpr char16_t kSignUpAddress[] = u"https://" VELMO_WEB_HOST "/signup";
inline constexpr char16_t kResetPasswordAddress[] = u"https://" VELMO_WEB_HOST "/reset-password";

// "https://" + the web server the service reports + path.
inline std::u16string AccountAddress(const std::u16string& webServer, const std::u16string& path)
{
    return u"https://" + webServer + path;
}

} // namespace velmo::desktop
