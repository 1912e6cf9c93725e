#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/network_records.h"
#include "server/protocol_ids.h"
#include "server/transfer_payload.h"

class XmlCursor;

class CBlockArrayFile;
struct CDownloadJob;
struct CUploadJob;

// What the encoders and decoders need of the rest of the service. The service wires these to
// the sign-in session, the registry and its global state; tests pass their own.
class ProtocolEnvironment
{
  public:
    virtual ~ProtocolEnvironment() = default;
    // Numeric session id of the current sign-in, read under the sign-in manager's lock.
    virtual std::int32_t CurrentSessionId() = 0;
    // The stored machine GUID ("LocalMachineGUID").
    virtual std::u16string LocalMachineGuid() = 0;
    // Download address of the update package from the last successful sign-in.
    virtual std::u16string UpdatePackageUrl() = 0;
    // The account's total space text ("Totalspace"); empty when unknown.
    virtual std::u16string ReadTotalSpace() = 0;
    // Stores the account's used space (in memory and as "Usedspace").
    virtual void StoreUsedSpace(const std::u16string& usedSpace) = 0;
    // Description given to a refused sign-in that brings none: the product's web address.
    virtual std::u16string DefaultErrorDescription() = 0;
};

// The eleven values of a Login request, in the order the sign-in manager fills them.
struct LoginRequestValues {
    std::u16string clientVersion;    // "velmo-client-version"
    std::int32_t productVersion = 0; // "Velmo-version": a x 1000000 + b x 10000 + c
    std::int32_t loginLevel = 0;     // 1 automatic sign-in at start, 2 by the user or relogin
    std::u16string machineGuid;
    std::u16string serialNumber;
    std::u16string osVersion;
    std::u16string machineEncoding; // "machine-encode"
    std::u16string computerName;
    std::u16string emailAddress;
    std::u16string password;
    std::int32_t sessionId = 0; // Logout, GetProfile
};

// The fifteen outputs of the Login reader. A field the reply does not reach keeps the value
// the caller put there.
struct LoginReplyOutputs {
    std::int32_t actionResult = 0;
    std::int32_t errorCode = 0;
    std::u16string machineGuid;
    std::u16string userId;
    std::int32_t sessionId = 0;
    std::u16string sessionSecret;
    std::u16string zipPassword;
    std::int32_t bandwidth = 0;
    std::u16string profile;
    std::u16string errorDescription;
    std::int32_t versionNumber = 0;
    std::u16string downloadUrl; // the same text goes into both download fields
    std::u16string updateUrl;
    std::int32_t downloadSize = 0;
    std::int32_t isNewMachine = 0;
};

// The five output places of the transfer-manager reader; each reply fills some of them.
struct TransferReplyOutputs {
    // CreateUpload: upload id; UploadBlock, DownloadBlock: block result; QueryFilePhysicalSize:
    // asset size; BackingCancel: action result; RequestUploadOverStatus: status.
    std::int32_t value = 0;
    // UploadBlock: profile; DownloadBlock: the block's Base64 as sent.
    std::u16string text;
    // RequestUploadOverStatus: progress.
    std::int32_t progress = 0;
    // UploadBlock: used space; RequestUploadOverStatus: move result.
    std::int64_t size = 0;
    // CreateUpload, UploadBlock: version value.
    std::u16string versionValue;
};

// Results of the transfer-manager reader besides 0 (unreadable) and 1 (read).
inline constexpr int OTM_RESULT_UNREADABLE = 0;
inline constexpr int OTM_RESULT_READ = 1;
inline constexpr int OTM_RESULT_NO_SPACE = 2;
inline constexpr int OTM_RESULT_EXPIRED = 6;
inline constexpr int OTM_RESULT_COMPUTER_DELETED = 9;
inline constexpr int OTM_RESULT_TIMESTAMP_EXPIRED = 13;
inline constexpr int OTM_RESULT_SESSION_EXPIRED = 22; // CreateUpload: the session is gone

