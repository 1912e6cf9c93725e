#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/testserver/backup_store.h"
#include "tools/testserver/request_parser.h"
#include "tools/testserver/transfer_body.h"

// The server's answer to each operation: one function per endpoint, each taking the parsed
// request and giving the reply document. They lock the store themselves.
namespace testserver
{

// Result code the server gives a request whose session is unknown, ended or expired.
inline constexpr int kSessionExpired = 22;

struct TransferOptions {
    // Send downloaded blocks as the body's data part instead of Base64 in "blockpayload".
    bool blocksInDataPart = false;
};

// Login, Logout and GetProfile.
std::string HandleLoginRequest(BackupStore& store, const ProtocolRequest& request);
// Ids 213..225 for the session named in the request's query.
std::string HandleNetworkRequest(BackupStore& store, int32_t sessionId,
                                 const ProtocolRequest& request);
// Ids 204..212; data is the request body's data part (UploadBlock's block).
TransferBody HandleTransferRequest(BackupStore& store, int32_t sessionId,
                                   const ProtocolRequest& request, std::string_view data,
                                   const TransferOptions& options);

// A reply that carries only the result element (fault injection, refused sessions). A Login
// code outside the ones the client knows also carries it as "error-code".
std::string ResultOnlyReply(const ProtocolRequest& request, int code);

// Base64 of the account's profile document (total space, used space, level).
std::string ProfileOf(BackupStore& store, std::string_view email);

// A page of a list of n items: page numbers start at 0 (a negative one is read as 0); rows 0
// or less means one page with everything.
struct PageRange {
    size_t begin = 0;
    size_t end = 0;
    int page = 0;
};
PageRange PageOf(size_t count, int page, int rows);

// atoi-like reading of a request value: leading blanks, a sign, digits; 0 without digits.
int64_t ParamInt(const ProtocolRequest& request, std::string_view name);

} // namespace testserver
