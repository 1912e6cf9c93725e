/*
 * Keeps the account's profile, space and type behind one lock, fills them from the service and
 * builds the address for an automatic web sign-in. The two query functions call the service
 * without holding the lock and store the answers through the setters of AccountFigures; readers
 * work on the copy that Get returns. A profile is parsed into the caller's own structure and
 * reaches the shared figures only through SetProfile.
 */
#include "desktop/shell/account_info.h"

#include <cctype>
#include <cstdio>
#include <string>

#include <pugixml.hpp>

#include "desktop/shell/ui_text.h"
#include "desktop/shell/value_format.h"
#include "foundation/base64.h"
#include "platform/utf16.h"

namespace velmo::desktop
{

namespace
{

// The whole text must be digits. Empty text, a sign, a blank or a number too large all give 0,
// which callers cannot tell from a real zero.
uint64_t ParseUnsigned(const std::string& text)
{
    if (text.empty())
        return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, since the product could already wrap around. With value
        // 1844674407370955161 a digit 5 still fits and gives the largest 64-bit number; a digit 6
        // is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

// For element text only: quotes are left alone, so the result does not suit attribute values. Each
// input character is looked at once, so the "&" of an added entity is not escaped again.
std::string EscapeXml(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Letters and digits stay, a blank becomes "+", every other byte "%XX".
std::string FormEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // isalnum follows the locale and may accept bytes above 0x7F; the second test sends those
        // to the "%XX" branch. The unsigned type keeps the argument in the range isalnum allows.
        if (std::isalnum(c) != 0 && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High half first: "=" is 0x3D and becomes "%3D". A real "+" becomes "%2B", so it
            // cannot be mistaken for a blank.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool StartsWithHttps(const std::u16string& address)
{
    static const std::u16string kScheme = u"https://";
    if (address.size() < kScheme.size())
        return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char16_t c = address[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kScheme[i])
            return false;
    }
    return true;
}

} // namespace

AccountFigures::Snapshot AccountFigures::Get() const
{
    // The copy is finished before the guard lets go, so its fields all belong to the same moment.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_data;
}

void AccountFigures::SetProfile(const UserProfileInfo& profile)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces the space figures as well, including any that SetSpace stored earlier.
    m_data.profile = profile;
}

void AccountFigures::SetSpace(uint64_t used, uint64_t total)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_data.profile.m_ullUsedSpace = used;
    m_data.profile.m_ullTotalSpace = total;
}

void AccountFigures::SetLevel(int level, const std::u16string* typeText)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_data.accountLevel = level;
    // A null text changes the level but keeps the type text already stored.
    if (typeText != nullptr)
        m_data.accountType = *typeText;
}

void AccountFigures::SetAccountType(const std::u16string& typeText)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_data.accountType = typeText;
}

// Broken XML, no "profile" element or no "firstname" in it leaves the profile untouched. Past
// those checks every field listed is overwritten, and a missing element turns into empty text or
// zero.
void Util_ParseProfileXml(std::u16string_view xml, UserProfileInfo& profile)
{
    pugi::xml_document document;
    const std::string text = platform::ToUtf8(xml);
    if (!document.load_buffer(text.data(), text.size()))
        return;
    const pugi::xml_node root = document.find_node(
        [](const pugi::xml_node& node) { return std::string_view(node.name()) == "profile"; });
    if (!root)
        return;
    const pugi::xml_node first = root.child("firstname");
    if (!first)
        return;
    const auto textOf = [&](const char* name) {
        return std::string(root.child(name).text().get());
    };
    profile.m_strFirstName = platform::ToUtf16(first.text().get());
    profile.m_strLastName = platform::ToUtf16(textOf("lastname"));
    profile.m_strDisplayName = platform::ToUtf16(textOf("displayname"));
    profile.m_strWebSite = platform::ToUtf16(textOf("website"));
    profile.m_strPhoneNumber = platform::ToUtf16(textOf("phonenumber"));
    profile.m_strAddress = platform::ToUtf16(textOf("address"));
    profile.m_ullTotalSpace = ParseUnsigned(textOf("total-space"));
    profile.m_ullUsedSpace = ParseUnsigned(textOf("used-space"));
}

