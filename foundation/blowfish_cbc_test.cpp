/*
 * Checks the Blowfish CBC cipher against published vectors, OpenSSL's library and the openssl
 * command. Input comes from hex strings or a repeatable byte pattern, goes through the cipher, and
 * is compared byte for byte with the reference result. Enciphering works on streams that carry
 * their place from one call to the next and counts in 8-byte blocks, while deciphering takes a
 * byte length and starts from an IV. The last case covers the per-thread cipher, which has to
 * change its schedule with the key.
 */
#include "foundation/blowfish_cbc.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

namespace blowfish_cbc_test
{

using Bytes = std::vector<std::uint8_t>;

// Takes two digits per byte, so "0123" gives 01 23. An odd last digit is dropped, and std::stoi
// throws when a pair does not start with a hex digit.
Bytes FromHex(std::string_view hex)
{
    Bytes out;
    // Testing i + 1 rather than size - 1 keeps an empty string from wrapping the unsigned bound.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Upper case matters: the vectors are compared with this result as strings.
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The same size and seed give the same bytes. The i >> 7 term keeps the data from repeating every
// 256 bytes: with seed 0, byte 0 is 0 but byte 256 is 2.
Bytes Pattern(std::size_t size, unsigned seed)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 7)) & 0xff);
    return out;
}

// OpenSSL's BF-CBC without padding (the reference), from the legacy provider.
Bytes OpensslCbc(const Bytes& key, const std::uint8_t (&iv)[8], const Bytes& input, bool encrypt)
{
    // Built once on first use and kept for the whole run. The default provider is loaded by name
    // because loading another one explicitly turns off its automatic loading.
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "legacy");
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(context, "BF-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block, since the update call may be given room for more than its input length.
    Bytes out(input.size() + 8);
    int written = 0;
    int tail = 0;
    const int enc = encrypt ? 1 : 0;
    EXPECT_TRUE(cipher != nullptr && ctx != nullptr);
    // The cipher is set first without a key, because the key length must be known before the key
    // is expanded; the second init then supplies key and IV.
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv, enc, nullptr), 1);
    // Without padding the output is as long as the input, and the final call succeeds only for a
    // whole number of 8-byte blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &written, input.data(),
                               static_cast<int>(input.size())),
              1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + written, &tail), 1);
    out.resize(static_cast<std::size_t>(written + tail));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

// The IV and key bytes are character codes, so the first IV byte is 0x39 and not 9.
constexpr std::uint8_t kIv[8] = {'9', '0', '2', '4', '6', '1', '3', '5'};
const Bytes kKey = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Enciphers a whole buffer as a single stream. The length is passed in blocks, so 64 bytes become
// 8; a rest shorter than a block would not be enciphered.
Bytes Encipher(const BlowfishCbc& cipher, const std::uint8_t (&iv)[8], const Bytes& plain)
{
    Bytes out(plain.size());
    BlowfishCbc::Stream stream = BlowfishCbc::StreamFrom(iv, plain.data(), out.data());
    cipher.Encipher(std::span<BlowfishCbc::Stream>(&stream, 1), plain.size() / 8);
    return out;
}

// Published vectors: Schneier's ECB set (one block from a zero IV is ECB) and Eric Young's
// CBC vector with a 16-byte key.
TEST(BlowfishRounds, PublishedVectors)
{
    const std::uint8_t zero[8] = {};
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    for (const Case& c : {Case{"0000000000000000", "0000000000000000", "4EF997456198DD78"},
                          Case{"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
                          Case{"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"}}) {
        const BlowfishCbc cipher(FromHex(c.key));
        EXPECT_EQ(Hex(Encipher(cipher, zero, FromHex(c.plain))), c.cipher) << c.key;
        // The ciphertext is deciphered over itself, so input and output are the same memory.
        Bytes back = FromHex(c.cipher);
        cipher.Decipher(zero, back.data(), back.size(), back.data());
        EXPECT_EQ(Hex(back), c.plain) << c.key;
    }
    const BlowfishCbc cipher(FromHex("0123456789ABCDEFF0E1D2C3B4A59687"));
    const std::uint8_t iv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    // The text has 28 characters; the four zero bytes left after it fill the fourth block.
    Bytes plain(32, 0);
    const std::string text = "7654321 Now is the time for ";
    std::copy(text.begin(), text.end(), plain.begin());
    const std::string golden = "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC";
    EXPECT_EQ(Hex(Encipher(cipher, iv, plain)), golden);
    Bytes back = FromHex(golden);
    cipher.Decipher(iv, back.data(), back.size(), back.data());
    EXPECT_EQ(back, plain);
}

// Deciphering runs eight blocks at a time: every count of blocks left over, a transfer body's
// size, in place and apart.
TEST(BlowfishRounds, DeciphersAsOpensslForEveryRemainder)
{
    const BlowfishCbc cipher(kKey);
    // 1 to 7 stay below one group of eight, 8 and 16 fill groups exactly, and the large counts
    // leave a rest too: 5123 is 640 groups and 3 blocks, 5127 is 640 groups and 7.
    for (const std::size_t blocks : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 15u, 16u, 5123u, 5127u}) {
        const Bytes plain = Pattern(8 * blocks, static_cast<unsigned>(blocks));
        const Bytes sealed = OpensslCbc(kKey, kIv, plain, true);
        Bytes apart(sealed.size());
        cipher.Decipher(kIv, sealed.data(), sealed.size(), apart.data());
        EXPECT_EQ(apart, plain) << blocks;
        // In place is the harder case: each block needs the ciphertext block before it, which the
        // output overwrites.
        Bytes inPlace = sealed;
        cipher.Decipher(kIv, inPlace.data(), inPlace.size(), inPlace.data());
        EXPECT_EQ(inPlace, plain) << blocks;
    }
}

