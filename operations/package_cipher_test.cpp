#include "operations/package_cipher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace
{

std::string Hex(const uint8_t* bytes, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// A 12-byte header and 100,003 bytes, enciphered as the packing does (the header first, then the
// data in one call: three whole blocks and a tail). The figures come from a few lines of Python
// written from the cipher's definition (a bitwise CRC, no table), checked by decrypting with
// Python's own zipfile._ZipDecrypter.
TEST(PackageCipher, EncipheredBytesAndKeysAreTheCiphersDefinition)
{
    std::vector<uint8_t> header(12);
    for (size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> data(100003);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * i + 7 * i + (i >> 9));
    PackageCipherKeys keys("pw-54");
    keys.Encipher(header.data(), header.size());
    keys.Encipher(data.data(), data.size());
    std::vector<uint8_t> all = header;
    all.insert(all.end(), data.begin(), data.end());
    EXPECT_EQ(Hex(all.data(), 24), "91fa1ff56c867efee7836709fe779d49f33fe48b0d3443e5");
    EXPECT_EQ(crc32(0, all.data(), static_cast<uInt>(all.size())), 0xfa8b4a78u);
    EXPECT_EQ(keys.k0, 0x0f5b7754u);
    EXPECT_EQ(keys.k1, 0x83c7b1f1u);
    EXPECT_EQ(keys.k2, 0x11b033e6u);
}

// Every length, around the block and run edges, gives the serial loop's bytes and keys: into
// another buffer and in place, from keys already moved by a password and a header, and carried
// on by a second call.
TEST(PackageCipher, EveryLengthGivesTheSerialLoopsBytesAndKeys)
{
    constexpr size_t kBlock = PackageCipherKeys::kSplitFrom;
    constexpr size_t kRun = kBlock / 8;
    const std::vector<size_t> lengths = {0,
                                         1,
                                         kBlock - 1,
                                         kBlock,
                                         kBlock + 1,
                                         kBlock + kRun - 1,
                                         kBlock + kRun + 1,
                                         2 * kBlock - 1,
                                         2 * kBlock,
                                         2 * kBlock + 1,
                                         100003,
                                         262144 - 42,
                                         262144,
                                         9 * kBlock + 4097};
    std::mt19937 random(54);
    std::vector<uint8_t> noise(700000);
    for (uint8_t& byte : noise)
        byte = static_cast<uint8_t>(random());
    const std::vector<uint8_t> zeros(noise.size(), 0);
    const std::vector<uint8_t>* sources[] = {&noise, &zeros};
    for (const std::vector<uint8_t>* source : sources) {
        for (size_t length : lengths) {
            SCOPED_TRACE(length);
            const uint8_t* plain = source->data();
            PackageCipherKeys serial("secret");
            uint8_t header[12];
            serial.Encipher(plain, header, sizeof header);
            PackageCipherKeys apart = serial;
            PackageCipherKeys inPlace = serial;
            std::vector<uint8_t> expected(2 * length + 1);
            serial.EncipherSerial(plain + 12, expected.data(), length);
            serial.EncipherSerial(plain + 12 + length, expected.data() + length, length + 1);

            std::vector<uint8_t> out(expected.size());
            apart.Encipher(plain + 12, out.data(), length);
            apart.Encipher(plain + 12 + length, out.data() + length, length + 1);
            EXPECT_EQ(out, expected);

            std::vector<uint8_t> bytes(plain + 12, plain + 12 + expected.size());
            inPlace.Encipher(bytes.data(), length);
            inPlace.Encipher(bytes.data() + length, length + 1);
            EXPECT_EQ(bytes, expected);
            for (const PackageCipherKeys* keys : {&apart, &inPlace}) {
                EXPECT_EQ(keys->k0, serial.k0);
                EXPECT_EQ(keys->k1, serial.k1);
                EXPECT_EQ(keys->k2, serial.k2);
            }
        }
    }
}

} // namespace
