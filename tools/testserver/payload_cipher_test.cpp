/*
 * Checks the server's body transforms against references made elsewhere: the openssl command-line
 * tool for Blowfish, zlib called directly for deflate, fixed strings for Base64. The golden helper
 * sends its input through temp files and the tool, and tests compare the result with both the
 * returning and the in-place calls. Network bodies are tried both ways: one built without the code
 * under test must decode, and an encoded one is deciphered by the tool. Running them needs an
 * openssl binary with its legacy provider and a writable temp directory.
 */
#include "tools/testserver/payload_cipher.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

namespace testserver
{
namespace
{

// Longer than the 16 characters that make the key. The golden runs pass just those 16, so a cipher
// that took in the tail as well would give other bytes.
constexpr const char* kSecret = "0123456789abcdefTAIL-IS-IGNORED";

std::string Hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xb3 must give the indexes 11 and 3 ("b3"), where
    // a signed char would shift to a negative index.
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs the openssl command-line tool over bytes: the golden reference for the cipher.
std::string OpensslBlowfish(std::string_view input, bool decrypt)
{
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes running side by side apart. Calls within one process
    // share the two names, so they must not overlap.
    const auto in = dir / ("bf-in-" + std::to_string(::getpid()));
    const auto out = dir / ("bf-out-" + std::to_string(::getpid()));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(in, std::ios::binary).write(input.data(), std::streamsize(input.size()));
    // OpenSSL 3 keeps Blowfish in the legacy provider, and naming one provider stops the default
    // one from loading by itself, hence both. With -nopad the input must be whole blocks, so
    // callers zero-pad first.
    const std::string command = std::string("openssl enc -provider legacy -provider default ") +
                                "-bf-cbc -nopad " + (decrypt ? "-d " : "") + "-K " +
                                Hex(std::string_view(kSecret, 16)) + " -iv " + Hex(kPayloadIv) +
                                " -in " + in.string() + " -out " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream result(out, std::ios::binary);
    std::stringstream bytes;
    bytes << result.rdbuf();
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return bytes.str();
}

std::string ZeroPadded(std::string text)
{
    // Rounds up to whole blocks: 29 bytes become (29 + 7) / 8 * 8 = 32, while 16 stay 16. Unlike
    // PKCS padding, a full last block gains nothing.
    text.resize((text.size() + 7) / 8 * 8, '\0');
    return text;
}

TEST(PayloadCipher, BlowfishMatchesOpensslBothWays)
{
    // Lengths of 16, 29 and 40963 bytes: whole blocks, a partial last block, and a long text
    // ending in a partial block. The explicit length 3 keeps the leading zero byte of the tail.
    for (const std::string& plain :
         {std::string("exactly sixteen!"), std::string("not a multiple of eight bytes"),
          std::string(40960, '\x5a') + std::string("\x00\x01\xff", 3)}) {
        const auto ours = BlowfishEncrypt(kSecret, plain);
        ASSERT_TRUE(ours);
        const std::string golden = OpensslBlowfish(ZeroPadded(plain), false);
        EXPECT_EQ(Hex(*ours), Hex(golden)) << plain.size();
        std::string inPlace = plain;
        ASSERT_TRUE(BlowfishEncryptInPlace(kSecret, inPlace));
        EXPECT_EQ(Hex(inPlace), Hex(golden)) << plain.size();
        // Decrypting keeps the zero padding: the transfer framing says where the message ends.
        EXPECT_EQ(BlowfishDecrypt(kSecret, golden), ZeroPadded(plain));
    }
    // Deciphering runs four blocks at a time: every count of blocks left over, in place too.
    std::string plain;
    // Fills 88 bytes. As 37 is odd, the values differ from one another modulo 256, so no two
    // blocks are alike and a swapped or repeated block shows.
    for (int i = 0; plain.size() < 8 * 11; ++i)
        plain += static_cast<char>(i * 37 + 11);
    // One to three blocks make no group of four, 4 to 7 make one and 8 to 11 make two, so
    // remainders 0 to 3 are met after a full group.
    for (size_t blocks = 1; blocks <= 11; ++blocks) {
        const std::string part = plain.substr(0, 8 * blocks);
        const std::string golden = OpensslBlowfish(part, false);
        EXPECT_EQ(BlowfishDecrypt(kSecret, golden), part) << blocks;
        // CBC needs the previous cipher block to recover the next one, and working in place
        // overwrites it, so this path can fail where the copying one passes.
        std::string inPlace = golden;
        ASSERT_TRUE(BlowfishDecryptInPlace(kSecret, inPlace));
        EXPECT_EQ(inPlace, part) << blocks;
    }
}

// A thread keeps its keyed cipher from request to request: a request under another session's
// key, the other direction or a refused body in between must not leak into the next one.
TEST(PayloadCipher, OneThreadSwitchingKeysAndDirections)
{
    const std::string plain = "not a multiple of eight bytes";
    const std::string golden = OpensslBlowfish(ZeroPadded(plain), false);
    const std::string otherKey = "fedcba9876543210";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(BlowfishEncrypt(kSecret, plain), golden);
        // The same call again: chaining has to restart from the IV, or the second result would
        // differ from the first.
        EXPECT_EQ(BlowfishEncrypt(kSecret, plain), golden);
        const auto other = BlowfishEncrypt(otherKey, plain);
        ASSERT_TRUE(other);
        EXPECT_NE(*other, golden);
        EXPECT_EQ(BlowfishDecrypt(otherKey, *other), ZeroPadded(plain));
        // Seven bytes are refused; the next line then shows that the refusal left no trace in the
        // following call.
        EXPECT_FALSE(BlowfishDecrypt(kSecret, "seven!!"));
        EXPECT_EQ(BlowfishDecrypt(kSecret, golden), ZeroPadded(plain));
    }
}

TEST(PayloadCipher, RefusesShortKeysAndPartialBlocks)
{
    EXPECT_FALSE(BlowfishEncrypt("fifteen-chars!!", "abc"));
    EXPECT_FALSE(BlowfishDecrypt(kSecret, "seven!!"));
}

TEST(PayloadCipher, Base64StandardAlphabetAndStrictDecoding)
{
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64Encode("C:/a.txt"), "QzovYS50eHQ=");
    // The bits of fb ff split into 62, 63 and 60, which are "+", "/" and "8". The first two are
    // where the URL-safe alphabet differs.
    EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(Base64Decode("QzovYS50eHQ="), "C:/a.txt");
    EXPECT_EQ(Base64Decode("+/8="), "\xfb\xff");
    EXPECT_EQ(Base64Decode(""), "");
    // In order: a missing "=", padding inside a group, a trailing line break, a foreign character,
    // and more text after the padding.
    for (const char* bad : {"QzovYS50eHQ", "Qz=vYS50", "QzovYS50eHQ=\n", "Qz!v", "QQ==QQ=="})
        EXPECT_FALSE(Base64Decode(bad)) << bad;
}

