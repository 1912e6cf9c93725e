#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/testserver/account_config.h"
#include "tools/testserver/fault_injection.h"

// What the program is told on its command line (see Usage()).
namespace testserver
{

struct ServerOptions {
    std::string dataFolder;
    int httpPort = 0;    // network and transfer endpoints; 0 = any free port
    int httpsPort = 0;   // sign-in endpoint; 0 = any free port
    int sharedPort = -1; // one port for both (TLS told apart by its first byte); -1 = none
    std::string certFile;
    std::string keyFile;
    std::string accountsFile; // empty = <data>/accounts.conf
    std::vector<AccountConfig> seedAccounts;
    std::vector<FaultRule> faults;
    int blockDelayMs = 0;
    bool chunkedReplies = false;
    bool blocksInDataPart = false;
};

std::optional<ServerOptions> ParseCommandLine(const std::vector<std::string>& args,
                                              std::string* error);
const char* Usage();

} // namespace testserver
