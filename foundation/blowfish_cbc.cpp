// OpenSSL's own Blowfish key schedule is only reachable through its older interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "foundation/blowfish_cbc.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

namespace
{

// The first byte is the most significant whatever the host's byte order: 01 02 03 04 gives
// 0x01020304. Widening before the shift keeps a high first byte out of a signed int's sign bit.
std::uint32_t ReadBigEndian(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

void WriteBigEndian(std::uint8_t* bytes, std::uint32_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

// The four 256-entry tables lie end to end in s, and each byte of x indexes its own: 0x01020304
// reads s[1], s[258], s[515] and s[772]. The additions must wrap modulo 2^32, so the type has to
// stay unsigned 32-bit.
inline std::uint32_t Round(const std::uint32_t* s, std::uint32_t x)
{
    return ((s[x >> 24] + s[256 + ((x >> 16) & 0xff)]) ^ s[512 + ((x >> 8) & 0xff)]) +
           s[768 + (x & 0xff)];
}

// Blowfish's rounds forwards over N blocks at once. The lanes are loops over a constant count,
// unrolled, so that they stay in registers.
template <std::size_t N>
inline void EncipherLanes(const std::uint32_t* p, const std::uint32_t* s, std::uint32_t (&left)[N],
                          std::uint32_t (&right)[N])
{
    std::uint32_t l[N];
    std::uint32_t r[N];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        l[i] = left[i] ^ p[0];
        r[i] = right[i];
    }
    // Each pass does two rounds, changing r and then l, which saves swapping the halves after
    // every round. The passes use p[1] to p[16]; p[0] and p[17] are applied outside the loop.
    for (int round = 1; round <= 15; round += 2) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i)
            r[i] ^= Round(s, l[i]) ^ p[round];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i)
            l[i] ^= Round(s, r[i]) ^ p[round + 1];
    }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        // The halves cross over here, as the cipher's output order requires; DecipherLanes relies
        // on this when it loads left into l.
        left[i] = r[i] ^ p[17];
        right[i] = l[i];
    }
}

// The same rounds backwards.
template <std::size_t N>
inline void DecipherLanes(const std::uint32_t* p, const std::uint32_t* s, std::uint32_t (&left)[N],
                          std::uint32_t (&right)[N])
{
    std::uint32_t l[N];
    std::uint32_t r[N];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        // Subkeys run in reverse, p[17] first, then p[16] down to p[1], and p[0] last. Loading
        // left into l picks up the half that enciphering finished as r.
        l[i] = left[i] ^ p[17];
        r[i] = right[i];
    }
    for (int round = 16; round >= 2; round -= 2) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i)
            r[i] ^= Round(s, l[i]) ^ p[round];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i)
            l[i] ^= Round(s, r[i]) ^ p[round - 1];
    }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        left[i] = r[i] ^ p[0];
        right[i] = l[i];
    }
}

// Each lane belongs to a different stream, because a block cannot start until the cipher block
// before it in the same stream is known. All N lanes advance by the same number of blocks, so
// every stream needs at least that many left.
template <std::size_t N>
void EncipherStreams(const std::uint32_t* p, const std::uint32_t* s, BlowfishCbc::Stream* streams,
                     std::size_t blocks)
{
    for (std::size_t block = 0; block < blocks; ++block) {
        std::uint32_t left[N];
        std::uint32_t right[N];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i) {
            left[i] = ReadBigEndian(streams[i].in) ^ streams[i].chainLeft;
            right[i] = ReadBigEndian(streams[i].in + 4) ^ streams[i].chainRight;
        }
        EncipherLanes<N>(p, s, left, right);
#pragma GCC unroll 8
        for (std::size_t i = 0; i < N; ++i) {
            WriteBigEndian(streams[i].out, left[i]);
            WriteBigEndian(streams[i].out + 4, right[i]);
            // Stored back in the stream, so a later call carries on the chain where this one
            // stopped.
            streams[i].chainLeft = left[i];
            streams[i].chainRight = right[i];
            streams[i].in += BlowfishCbc::kBlockLength;
            streams[i].out += BlowfishCbc::kBlockLength;
        }
    }
}

