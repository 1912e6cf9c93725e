#include "foundation/base64.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

std::vector<uint8_t> Bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// RFC 4648 section 10, plus bytes that use "+" and "/" (checked with Python's base64).
struct Vector {
    std::string plain;
    std::string encoded;
};
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.encoded);
        const std::vector<uint8_t> plain = Bytes(v.plain);
        // Exactly sized output, on the heap so the sanitizer sees any overrun.
        const size_t encodedLength = Util_Base64EncodedLength(plain.size());
        ASSERT_EQ(encodedLength, v.encoded.size());
        auto out = std::make_unique<char[]>(encodedLength + 1);
        size_t length = encodedLength;
        ASSERT_EQ(Util_Base64Encode(out.get(), &length, plain.data(), plain.size()), kBase64Ok);
        EXPECT_EQ(std::string(out.get(), length), v.encoded);

        std::vector<uint8_t> decoded;
        EXPECT_EQ(Util_Base64DecodeToString(std::string_view(v.encoded), decoded), plain.size());
        EXPECT_EQ(decoded, plain);
    }
}

TEST(Base64, UnpaddedInputDecodesIntoAnExactlySizedBuffer)
{
    // "Zm9vYg" is "foob" without its "=="; ceil(6 / 4) * 3 = 6 would be the safe size, but the
    // exact 4 bytes must also do, and 3 must be refused without a write past them.
    const std::string text = "Zm9vYg";
    auto exact = std::make_unique<uint8_t[]>(4);
    size_t length = 4;
    ASSERT_EQ(Util_Base64Decode(exact.get(), &length, text.data(), text.size()), kBase64Ok);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(exact.get()), 4), "foob");

    auto small = std::make_unique<uint8_t[]>(3);
    length = 3;
    EXPECT_EQ(Util_Base64Decode(small.get(), &length, text.data(), text.size()),
              kBase64BufferTooSmall);
    EXPECT_EQ(length, 3u); // the first group fit; the second did not

    char encoded[7];
    length = sizeof encoded;
    const uint8_t foob[] = {'f', 'o', 'o', 'b'};
    EXPECT_EQ(Util_Base64Encode(encoded, &length, foob, sizeof foob), kBase64BufferTooSmall);
}