// The rate of the first row whose limit holds the size applies to the whole size, so the rows must
// stay in rising order. Limits are inclusive: 10 GiB at 0.1 gives 1 GiB, while a size just above
// it falls under 0.06 and gives about 0.6 GiB.
int64_t Util_GetFreeSpaceMargin(uint64_t t)
{
    constexpr uint64_t GiB = 1ull << 30;
    struct Row {
        uint64_t limit;
        double rate;
    };
    static constexpr Row kRows[] = {
        {10 * GiB, 0.1},  {20 * GiB, 0.06},   {30 * GiB, 0.045},  {40 * GiB, 0.035},
        {50 * GiB, 0.03}, {100 * GiB, 0.026}, {300 * GiB, 0.024}, {500 * GiB, 0.0235},
    };
    if (t == 0)
        return 0;
    // Used for sizes above the last row, 500 GiB.
    double rate = 0.0231;
    for (const Row& row : kRows) {
        if (t <= row.limit) {
            rate = row.rate;
            break;
        }
    }
    return static_cast<int64_t>(static_cast<double>(t) * rate);
}

std::u16string Util_BuildAutoLoginQuery(const std::u16string& baseAddress,
                                        const std::u16string& userName,
                                        const std::u16string& storedPassword)
{
    // The query carries the password, so any address other than https comes back without one. The
    // scheme's case does not matter.
    if (!StartsWithHttps(baseAddress))
        return baseAddress;
    const std::u16string password = Util_Base64DecodeAnsi(storedPassword);
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Login_Form>\r\n"
        "<txtEmail>" +
        EscapeXml(platform::ToUtf8(userName)) + "</txtEmail>\r\n<txtPassword>" +
        EscapeXml(platform::ToUtf8(password)) + "</txtPassword>\r\n</Login_Form>\r\n";
    // Base64 text can contain "+", "/" and "=", which have their own meaning in an address;
    // FormEncode turns them into "%XX" afterwards, so the order of the two steps matters.
    const std::u16string encoded = Util_Base64EncodeAnsi(platform::ToUtf16(document));
    return baseAddress + u"?referrer=" + platform::ToUtf16(FormEncode(platform::ToUtf8(encoded)));
}

int QueryAccountSpace(ServiceApi* api, const std::u16string& userName, AccountFigures& figures)
{
    if (api == nullptr)
        return 1;
    std::u16string used, total, server;
    int32_t out = 0;
    // On failure the stored figures stay as they were and the answer is 1.
    if (!api->GetAccountSpace(userName, used, total, server, out).Ok())
        return 1;
    figures.SetSpace(ParseUnsigned(platform::ToUtf8(used)), ParseUnsigned(platform::ToUtf8(total)));
    return 0;
}

void QueryAccountType(ServiceApi* api, AccountFigures& figures, const std::function<void()>& onLost)
{
    if (api == nullptr)
        return;
    int32_t level = 0, second = 0, third = 0;
    const ServiceResult result = api->GetAccountLevel(level, second, third);
    if (result.Lost()) {
        if (onLost)
            onLost();
        return;
    }
    std::u16string text;
    const UiTextEntry* entry = level == 1   ? &uitext::IDS_ACCOUNT_TYPE_FREE
                               : level == 2 ? &uitext::IDS_ACCOUNT_TYPE_PREPAID
                               : level == 3 ? &uitext::IDS_PAY_AS_YOU_GO
                                            : nullptr;
    if (entry != nullptr)
        text = UiText(*entry);
    // A level without a text of its own passes null, so the earlier type text remains.
    figures.SetLevel(level, entry != nullptr ? &text : nullptr);
    const AccountFigures::Snapshot now = figures.Get();
    // The exact comparison keeps the size from being added twice, since a text already carrying it
    // no longer matches. The size is the total stored at this moment; a later SetSpace does not
    // change the text.
    if (now.accountType == u"Pre-Pay")
        figures.SetAccountType(now.accountType + u" ( " +
                               Util_FormatSizeText(now.profile.m_ullTotalSpace) + u")");
}

} // namespace velmo::desktop