// Encoders and decoders of the XML protocol of the three server managers. Requests are
// built as one text, one element per line, each line ended by CR LF:
//     <?xml version='1.0'?>
//     <qvp version='1.0'>
//     <protocol-id>NAME</protocol-id>
//     <protocol-params>
//     ...one line per parameter...
//     </protocol-params>
//     </qvp>
// Every text value is written with numeric references for & < > " ' and every path value
// ("filefullpath", the folder "path" of the folder list) as the Base64 of its UTF-8 bytes.
// Replies are read with a forward search in a fixed element order; a reply must carry the id
// of the request it answers.
class COnlineStorageAccessProtocol
{
  public:
    explicit COnlineStorageAccessProtocol(ProtocolEnvironment* environment = nullptr)
        : m_environment(environment)
    {
    }
    virtual ~COnlineStorageAccessProtocol() = default;

    static std::u16string GetProtocolName(std::uint32_t id) { return ::GetProtocolName(id); }
    static std::uint32_t GetProtocolID(std::u16string_view name) { return ::GetProtocolID(name); }

    // Request texts. Each returns 1; 0 (and an empty text) only when a time value cannot be
    // written or, for UploadBlock, the block cannot be read whole from the package. An id outside the encoder's range gives an envelope with no parameters.
    int EncodePayload_OLM(std::u16string& request, std::uint32_t id,
                          const LoginRequestValues& values) const;
    int EncodePayload_ONM(const CONMRequest& request, std::u16string& text, std::uint32_t id) const;
    // May fill the job's empty machine GUID with the stored one. UploadBlock also carries the
    // bytes of block blockIndex as the payload's data.
    int EncodePayload_OTM(CUploadJob& job, CBlockArrayFile& blockFile, std::int32_t blockIndex,
                          std::uint32_t id, COTMOutputPayload& payload) const;
    int EncodePayload_OTMDownload(const CDownloadJob& job, CBlockArrayFile& blockFile,
                                  std::int32_t blockIndex, std::uint32_t id,
                                  COTMOutputPayload& payload) const;

    // Parameter lines of each encoder; the empty text for an id outside its range. False when
    // a time value cannot be written.
    bool Util_EncodeParams_OLM(std::uint32_t id, const LoginRequestValues& values,
                               std::u16string& params) const;
    bool Util_EncodeParams_ONM(const CONMRequest& request, std::uint32_t id,
                               std::u16string& params) const;
    bool Util_EncodeParams_OTM(CUploadJob& job, std::uint32_t id, CBlockArrayFile& blockFile,
                               std::int32_t blockIndex, COTMOutputPayload& params) const;
    bool Util_EncodeParams_OTMDownload(const CDownloadJob& job, std::uint32_t id,
                                       CBlockArrayFile& blockFile, std::int32_t blockIndex,
                                       COTMOutputPayload& params) const;

    // Login-manager reply to a request of requestId (201-203). True when read.
    bool DecodePayload_OLM(std::u16string_view reply, std::uint32_t requestId,
                           LoginReplyOutputs& outputs) const;
    // Network-manager reply to a request of requestId (213-225). 1 when read, else 0.
    int DecodePayload_ONM(std::u16string_view reply, std::uint32_t requestId,
                          const CONMRequest& request, CONAccessResults& results) const;
    // Transfer-manager reply to a request of requestId (204-212): one of the OTM_RESULT_ codes.
    int DecodePayload_OTM(std::u16string_view reply, std::uint32_t requestId,
                          TransferReplyOutputs& outputs) const;
    // A DownloadBlock or DownloadUpdateFile reply read from its UTF-8 text as DecodePayload_OTM
    // reads it. The text is parsed in place (it is changed and must outlive the cursor); the
    // block's Base64 is left where it stands in it (empty without a payload).
    int DecodeDownloadBlockReply(std::span<char> utf8Reply, std::uint32_t requestId,
                                 XmlCursor& cursor, std::int32_t& blockResult,
                                 std::string_view& payload) const;

  private:
    ProtocolEnvironment* m_environment;
};
