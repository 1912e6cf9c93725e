#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Body of a transfer-manager message before encryption (request) or after decryption (reply):
//     first line   "doff=<XML bytes>&dl=<data bytes>" CR LF, or CR LF alone without data
//     XML part     UTF-8, doff bytes
//     data         dl bytes (UploadBlock and block replies)

// An owned run of bytes; copies are deep.
class CBinaryBlock
{
  public:
    CBinaryBlock() = default;
    explicit CBinaryBlock(std::span<const std::uint8_t> bytes) : m_bytes(bytes.begin(), bytes.end())
    {
    }
    // Takes the bytes over without copying them (a block's bytes pass through several owners).
    explicit CBinaryBlock(std::vector<std::uint8_t>&& bytes) : m_bytes(std::move(bytes)) {}
    virtual ~CBinaryBlock() = default;
    CBinaryBlock(const CBinaryBlock&) = default;
    CBinaryBlock& operator=(const CBinaryBlock&) = default;
    CBinaryBlock(CBinaryBlock&&) noexcept = default;
    CBinaryBlock& operator=(CBinaryBlock&&) noexcept = default;

    const std::uint8_t* Data() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(m_bytes.size()); }
    std::span<const std::uint8_t> Bytes() const { return m_bytes; }
    bool Empty() const { return m_bytes.empty(); }

  private:
    std::vector<std::uint8_t> m_bytes;
};

// The XML text and the data bytes of one message.
class COTMPayload
{
  public:
    COTMPayload() = default;
    virtual ~COTMPayload() = default;
    COTMPayload(const COTMPayload&) = default;
    COTMPayload& operator=(const COTMPayload&) = default;
    COTMPayload(COTMPayload&&) noexcept = default;
    COTMPayload& operator=(COTMPayload&&) noexcept = default;

    // Replaces the data by a copy of the bytes (no bytes for an empty span).
    void SetData(std::span<const std::uint8_t> bytes) { m_data = CBinaryBlock(bytes); }
    // Replaces the data by the bytes themselves.
    void SetData(std::vector<std::uint8_t>&& bytes) { m_data = CBinaryBlock(std::move(bytes)); }

    CBinaryBlock m_data;
    std::u16string m_strText;
};

// A request. Its text is the complete envelope as the encoders wrote it, paths already in
// their Base64 form.
class COTMOutputPayload : public COTMPayload
{
  public:
    // The request body. Nothing when the XML or the data would not fit the first line's
    // 32-bit numbers.
    std::optional<CBinaryBlock> Serialize() const;
    // The same body into a buffer the caller keeps for its next request (its room stays);
    // false, and the buffer emptied, where Serialize gives nothing.
    bool SerializeInto(std::vector<std::uint8_t>& body) const;
};

// A reply, split from the decrypted body. A body without a line feed, with a malformed doff or
// dl, or whose doff or dl do not fit in it gives an empty payload that is not well-formed.
class COTMInputPayload : public COTMPayload
{
  public:
    // The text as UTF-16 into m_strText, or kept only as the body's UTF-8 bytes (Xml()).
    enum class TextForm { Wide, Utf8 };

    COTMInputPayload() = default;
    explicit COTMInputPayload(std::span<const std::uint8_t> body, TextForm form = TextForm::Wide);

    bool IsWellFormed() const { return m_wellFormed; }
    // The XML part of the body: valid while the body is.
    std::string_view Xml() const { return m_xml; }

  private:
    bool m_wellFormed = false;
    std::string_view m_xml;
};
