#pragma once

#include <optional>
#include <string>
#include <string_view>

// The plain (decrypted) body of a transfer-manager message: a first line, the XML part and the
// data bytes. A request's first line is "\r\n" when it carries no data, else
// "doff=<xml bytes>&dl=<data bytes>\r\n".
namespace testserver
{

struct TransferBody {
    std::string xml;
    std::string data;
};

// The parts of a request body, viewed where they lie in it.
struct TransferBodyView {
    std::string_view xml;
    std::string_view data;
};

// Splits a decrypted request body. Zero bytes that the cipher padding left after the message
// are dropped. Fails when the first line has no line feed or its lengths do not fit.
std::optional<TransferBodyView> ParseTransferBody(std::string_view plain);

// A reply body: always a "doff=X&dl=D\r\n" first line, then the XML, then the data. It has room
// for the cipher's zero padding, so enciphering it in place does not move it.
std::string BuildTransferBody(std::string_view xml, std::string_view data);
// The same, made in the XML's own string (a download block's XML has room for it).
std::string WrapInTransferBody(std::string&& xml, std::string_view data);

} // namespace testserver