// CBC deciphering of N blocks (at most eight) whose cipher text is read before any of them is
// written, so out may be in.
template <std::size_t N>
void DecipherGroup(const std::uint32_t* p, const std::uint32_t* s, const std::uint8_t* in,
                   std::uint8_t* out, std::uint32_t& chainLeft, std::uint32_t& chainRight)
{
    std::uint32_t left[N];
    std::uint32_t right[N];
    std::uint32_t cipherLeft[N];
    std::uint32_t cipherRight[N];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        // A second copy is kept because the rounds overwrite left and right, while the next block
        // still needs this cipher text for its chain, even when out has replaced it in memory.
        left[i] = cipherLeft[i] = ReadBigEndian(in + 8 * i);
        right[i] = cipherRight[i] = ReadBigEndian(in + 8 * i + 4);
    }
    DecipherLanes<N>(p, s, left, right);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        WriteBigEndian(out + 8 * i, left[i] ^ chainLeft);
        WriteBigEndian(out + 8 * i + 4, right[i] ^ chainRight);
        // Block i is combined with cipher block i - 1. After the loop the references hold the
        // group's last cipher block, ready for the next group.
        chainLeft = cipherLeft[i];
        chainRight = cipherRight[i];
    }
}

// Blocks deciphered side by side: four leave the rounds waiting on their table lookups, eight
// keep the processor's arithmetic busy (about 1.5 times the speed on the machines measured).
constexpr std::size_t kGroup = 8;
// Encipher passes ByLaneCount up to kMaxStreams lanes; a count above kGroup would match no case
// and silently do nothing.
static_assert(BlowfishCbc::kMaxStreams == kGroup);

// Runs run.template operator()<N>() for N = count, 1 to kGroup lanes; nothing for 0.
template <typename Run>
void ByLaneCount(std::size_t count, Run&& run)
{
    // Turns a run-time count into a template argument: for count 3 only I = 2 matches, and
    // operator()<3> runs. The lane loops need N as a constant to be unrolled.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((count == I + 1 ? (run.template operator()<I + 1>(), 0) : 0), ...);
    }(std::make_index_sequence<kGroup>());
}

} // namespace

BlowfishCbc::BlowfishCbc(std::span<const std::uint8_t> key)
{
    BF_KEY schedule;
    // Blowfish takes at most 72 key bytes, 18 subkeys of 4 bytes, so longer keys are cut there.
    BF_set_key(&schedule, static_cast<int>(std::min<std::size_t>(key.size(), 72)), key.data());
    std::copy(std::begin(schedule.P), std::end(schedule.P), p_.begin());
    std::copy(std::begin(schedule.S), std::end(schedule.S), s_.begin());
    // The local schedule is key material; OPENSSL_cleanse is used because a plain memset before
    // the return could be optimised away.
    OPENSSL_cleanse(&schedule, sizeof(schedule));
}

BlowfishCbc::Stream BlowfishCbc::StreamFrom(const std::uint8_t (&iv)[kBlockLength],
                                            const std::uint8_t* in, std::uint8_t* out)
{
    return Stream{in, out, ReadBigEndian(iv), ReadBigEndian(iv + 4)};
}

void BlowfishCbc::Decipher(const std::uint8_t (&iv)[kBlockLength], const std::uint8_t* in,
                           std::size_t size, std::uint8_t* out) const
{
    const std::uint32_t* p = p_.data();
    const std::uint32_t* s = s_.data();
    std::uint32_t chainLeft = ReadBigEndian(iv);
    std::uint32_t chainRight = ReadBigEndian(iv + 4);
    // For 100 bytes this is 12 blocks: one group of eight, then four through ByLaneCount, with the
    // last 4 bytes untouched.
    const std::size_t blocks = size / kBlockLength;
    std::size_t at = 0;
    for (; at + kGroup <= blocks; at += kGroup)
        DecipherGroup<kGroup>(p, s, in + 8 * at, out + 8 * at, chainLeft, chainRight);
    ByLaneCount(blocks - at, [&]<std::size_t N>() {
        DecipherGroup<N>(p, s, in + 8 * at, out + 8 * at, chainLeft, chainRight);
    });
}

void BlowfishCbc::Encipher(std::span<Stream> streams, std::size_t blocks) const
{
    for (std::size_t at = 0; at < streams.size(); at += kMaxStreams) {
        Stream* group = streams.data() + at;
        // Eleven streams go as groups of 8 and 3. The group pointer refers to the caller's
        // streams, so their positions and chains are updated in place.
        ByLaneCount(std::min(kMaxStreams, streams.size() - at), [&]<std::size_t N>() {
            EncipherStreams<N>(p_.data(), s_.data(), group, blocks);
        });
    }
}

const BlowfishCbc& ThreadBlowfishCbc(std::span<const std::uint8_t, 16> key)
{
    thread_local std::optional<BlowfishCbc> cipher;
    thread_local std::array<std::uint8_t, 16> keyed{};
    // The first test covers a thread's first call, before any key has been stored. A different key
    // rebuilds the cipher in the same storage, so references from earlier calls must not be kept
    // across a change of key.
    if (!cipher || !std::equal(key.begin(), key.end(), keyed.begin())) {
        cipher.emplace(key);
        std::copy(key.begin(), key.end(), keyed.begin());
    }
    return *cipher;
}
