#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Blowfish in CBC mode over whole 8-byte blocks, several blocks in flight at once. A block's
// sixteen rounds each wait on four table lookups of the round before, so one block at a time
// leaves the processor mostly idle: CBC deciphering has every block's input at hand and runs
// eight of them interleaved, and enciphering, serial within one stream, runs up to eight
// separate streams side by side. Both give exactly OpenSSL's BF-CBC bytes (its key schedule is
// used as it stands).
class BlowfishCbc
{
  public:
    static constexpr std::size_t kBlockLength = 8;
    static constexpr std::size_t kMaxStreams = 8;

    // One CBC stream being enciphered: in and out move on by whole blocks, the chain holds
    // the last cipher block (the IV before the first).
    struct Stream {
        const std::uint8_t* in = nullptr;
        std::uint8_t* out = nullptr; // may be in
        std::uint32_t chainLeft = 0;
        std::uint32_t chainRight = 0;
    };

    // Keyed by 1 to 72 key bytes.
    explicit BlowfishCbc(std::span<const std::uint8_t> key);

    // The stream of bytes starting from iv.
    static Stream StreamFrom(const std::uint8_t (&iv)[kBlockLength], const std::uint8_t* in,
                             std::uint8_t* out);

    // CBC-deciphers size bytes (a multiple of 8, anything beyond the last whole block is left
    // alone) starting from iv; out may be in.
    void Decipher(const std::uint8_t (&iv)[kBlockLength], const std::uint8_t* in,
                  std::size_t size, std::uint8_t* out) const;
    // Enciphers the next `blocks` blocks of each stream, kMaxStreams of them at a time.
    void Encipher(std::span<Stream> streams, std::size_t blocks) const;

  private:
    std::array<std::uint32_t, 18> p_{};
    std::array<std::uint32_t, 4 * 256> s_{};
};

// The thread's schedule for a key of 16 bytes: keying costs about as much as enciphering 4 KB,
// and a session's messages all share one key. Valid until the thread asks for another key.
const BlowfishCbc& ThreadBlowfishCbc(std::span<const std::uint8_t, 16> key);
