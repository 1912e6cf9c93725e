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
    // Opens and closes an element that holds other elements (lists and their items).
    ReplyBuilder& Open(std::string_view name);
    ReplyBuilder& Close(std::string_view name);

    // The whole document; the builder can still be used afterwards.
    std::string Finish() const;

  private:
    std::string head_;
    std::string body_;
};

// Escapes & < > " ' for element text.
std::string XmlEscape(std::string_view text);

} // namespace testserver
