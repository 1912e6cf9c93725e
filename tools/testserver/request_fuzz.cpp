// Request bodies as the server reads them: transfer framing, then the document with each path
// encoding. Nothing may crash, whatever a client sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/testserver/payload_cipher.h"
#include "tools/testserver/request_parser.h"
#include "tools/testserver/transfer_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto body = testserver::ParseTransferBody(input))
        testserver::ParseProtocolRequest(body->xml, testserver::PathEncoding::FirstFileFullPath,
                                         nullptr);
    testserver::ParseProtocolRequest(input, testserver::PathEncoding::AllPathElements, nullptr);
    testserver::ParseProtocolRequest(input, testserver::PathEncoding::None, nullptr);
    testserver::DecodeTextBody("0123456789abcdef", input);
    testserver::RawInflate(input, 1 << 20);
    return 0;
}
