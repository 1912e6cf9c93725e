#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/shell/service_api.h"

namespace velmo::desktop
{

struct UserProfileInfo {
    std::u16string m_strFirstName;
    std::u16string m_strLastName;
    std::u16string m_strDisplayName;
    std::u16string m_strWebSite;
    std::u16string m_strPhoneNumber;
    std::u16string m_strAddress;
    uint64_t m_ullTotalSpace = 0; // bytes
    uint64_t m_ullUsedSpace = 0;
};

// The signed-in account as the desktop program shows it. The main thread and the status
// polling thread both refresh it, so it is kept under one lock and read as a copy.
class AccountFigures
{
  public:
    struct Snapshot {
        UserProfileInfo profile;
        int accountLevel = 0;       // 1, 2 or 3; 0 when it could not be asked
        std::u16string accountType; // the plan's display text
    };

    Snapshot Get() const;
    void SetProfile(const UserProfileInfo& profile);
    void SetSpace(uint64_t used, uint64_t total);
    // Sets the level; the type text changes only when typeText is given.
    void SetLevel(int level, const std::u16string* typeText);
    void SetAccountType(const std::u16string& typeText);

  private:
    mutable std::mutex m_lock;
    Snapshot m_data;
};

// Reads the account profile XML into profile. Nothing changes without a "profile" element with
// a "firstname" child; a missing element gives an empty text, a space that is not an unsigned
// decimal number 0.
void Util_ParseProfileXml(std::u16string_view xml, UserProfileInfo& profile);

// The free space below which more space is suggested, for the total space in bytes.
int64_t Util_GetFreeSpaceMargin(uint64_t totalSpace);

// The base address followed by the automatic web sign-in query (the form-encoded Base64 of a
// small XML document with the e-mail and the password). The query carries the password, so it
// is appended to https:// addresses only; any other address is returned unchanged.
std::u16string Util_BuildAutoLoginQuery(const std::u16string& baseAddress,
                                        const std::u16string& userName,
                                        const std::u16string& storedPassword);

// Refreshes the used and total space from the service. 0 refreshed, 1 otherwise (no
// connection or a failed call; the loss rule is left to the caller's next call).
int QueryAccountSpace(ServiceApi* api, const std::u16string& userName, AccountFigures& figures);
// Refreshes the account level and its plan text. onLost runs when the service is gone.
void QueryAccountType(ServiceApi* api, AccountFigures& figures,
                      const std::function<void()>& onLost);

} // namespace velmo::desktop
