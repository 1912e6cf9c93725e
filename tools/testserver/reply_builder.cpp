#include "tools/testserver/reply_builder.h"

#include "tools/testserver/payload_cipher.h"

namespace testserver
{

namespace
{

constexpr std::string_view kTail = "</protocol-results>\r\n</qvp>\r\n";

// The entity of a character that element text cannot hold as it is; null for every other.
const char* EntityOf(char c)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    default:
        return nullptr;
    }
}

// Runs without such characters (a whole base64 block, most paths) are copied in one go.
void AppendEscaped(std::string& out, std::string_view text)
{
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = EntityOf(text[i]);
        if (entity == nullptr)
            continue;
        out.append(text, run, i - run);
        out += entity;
        run = i + 1;
    }
    out.append(text, run);
}

} // namespace

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

ReplyBuilder::ReplyBuilder(std::string_view protocolName)
{
    document_ = "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<protocol-id>";
    AppendEscaped(document_, protocolName);
    document_ += "</protocol-id>\r\n<protocol-results>\r\n";
}

ReplyBuilder& ReplyBuilder::Add(std::string_view name, std::string_view value)
{
    StartTag(name);
    AppendEscaped(document_, value);
    return Close(name);
}

ReplyBuilder& ReplyBuilder::AddBase64(std::string_view name, std::string_view bytes)
{
    // Room for the text, the rest of the document and what a transfer body puts around it
    // (its first line, the cipher's padding): a download block's document is not moved again.
    constexpr size_t kAround = 128;
    document_.reserve(document_.size() + 2 * name.size() + 4 * ((bytes.size() + 2) / 3) +
                      kTail.size() + kAround);
    StartTag(name);
    AppendBase64(document_, bytes);
    return Close(name);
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

void ReplyBuilder::StartTag(std::string_view name)
{
    document_ += '<';
    document_ += name;
    document_ += '>';
}

ReplyBuilder& ReplyBuilder::Open(std::string_view name)
{
    StartTag(name);
    document_ += "\r\n";
    return *this;
}

ReplyBuilder& ReplyBuilder::Close(std::string_view name)
{
    document_ += "</";
    document_ += name;
    document_ += ">\r\n";
    return *this;
}

std::string ReplyBuilder::Finish() const&
{
    std::string document;
    document.reserve(document_.size() + kTail.size());
    return document.append(document_).append(kTail);
}

std::string ReplyBuilder::Finish() &&
{
    document_ += kTail;
    return std::move(document_);
}

} // namespace testserver
