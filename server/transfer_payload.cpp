/*
 * Builds and splits the plain body of a transfer message, in which a first line gives the byte
 * lengths of the XML and data parts that follow. On the way out the text is turned into UTF-8 and
 * measured before that line is written, since the lengths count bytes and not characters. On the
 * way in the line is parsed first, and both lengths are checked against the bytes present before
 * anything is cut out. A reply that fails a check stays empty and is not marked well-formed, so
 * callers should ask IsWellFormed first.
 */
#include "server/transfer_payload.h"

#include <cstdio>
#include <limits>
#include <string_view>

#include "platform/utf16.h"

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Folds only a, and only ASCII letters, so b must be given in lower case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// A decimal with an optional sign; nothing for anything else or a value beyond 64 bits.
std::optional<std::int64_t> ParseLength(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty())
            return std::nullopt;
    }
    std::int64_t value = 0; // no digits at all give 0
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Tested before multiplying, so the value cannot overflow: after 922337203685477580 a 7
        // still fits and an 8 is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

} // namespace

std::optional<CBinaryBlock> COTMOutputPayload::Serialize() const
{
    std::vector<std::uint8_t> body;
    if (!SerializeInto(body))
        return std::nullopt;
    return CBinaryBlock(std::move(body));
}

bool COTMOutputPayload::SerializeInto(std::vector<std::uint8_t>& body) const
{
    body.clear();
    const std::string xml = velmo::platform::ToUtf8(m_strText);
    const std::uint32_t dataLength = m_data.Size();
    // The lengths are printed with %d, so neither may exceed 2147483647.
    if (xml.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        dataLength > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return false;

    std::string firstLine = "\r\n";
    // With 5 bytes of XML and 3 of data the line is "doff=5&dl=3" and CR LF, 13 bytes, and the
    // body has 21.
    if (dataLength != 0) {
        char line[64];
        std::snprintf(line, sizeof(line), "%s=%d&%s=%d\r\n", "doff", static_cast<int>(xml.size()),
                      "dl", static_cast<int>(dataLength));
        firstLine = line;
    }
    body.reserve(firstLine.size() + xml.size() + dataLength);
    body.insert(body.end(), firstLine.begin(), firstLine.end());
    body.insert(body.end(), xml.begin(), xml.end());
    const auto data = m_data.Bytes();
    body.insert(body.end(), data.begin(), data.end());
    return true;
}

COTMInputPayload::COTMInputPayload(std::span<const std::uint8_t> body, TextForm form)
{
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    const std::size_t lineFeed = bytes.find('\n');
    if (lineFeed == std::string_view::npos)
        return;
    const std::size_t rest = bytes.size() - (lineFeed + 1);

    std::string line;
    for (char c : bytes.substr(0, lineFeed))
        if (c != '\r' && c != '\n')
            line.push_back(c);

    // A field that is absent counts as 0, and one that is repeated takes its last value.
    std::int64_t doff = 0;
    std::int64_t dl = 0;
    std::string_view fields(line);
    while (true) {
        const std::size_t amp = fields.find('&');
        const std::string_view field = fields.substr(0, amp);
        const std::size_t eq = field.find('=');
        // Fields without an equals sign or without a name are skipped, not treated as errors.
        if (eq != std::string_view::npos && eq >= 1) {
            std::string_view key = field.substr(0, eq);
            while (!key.empty() && IsBlank(key.front()))
                key.remove_prefix(1);
            std::int64_t* target = EqualsIgnoringCase(key, "doff") ? &doff
                                   : EqualsIgnoringCase(key, "dl") ? &dl
                                                                   : nullptr;
            if (target != nullptr) {
                const auto value = ParseLength(field.substr(eq + 1));
                if (!value)
                    return;
                *target = *value;
            }
        }
        if (amp == std::string_view::npos)
            break;
        fields.remove_prefix(amp + 1);
    }

    // Subtracting only after doff is known to fit keeps the difference from wrapping. With 20
    // bytes left and a doff of 15, a dl of 5 passes and 6 is refused.
    if (doff < 0 || dl < 0 || static_cast<std::uint64_t>(doff) > rest ||
        static_cast<std::uint64_t>(dl) > rest - static_cast<std::uint64_t>(doff))
        return;
    const std::string_view xml = bytes.substr(lineFeed + 1, static_cast<std::size_t>(doff));
    // A view into the caller's body, unlike the data below, which is copied.
    m_xml = xml;
    if (form == TextForm::Wide)
        m_strText = velmo::platform::ToUtf16(xml);
    SetData(
        body.subspan(lineFeed + 1 + static_cast<std::size_t>(doff), static_cast<std::size_t>(dl)));
    m_wellFormed = true;
}
