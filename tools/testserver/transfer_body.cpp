/*
 * Splits a request body into XML and data, and builds reply bodies behind a first line that states
 * both lengths. Parsing copies neither part, so the caller's buffer must outlive the returned
 * views.
 */
#include "tools/testserver/transfer_body.h"

#include <cctype>
#include <cstdint>

#include "tools/testserver/text_fields.h"

namespace testserver
{
namespace
{

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::optional<TransferBodyView> ParseTransferBody(std::string_view plain)
{
    const size_t lineFeed = plain.find('\n');
    if (lineFeed == std::string_view::npos)
        return std::nullopt;
    const std::string_view line = TrimBlanks(plain.substr(0, lineFeed));
    std::string_view rest = plain.substr(lineFeed + 1);
    TransferBodyView body;
    if (line.empty()) {
        // No lengths were given, so trailing zeros can only be stripped; with lengths, bytes past
        // the data are left out by the cut.
        while (!rest.empty() && rest.back() == '\0')
            rest.remove_suffix(1);
        body.xml = rest;
        return body;
    }
    std::optional<uint64_t> xmlLength;
    std::optional<uint64_t> dataLength;
    std::string_view fields = line;
    while (!fields.empty()) {
        const size_t amp = fields.find('&');
        const std::string_view field = fields.substr(0, amp);
        fields = amp == std::string_view::npos ? std::string_view() : fields.substr(amp + 1);
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string key = Lower(field.substr(0, equals));
        const auto value = ReadDecimal(field.substr(equals + 1), 12);
        if (!value)
            return std::nullopt;
        // Other keys are passed over once their value has read as decimal, and a repeated key
        // keeps its last value.
        if (key == "doff")
            xmlLength = value;
        else if (key == "dl")
            dataLength = value;
    }
    // The XML length is checked first, so the subtraction cannot wrap: with 3 bytes in rest,
    // doff=2 leaves 1, and dl=9 is refused.
    if (!xmlLength || !dataLength || *xmlLength > rest.size() ||
        *dataLength > rest.size() - *xmlLength)
        return std::nullopt;
    body.xml = rest.substr(0, *xmlLength);
    body.data = rest.substr(*xmlLength, *dataLength);
    return body;
}

namespace
{

std::string FirstLine(size_t xmlSize, size_t dataSize)
{
    return "doff=" + std::to_string(xmlSize) + "&dl=" + std::to_string(dataSize) + "\r\n";
}

size_t PaddedSize(size_t lineSize, size_t xmlSize, size_t dataSize)
{
    // Rounds up to a multiple of 8: 13 + 4 + 2 = 19 bytes give 24.
    return (lineSize + xmlSize + dataSize + 7) / 8 * 8;
}

} // namespace

std::string BuildTransferBody(std::string_view xml, std::string_view data)
{
    const std::string line = FirstLine(xml.size(), data.size());
    std::string body;
    body.reserve(PaddedSize(line.size(), xml.size(), data.size()));
    return body.append(line).append(xml).append(data);
}

std::string WrapInTransferBody(std::string&& xml, std::string_view data)
{
    const std::string line = FirstLine(xml.size(), data.size());
    xml.reserve(PaddedSize(line.size(), xml.size(), data.size()));
    xml.insert(0, line);
    // append returns an lvalue reference, so without the move the string would be copied, and the
    // copy need not keep the reserved room.
    return std::move(xml.append(data));
}

} // namespace testserver
