// Feeds arbitrary bytes to the reply decoders of all three managers and to the transfer body
// splitter. The first byte picks the request id the reply is taken to answer; the rest is
// decoded both as a framed transfer body and as a reply XML text on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/utf16.h"
#include "server/protocol_access.h"

namespace
{

class FuzzEnvironment : public ProtocolEnvironment
{
  public:
    std::int32_t CurrentSessionId() override { return 1; }
    std::u16string LocalMachineGuid() override { return u"G"; }
    std::u16string UpdatePackageUrl() override { return u""; }
    std::u16string ReadTotalSpace() override { return u"1000"; }
    void StoreUsedSpace(const std::u16string&) override {}
    std::u16string DefaultErrorDescription() override { return u""; }
};

void DecodeAll(std::uint32_t requestId, const std::u16string& text)
{
    FuzzEnvironment env;
    const COnlineStorageAccessProtocol protocol(&env);
    LoginReplyOutputs login;
    protocol.DecodePayload_OLM(text, requestId, login);

    CONAccessResults results;
    std::vector<std::u16string> busTimestamps;
    std::vector<std::unique_ptr<CTimeStampItem>> timestamps;
    std::vector<std::unique_ptr<CVersionItem>> versions;
    std::vector<std::unique_ptr<CMachineItem>> machines;
    std::vector<CFolderItem> folders;
    std::vector<std::unique_ptr<CFileItem>> files;
    results.m_pBackupSetTimestamps = &busTimestamps;
    results.m_pTimeStampArray = &timestamps;
    results.m_pVersionArray = &versions;
    results.m_pMachineArray = &machines;
    results.m_pFolderArray = &folders;
    results.m_pFileArray = &files;
    protocol.DecodePayload_ONM(text, requestId, CONMRequest(), results);

    TransferReplyOutputs transfer;
    protocol.DecodePayload_OTM(text, requestId, transfer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint32_t requestId = PROTOCOL_ID_SIGNIN + data[0] % 25;
    const std::span<const std::uint8_t> body(data + 1, size - 1);

    const COTMInputPayload payload(body);
    if (payload.IsWellFormed())
        DecodeAll(requestId, payload.m_strText);

    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    DecodeAll(requestId, velmo::platform::ToUtf16(text));
    return 0;
}
