#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The accounts the server knows, from a small config file of "[account]" sections with
// "key = value" lines (see README.md in this folder), or seeded on the command line.
namespace testserver
{

struct UpdateOffer {
    int version = 0; // the offered client version number (a*1000000 + b*10000 + c); 0 = none
    std::string url;
    uint64_t size = 0;
    bool required = false; // a client below the version is refused until it updates
};

struct AccountConfig {
    std::string email;
    std::string password;
    std::string zipPassword = "zip-password";
    uint64_t quota = uint64_t{10} << 30; // bytes
    int level = 1;
    int bandwidth = 0;    // bytes per second, 0 = the client's default
    int machineLimit = 0; // 0 = no limit
    bool inactive = false;
    UpdateOffer update;
};

// A missing file gives an empty list; a malformed line is an error.
std::optional<std::vector<AccountConfig>> ReadAccountsFile(const std::string& path,
                                                           std::string* error);
std::optional<std::vector<AccountConfig>> ParseAccounts(std::string_view text, std::string* error);

// "email:password" (the password may itself hold colons).
std::optional<AccountConfig> ParseSeedAccount(std::string_view spec);

} // namespace testserver
