#include "server/payload_transform.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

// Fixtures in testdata/ come from openssl enc and Python's zlib/base64
// (testdata/make_transform_vectors.sh), never from this code.
namespace
{

const std::u16string kSecret = u"0123456789abcdefTAIL"; // key = its first 16 characters

ByteVector ReadFixture(const std::string& name)
{
    std::ifstream in("testdata/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return ByteVector(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& name)
{
    const ByteVector bytes = ReadFixture(name);
    return std::string(bytes.begin(), bytes.end());
}

TEST(BlowfishCbc, MatchesOpensslWithFixedIvAndZeroPadding)
{
    struct Case {
        const char* plain;
        const char* cipher;
    } cases[] = {{"bf_plain25.bin", "bf_cipher25.bin"}, {"bf_plain16.bin", "bf_cipher16.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const ByteVector plain = ReadFixture(c.plain);
        const ByteVector cipher = ReadFixture(c.cipher);
        const auto encrypted = BlowfishCbcEncrypt(kSecret, plain);
        ASSERT_TRUE(encrypted);
        EXPECT_EQ(*encrypted, cipher);

        const auto decrypted = BlowfishCbcDecrypt(kSecret, cipher);
        ASSERT_TRUE(decrypted);
        ByteVector padded = plain;
        padded.resize(cipher.size(), 0);
        EXPECT_EQ(*decrypted, padded);
    }
}

// A thread keeps its keyed cipher between messages: every message must still start from the
// fixed IV under its own key, whatever the thread did before (other key, other direction, a
// refused message).
TEST(BlowfishCbc, OneThreadSwitchingKeysAndDirections)
{
    const std::u16string otherSecret = u"fedcba9876543210";
    const ByteVector plain = ReadFixture("bf_plain25.bin");
    const ByteVector cipher = ReadFixture("bf_cipher25.bin");
    const ByteVector otherCipher = ReadFixture("bf_cipher25_key2.bin");
    ASSERT_EQ(cipher.size(), 32u);
    ASSERT_EQ(otherCipher.size(), 32u);
    ByteVector padded = plain;
    padded.resize(cipher.size(), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(BlowfishCbcEncrypt(kSecret, plain), cipher);
        EXPECT_EQ(BlowfishCbcEncrypt(kSecret, plain), cipher); // same key again: IV reset
        EXPECT_EQ(BlowfishCbcEncrypt(otherSecret, plain), otherCipher);
        EXPECT_EQ(BlowfishCbcDecrypt(otherSecret, otherCipher), padded);
        EXPECT_FALSE(BlowfishCbcDecrypt(kSecret, ByteVector(12, 0)));
        EXPECT_EQ(BlowfishCbcDecrypt(kSecret, cipher), padded);
        EXPECT_FALSE(BlowfishCbcEncrypt(u"0123456789abcde", plain));
        EXPECT_EQ(BlowfishCbcEncrypt(kSecret, ByteVector(cipher.begin(), cipher.begin() + 16)),
                  BlowfishCbcEncrypt(kSecret, ByteVector(cipher.begin(), cipher.begin() + 16)));
    }
    EXPECT_EQ(BlowfishCbcEncrypt(kSecret, ByteVector()), ByteVector());
}

TEST(BlowfishCbc, RefusesUnusableKeysAndCipherLengths)
{
    const ByteVector plain(8, 'x');
    EXPECT_FALSE(BlowfishCbcEncrypt(u"0123456789abcde", plain));       // 15 characters
    EXPECT_FALSE(BlowfishCbcEncrypt(u"0123456789abcd\u00e9f", plain)); // not ASCII
    EXPECT_TRUE(BlowfishCbcEncrypt(u"0123456789abcdef\u00e9", plain)); // beyond the key
    EXPECT_FALSE(BlowfishCbcDecrypt(kSecret, ByteVector(12, 0)));      // not whole blocks
}

TEST(RawDeflate, MatchesPythonZlibBothWays)
{
    const ByteVector xml = ReadFixture("nm_reply.xml");
    const ByteVector compressed = ReadFixture("nm_reply.deflate");
    const auto deflated = RawDeflate(xml);
    ASSERT_TRUE(deflated);
    EXPECT_EQ(*deflated, compressed);
    const auto inflated = RawInflate(compressed);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(*inflated, xml);
}

TEST(RawDeflate, RefusesDamagedOrOversizedStreams)
{
    const ByteVector compressed = ReadFixture("nm_reply.deflate");
    ByteVector truncated(compressed.begin(), compressed.end() - 5);
    ByteVector trailing = compressed;
    trailing.push_back(0x42);
    const ByteVector garbage = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(RawInflate(truncated));
    EXPECT_FALSE(RawInflate(trailing));
    EXPECT_FALSE(RawInflate(garbage));
    EXPECT_FALSE(RawInflate(compressed, 100)); // inflates to 424 bytes
}

// A thread keeps its streams: after refused, cut-off and other messages, each message is
// compressed and expanded as from a fresh stream.
TEST(RawDeflate, OneThreadAfterFailuresAndOtherMessages)
{
    const ByteVector xml = ReadFixture("nm_reply.xml");
    const ByteVector compressed = ReadFixture("nm_reply.deflate");
    const ByteVector other(5000, 'q');
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(RawInflate(ByteVector(compressed.begin(), compressed.end() - 5)));
        EXPECT_FALSE(RawInflate(compressed, 100));
        EXPECT_EQ(RawInflate(compressed), xml);
        ASSERT_TRUE(RawDeflate(other));
        EXPECT_EQ(RawInflate(*RawDeflate(other)), other);
        EXPECT_EQ(RawDeflate(xml), compressed);
    }
}

TEST(TextTransform, MatchesIndependentWireText)
{
    const std::string xml = ReadText("nm_reply.xml");
    const std::string wire = ReadText("nm_reply.wire");
    const auto encrypted = Util_EncryptStringPayload(kSecret, xml);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(*encrypted, wire);

    std::u16string text(wire.begin(), wire.end());
    ASSERT_EQ(Util_DecryptStringPayload(kSecret, text), 1);
    EXPECT_NE(text.find(u"<machine-name>caf&#233; desk</machine-name>"), std::u16string::npos);
    EXPECT_EQ(text.size(), xml.size());
}

TEST(TextTransform, BadRepliesGiveEmptyText)
{
    const std::string wire = ReadText("nm_reply.wire");
    const std::u16string cases[] = {
        u"not base64!",
        std::u16string(wire.begin(), wire.end() - 1),       // length no longer whole groups
        std::u16string(wire.begin(), wire.end()) + u"====", // padding in the middle
        u"QUJDREVGR0g=",                                    // decrypts to junk, no inflate
    };
    for (const std::u16string& c : cases) {
        std::u16string text = c;
        EXPECT_EQ(Util_DecryptStringPayload(kSecret, text), 0);
        EXPECT_TRUE(text.empty());
    }
    std::u16string wrongKey(wire.begin(), wire.end());
    EXPECT_EQ(Util_DecryptStringPayload(u"fedcba9876543210", wrongKey), 0);
    EXPECT_FALSE(Util_EncryptStringPayload(kSecret, ""));
}

TEST(ByteTransform, AcceptsAtMost102400Bytes)
{
    const ByteVector full(102400, 0xA5);
    const auto cipher = Util_EncryptPayload(kSecret, full);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), 102400u); // already whole blocks: no padding added
    const auto plain = Util_DecryptPayload(kSecret, *cipher);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, full);