// Separate streams side by side, each of its own length, taken on in several steps: every
// stream's bytes are OpenSSL's for that stream alone.
TEST(BlowfishRounds, EnciphersStreamsSideBySideAsOpenssl)
{
    const BlowfishCbc cipher(kKey);
    for (const std::size_t count : {1u, 2u, 3u, 4u, 6u, 8u, 11u}) {
        std::vector<Bytes> plains;
        std::vector<Bytes> outs;
        std::vector<BlowfishCbc::Stream> streams;
        for (std::size_t i = 0; i < count; ++i) {
            // Each stream is three blocks shorter than the one before, so the last is the
            // shortest. Four streams have 5123, 5120, 5117 and 5114 blocks.
            plains.push_back(Pattern(8 * (5123 - 3 * i), static_cast<unsigned>(i + count)));
            outs.emplace_back(plains.back().size());
        }
        for (std::size_t i = 0; i < count; ++i) {
            // The last stream enciphers where it lies.
            std::uint8_t* out = i + 1 == count ? plains[i].data() : outs[i].data();
            streams.push_back(BlowfishCbc::StreamFrom(kIv, plains[i].data(), out));
        }
        // The reference must be computed before any enciphering, since the last stream overwrites
        // its own plaintext.
        std::vector<Bytes> expected;
        for (std::size_t i = 0; i < count; ++i)
            expected.push_back(OpensslCbc(kKey, kIv, plains[i], true));
        // All streams by the shortest's length in two steps, then each its own rest.
        const std::size_t common = plains.back().size() / 8;
        // Splitting the common part after 7 blocks shows that a stream's chaining value survives
        // between calls. With four streams the rests are then 9, 6, 3 and 0 blocks, so a count of
        // zero is exercised as well.
        cipher.Encipher(streams, 7);
        cipher.Encipher(streams, common - 7);
        for (std::size_t i = 0; i < count; ++i)
            cipher.Encipher(std::span<BlowfishCbc::Stream>(&streams[i], 1),
                            plains[i].size() / 8 - common);
        for (std::size_t i = 0; i < count; ++i) {
            const Bytes& got = i + 1 == count ? plains[i] : outs[i];
            EXPECT_EQ(got, expected[i]) << count << " streams, stream " << i;
        }
    }
}

// The openssl command itself agrees: a body not a multiple of four blocks long.
TEST(BlowfishRounds, MatchesOpensslCommand)
{
    const Bytes plain = Pattern(8 * 13, 3);
    const auto dir = std::filesystem::temp_directory_path();
    // The process id in the names keeps test runs going on at the same time from sharing files.
    const auto in = dir / ("bfcbc-in-" + std::to_string(::getpid()));
    const auto out = dir / ("bfcbc-out-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before the command reads it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    const std::string command =
        "openssl enc -provider legacy -provider default -bf-cbc -nopad -K " + Hex(kKey) +
        " -iv " + Hex(Bytes(std::begin(kIv), std::end(kIv))) + " -in " + in.string() + " -out " +
        out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream result(out, std::ios::binary);
    std::stringstream text;
    text << result.rdbuf();
    const std::string golden = text.str();
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    const Bytes expected(golden.begin(), golden.end());
    EXPECT_EQ(Encipher(BlowfishCbc(kKey), kIv, plain), expected);
    Bytes back = expected;
    BlowfishCbc(kKey).Decipher(kIv, back.data(), back.size(), back.data());
    EXPECT_EQ(back, plain);
}

// A thread's kept schedule follows the key it is asked for.
TEST(BlowfishRounds, ThreadScheduleFollowsTheKey)
{
    const Bytes plain = Pattern(64, 9);
    Bytes other = kKey;
    // Flips the lowest bit of the last byte only, so a comparison that skipped the end of the key
    // would return the wrong schedule.
    other[15] ^= 1;
    // Two rounds ask for the keys in the order A, B, A, B, so each key is also asked for again
    // after the other has been in use.
    for (int round = 0; round < 2; ++round) {
        for (const Bytes* key : {&kKey, static_cast<const Bytes*>(&other)}) {
            const auto& cipher = ThreadBlowfishCbc(std::span<const std::uint8_t, 16>(key->data(), 16));
            EXPECT_EQ(Encipher(cipher, kIv, plain), OpensslCbc(*key, kIv, plain, true));
        }
    }
}

} // namespace blowfish_cbc_test
