#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes one reply document: the same line layout as a request, with the results under
// "protocol-results". Text values are XML-escaped, so any path or name reaches the client whole.
namespace testserver
{

class ReplyBuilder
{
  public:
    explicit ReplyBuilder(std::string_view protocolName);

    ReplyBuilder& Add(std::string_view name, std::string_view value);
    ReplyBuilder& Add(std::string_view name, const char* value);
    ReplyBuilder& Add(std::string_view name, int64_t value);
    ReplyBuilder& Add(std::string_view name, uint64_t value);
    ReplyBuilder& Add(std::string_view name, int value) { return Add(name, int64_t{value}); }
    // The standard Base64 of the bytes, written straight into the document: its alphabet needs
    // no escaping, and a download block's text is neither scanned nor copied again.
    ReplyBuilder& AddBase64(std::string_view name, std::string_view bytes);
    // Opens and closes an element that holds other elements (lists and their items).
    ReplyBuilder& Open(std::string_view name);
    ReplyBuilder& Close(std::string_view name);

    // The whole document; the builder can still be used afterwards.
    std::string Finish() const&;
    // The whole document, taken out of a builder that is done.
    std::string Finish() &&;

  private:
    void StartTag(std::string_view name);

    std::string document_; // without the closing tail
};

// Escapes & < > " ' for element text.
std::string XmlEscape(std::string_view text);

} // namespace testserver