TEST(Base64, DecodeResults)
{
    struct Case {
        const char* text;
        int32_t result;
        std::string bytes;
    };
    const Case cases[] = {
        {"Zg==", kBase64Ok, "f"},
        {"Zg==Zm9v", kBase64Ok, "f"},    // stops after the first short group
        {"Zm9vZg=x", kBase64Ok, "foof"}, // "=" ends the group
        {"Zm9v!A==", kBase64BadInput, "foo"},
        {"Zm9v\r\nZm9v", kBase64BadInput, "foo"},
        {"Z", kBase64BadInput, ""},        // one character gives no byte
        {"Zm9v=", kBase64BadInput, "foo"}, // an empty group
        {"=", kBase64BadInput, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        std::vector<uint8_t> out(Util_Base64DecodedCapacity(text.size()));
        size_t length = out.size();
        EXPECT_EQ(Util_Base64Decode(out.data(), &length, text.data(), text.size()), c.result);
        EXPECT_EQ(std::string(out.begin(), out.begin() + length), c.bytes);
    }

    uint8_t out[4];
    size_t length = sizeof out;
    EXPECT_EQ(Util_Base64Decode(out, &length, "Zg==", 0), kBase64BadPointer);
    EXPECT_EQ(Util_Base64Decode(nullptr, &length, "Zg==", 4), kBase64BadPointer);
    EXPECT_EQ(Util_Base64Decode(out, nullptr, "Zg==", 4), kBase64BadPointer);
    EXPECT_EQ(Util_Base64Encode(nullptr, &length, out, 1), kBase64BadPointer);
}

// Long texts go group by group until the first group that is not four alphabet characters;
// what follows decides as it does in a short text, in both text forms.
TEST(Base64, LongTextsDecodeAsShortOnesDo)
{
    // Python: base64.b64encode(bytes(range(0, 256, 5)))
    const std::string golden =
        "AAUKDxQZHiMoLTI3PEFGS1BVWl9kaW5zeH2Ch4yRlpugpaqvtLm+w8jN0tfc4ebr8PX6/w==";
    std::string plain;
    for (int i = 0; i < 256; i += 5)
        plain.push_back(static_cast<char>(i));
    const std::string prefix = golden.substr(0, 68); // 17 whole groups, 51 bytes
    const std::string prefixBytes = plain.substr(0, 51);
    struct Case {
        std::string text;
        int32_t result;
        std::string bytes;
    };
    const Case cases[] = {
        {golden, kBase64Ok, plain},
        {prefix + "!" + golden, kBase64BadInput, prefixBytes},
        {prefix.substr(0, 66) + "=" + "xyz", kBase64Ok, plain.substr(0, 49)},
        {prefix + "=", kBase64BadInput, prefixBytes},
        {prefix + "QQ==\xc3\xa9", kBase64Ok, prefixBytes + "A"},
        {prefix + "Q", kBase64BadInput, prefixBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> out(Util_Base64DecodedCapacity(c.text.size()));
        size_t length = out.size();
        EXPECT_EQ(Util_Base64Decode(out.data(), &length, c.text.data(), c.text.size()), c.result);
        EXPECT_EQ(std::string(out.begin(), out.begin() + length), c.bytes);

        std::vector<uint8_t> bytes;
        const size_t expected = c.result == kBase64Ok ? c.bytes.size() : 0;
        EXPECT_EQ(Util_Base64DecodeToString(std::string_view(c.text), bytes), expected);
        const std::u16string wide(c.text.begin(), c.text.end());
        // A unit beyond ASCII anywhere fails the wide form, even past where decoding stops.
        const bool ascii = c.text.find('\xc3') == std::string::npos;
        EXPECT_EQ(Util_Base64DecodeToString(std::u16string_view(wide), bytes), ascii ? expected : 0);
    }

    // A buffer that ends inside a long text takes the groups that fit, and no more.
    auto small = std::make_unique<uint8_t[]>(50);
    size_t length = 50;
    EXPECT_EQ(Util_Base64Decode(small.get(), &length, golden.data(), golden.size()),
              kBase64BufferTooSmall);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(std::string(small.get(), small.get() + length), plain.substr(0, 48));
}

TEST(Base64, TextForms)
{
    // The protocol's example: a path's bytes become this Base64.
    std::string narrow;
    const std::string path = "C:/a.txt";
    EXPECT_EQ(
        Util_Base64EncodeUtf8(reinterpret_cast<const uint8_t*>(path.data()), path.size(), narrow),
        12u);
    EXPECT_EQ(narrow, "QzovYS50eHQ=");

    std::u16string wide = u"stale";
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    EXPECT_TRUE(Util_Base64EncodeToString(abc, 3, wide));
    EXPECT_EQ(wide, u"YWJj");
    EXPECT_TRUE(Util_Base64EncodeToString(abc, 0, wide));
    EXPECT_EQ(wide, u"");
    EXPECT_FALSE(Util_Base64EncodeToString(nullptr, 3, wide));

    std::vector<uint8_t> bytes;
    EXPECT_EQ(Util_Base64DecodeToString(std::u16string_view(u"YWJj"), bytes), 3u);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x61, 0x62, 0x63}));
    EXPECT_EQ(Util_Base64DecodeToString(std::u16string_view(u"YW\u00e9j"), bytes), 0u);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(Util_Base64DecodeToString(std::u16string_view(u""), bytes), 0u);

    // The stored password form: Base64 of the text's UTF-8 bytes (checked with Python).
    EXPECT_EQ(Util_Base64EncodeAnsi(u"p\u00e4ssw\u00f6rd"), u"cMOkc3N3w7ZyZA==");
    EXPECT_EQ(Util_Base64DecodeAnsi(u"cMOkc3N3w7ZyZA=="), u"p\u00e4ssw\u00f6rd");
    EXPECT_EQ(Util_Base64EncodeAnsi(u""), u"");
    EXPECT_EQ(Util_Base64DecodeAnsi(u"!!!!"), u"");
}

} // namespace
