#include "tools/testserver/reply_builder.h"

namespace testserver
{

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

ReplyBuilder::ReplyBuilder(std::string_view protocolName)
{
    head_ = "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<protocol-id>";
    head_ += XmlEscape(protocolName);
    head_ += "</protocol-id>\r\n<protocol-results>\r\n";
}

ReplyBuilder& ReplyBuilder::Add(std::string_view name, std::string_view value)
{
    body_ += '<';
    body_ += name;
    body_ += '>';
    body_ += XmlEscape(value);
    body_ += "</";
    body_ += name;
    body_ += ">\r\n";
    return *this;
}

ReplyBuilder& ReplyBuilder::Add(std::string_view name, const char* value)
{
    return Add(name, std::string_view(value));
}

ReplyBuilder& ReplyBuilder::Add(std::string_view name, int64_t value)
{
    return Add(name, std::string_view(std::to_string(value)));
}

ReplyBuilder& ReplyBuilder::Add(std::string_view name, uint64_t value)
{
    return Add(name, std::string_view(std::to_string(value)));
}

ReplyBuilder& ReplyBuilder::Open(std::string_view name)
{
    body_ += '<';
    body_ += name;
    body_ += ">\r\n";
    return *this;
}

ReplyBuilder& ReplyBuilder::Close(std::string_view name)
{
    body_ += "</";
    body_ += name;
    body_ += ">\r\n";
    return *this;
}

std::string ReplyBuilder::Finish() const
{
    return head_ + body_ + "</protocol-results>\r\n</qvp>\r\n";
}

} // namespace testserver
