/*
 * Turns account text into a list of AccountConfig. ReadAccountsFile loads the text and hands it to
 * ParseAccounts, which opens an account at each section line and passes the key lines below it to
 * SetValue. One bad line makes the whole result nullopt, so a caller gets no partial list.
 */
#include "tools/testserver/account_config.h"

#include <fstream>
#include <sstream>

#include "tools/testserver/text_fields.h"

namespace testserver
{
namespace
{

// Stores one value; false means an unknown key, a bad number or one out of range. A key given
// twice in a section keeps its last value.
bool SetValue(AccountConfig& account, std::string_view key, std::string_view value)
{
    auto number = [&]() { return ReadDecimal(value); };
    if (key == "email") {
        account.email = value;
    } else if (key == "password") {
        account.password = value;
    } else if (key == "zip-password") {
        account.zipPassword = value;
    } else if (key == "update-url") {
        account.update.url = value;
    } else {
        const auto n = number();
        if (!n)
            return false;
        // The upper limits make the casts to int lossless, and the flags take 0 or 1 alone:
        // "inactive = 2" falls through to false.
        if (key == "quota")
            account.quota = *n;
        else if (key == "level" && *n <= 1000)
            account.level = static_cast<int>(*n);
        else if (key == "bandwidth" && *n <= 0x7FFFFFFF)
            account.bandwidth = static_cast<int>(*n);
        else if (key == "machine-limit" && *n <= 100000)
            account.machineLimit = static_cast<int>(*n);
        else if (key == "inactive" && *n <= 1)
            account.inactive = *n == 1;
        else if (key == "update-version" && *n <= 0x7FFFFFFF)
            account.update.version = static_cast<int>(*n);
        else if (key == "update-size")
            account.update.size = *n;
        else if (key == "update-required" && *n <= 1)
            account.update.required = *n == 1;
        else
            return false;
    }
    return true;
}

} // namespace

std::optional<std::vector<AccountConfig>> ParseAccounts(std::string_view text, std::string* error)
{
    std::vector<AccountConfig> accounts;
    std::istringstream lines{std::string(text)};
    std::string raw;
    int lineNumber = 0;
    // Reads lineNumber when called, so the message names the line reached by then.
    auto fail = [&](const char* why) -> std::optional<std::vector<AccountConfig>> {
        if (error != nullptr)
            *error = "accounts line " + std::to_string(lineNumber) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(lines, raw)) {
        ++lineNumber;
        // A view into raw, valid until the next getline overwrites it.
        const std::string_view line = TrimBlanks(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line == "[account]") {
            accounts.emplace_back();
            continue;
        }
        if (accounts.empty())
            return fail("value outside an [account] section");
        // Splits at the first equals sign, so "password = a=b" gives the password "a=b".
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return fail("expected key = value");
        // Never echo the value: it may be a password.
        if (!SetValue(accounts.back(), TrimBlanks(line.substr(0, equals)),
                      TrimBlanks(line.substr(equals + 1))))
            return fail("unknown key or bad number");
    }
    // Checked after the loop, since the email may stand anywhere in its section.
    for (const auto& account : accounts) {
        if (account.email.empty())
            return fail("an account has no email");
    }
    return accounts;
}

std::optional<std::vector<AccountConfig>> ReadAccountsFile(const std::string& path,
                                                           std::string* error)
{
    // A file that cannot be opened counts as having no accounts, which callers can tell from
    // nullopt, the sign of a malformed one.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::vector<AccountConfig>{};
    std::ostringstream text;
    text << in.rdbuf();
    return ParseAccounts(text.str(), error);
}

// Splits at the first colon: "ann:x:y" gives the email "ann" and the password "x:y". An empty
// email is refused, an empty password is not, and the other fields keep their defaults.
std::optional<AccountConfig> ParseSeedAccount(std::string_view spec)
{
    const size_t colon = spec.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    AccountConfig account;
    account.email = spec.substr(0, colon);
    account.password = spec.substr(colon + 1);
    return account;
}

} // namespace testserver