// Builds a network body with zlib and the openssl tool, independently of the code under test.
std::string ReferenceTextBody(const std::string& xml)
{
    z_stream stream{};
    // Negative window bits ask zlib for raw deflate without a header. The level need not match the
    // server's, since inflating accepts a stream of whatever level.
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string compressed(deflateBound(&stream, xml.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(xml.data()));
    stream.avail_in = uInt(xml.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = uInt(compressed.size());
    deflate(&stream, Z_FINISH);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte; it returns the length
    // without it, and the resize cuts it off.
    std::string inner(4 * ((compressed.size() + 2) / 3) + 1, '\0');
    inner.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(inner.data()),
                                        reinterpret_cast<const unsigned char*>(compressed.data()),
                                        int(compressed.size()))));
    const std::string cipher = OpensslBlowfish(ZeroPadded(inner), false);
    std::string outer(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    outer.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(outer.data()),
                                        reinterpret_cast<const unsigned char*>(cipher.data()),
                                        int(cipher.size()))));
    return outer;
}

TEST(PayloadCipher, TextBodyReadsReferenceAndWritesWhatTheReferenceReads)
{
    const std::string xml = "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n"
                            "<protocol-id>RequestMachineList</protocol-id>\r\n</qvp>\r\n";
    EXPECT_EQ(DecodeTextBody(kSecret, ReferenceTextBody(xml)), xml);

    const auto wire = EncodeTextBody(kSecret, xml);
    ASSERT_TRUE(wire);
    // Undo it by hand: Base64, openssl, strip padding, Base64, inflate.
    const auto cipher = Base64Decode(*wire);
    ASSERT_TRUE(cipher);
    std::string inner = OpensslBlowfish(*cipher, true);
    // Base64 text holds no zero byte, so the first one starts the padding; there is none when the
    // text already fills its last block.
    inner.resize(inner.find('\0') == std::string::npos ? inner.size() : inner.find('\0'));
    const auto compressed = Base64Decode(inner);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(RawInflate(*compressed), xml);
}

// A thread's deflate stream is used again for every body: each comes out as from a stream of
// its own (golden bytes from Python's zlib, level 6, raw, memLevel 8).
TEST(PayloadCipher, RawDeflateOfEachBodyStandsAlone)
{
    using namespace std::string_literals;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Hex(*RawDeflate("<qvp>reply reply reply</qvp>")),
                  "b3292c2bb02b4a2dc8a95440226df441c200");
        // The s suffix keeps the zero byte inside the text; a plain literal would end there when
        // turned into a string_view.
        EXPECT_EQ(Hex(*RawDeflate("abcabcabcabcabc\x00\xff"s)), "4b4c4a4e44420cff01");
    }
}

TEST(PayloadCipher, TextBodyFailuresGiveNothing)
{
    const std::string xml = "<qvp/>";
    const auto wire = EncodeTextBody(kSecret, xml);
    ASSERT_TRUE(wire);
    EXPECT_FALSE(DecodeTextBody("fedcba9876543210", *wire)); // another session's key
    EXPECT_FALSE(DecodeTextBody(kSecret, "not base64"));
    // Twelve characters are three whole Base64 groups, so what is left still decodes, but to 9
    // bytes, which is no multiple of 8.
    EXPECT_FALSE(DecodeTextBody(kSecret, wire->substr(0, wire->size() - 12)));
    EXPECT_FALSE(RawInflate("\x01\x02\x03"));
    // Output over the limit gives no result at all, rather than the first 1000 bytes.
    EXPECT_FALSE(RawInflate(*RawDeflate(std::string(100000, 'x')), 1000)); // over the limit
}

} // namespace
} // namespace testserver