    EXPECT_FALSE(Util_EncryptPayload(kSecret, ByteVector(102401, 0)));
    // 102399 bytes pad up to 102400, which still fits.
    EXPECT_TRUE(Util_EncryptPayload(kSecret, ByteVector(102399, 0)));
    EXPECT_FALSE(Util_DecryptPayload(kSecret, ByteVector(102408, 0)));
}

// The request path enciphers behind a head already in its reused buffer and deciphers the
// reply in place: the same bytes as openssl's, with what stood before left alone.
TEST(ByteTransform, AppendedAndInPlaceMatchOpenssl)
{
    struct Case {
        const char* plain;
        const char* cipher;
    } cases[] = {{"bf_plain25.bin", "bf_cipher25.bin"}, {"bf_plain16.bin", "bf_cipher16.bin"}};
    std::string buffer(300, 'x'); // a longer message before: its bytes must not leak in
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const ByteVector plain = ReadFixture(c.plain);
        const ByteVector cipher = ReadFixture(c.cipher);
        EXPECT_EQ(Util_EncryptedPayloadLength(plain.size()), cipher.size());
        buffer.assign("POST head\r\n\r\n");
        const std::string head = buffer;
        ASSERT_TRUE(Util_AppendEncryptedPayload(kSecret, plain, buffer));
        EXPECT_EQ(buffer, head + std::string(cipher.begin(), cipher.end()));

        ByteVector bytes = cipher;
        ASSERT_TRUE(Util_DecryptPayloadInPlace(kSecret, bytes));
        ByteVector padded = plain;
        padded.resize(cipher.size(), 0);
        EXPECT_EQ(bytes, padded);
    }
    // Refused as Util_EncryptPayload refuses, the buffer as it was.
    buffer = "head";
    EXPECT_FALSE(Util_AppendEncryptedPayload(kSecret, ByteVector(102401, 0), buffer));
    EXPECT_FALSE(Util_AppendEncryptedPayload(u"0123456789abcde", ByteVector(8, 1), buffer));
    EXPECT_EQ(buffer, "head");
    EXPECT_FALSE(Util_EncryptedPayloadLength(102401));
    EXPECT_EQ(Util_EncryptedPayloadLength(102399), 102400u);
    ByteVector ragged(12, 0);
    EXPECT_FALSE(Util_DecryptPayloadInPlace(kSecret, ragged));
    ByteVector oversized(102408, 0);
    EXPECT_FALSE(Util_DecryptPayloadInPlace(kSecret, oversized));
}

// The cipher comes from one library context shared by every thread.
TEST(TextTransform, ManyThreadsAtOnce)
{
    const std::string xml = ReadText("nm_reply.xml");
    const std::string wire = ReadText("nm_reply.wire");
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::u16string text(wire.begin(), wire.end());
                if (Util_EncryptStringPayload(kSecret, xml) == wire &&
                    Util_DecryptStringPayload(kSecret, text) == 1)
                    ++good[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(good, std::vector<int>(4, 25));
}

TEST(Utf8ToString, EndsAtFirstZeroByte)
{
    EXPECT_EQ(Util_Utf8ToString(std::string_view("caf\xC3\xA9\0tail", 10)), u"caf\u00e9");
    EXPECT_EQ(Util_Utf8ToString(""), u"");
    EXPECT_EQ(Util_Utf8ToString(std::string_view("\0x", 2)), u"");
}

} // namespace
