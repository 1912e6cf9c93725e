#include "operations/package_cipher.h"

#include <libdeflate.h>

#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Enciphering knows every plain byte before it starts, so the three key chains need not run in
// one line. A block is cut into 8 runs, each worked from its own start, in passes:
//  - k0 is a CRC-32 state over the plain bytes (with no inversion before or after). A fast CRC
//    over each run gives k0 at the next run's start; then the 8 runs' k0 chains go side by side,
//    each waiting on its table lookup while the others work.
//  - k1' = (k1 + low byte of k0') * M + 1 is affine in k1: a run moves k1 to k1 * M^n + (its
//    chain from 0). The runs' chains from 0 give every run's start, and a second pass from the
//    starts gives k1 >> 24 after each byte. Both go a run a vector lane.
//  - k2 is a CRC-32 state over those bytes: run starts by the fast CRC again, chains side by side.
//  - The key stream byte comes from k2's low half, 32 bytes at a time.
// The keys left and every byte are the serial loop's.

namespace
{

#if defined(__x86_64__)
#define VELMO_CIPHER_SPLIT 1

constexpr uint32_t kMultiplier = 134775813u;
constexpr size_t kRuns = 8;
constexpr size_t kRunBytes = 4096;
constexpr size_t kBlock = kRuns * kRunBytes;

// The CRC-32 state after bytes from state, as the cipher keeps it (libdeflate's CRC is zlib's,
// several times faster).
uint32_t MoveCrcState(uint32_t state, const uint8_t* bytes, size_t length)
{
    return ~libdeflate_crc32(~state, bytes, length);
}

constexpr uint32_t MultiplierPower(size_t n)
{
    uint32_t power = 1;
    for (size_t i = 0; i < n; ++i)
        power *= kMultiplier;
    return power;
}

// Byte i of run r is at [r * kRunBytes + i] in a run-major array, at [i * kRuns + r] in a
// step-major one.
struct Scratch {
    uint8_t low[kBlock];        // k0's low byte after each byte, step-major
    uint8_t highByStep[kBlock]; // k1 >> 24 after each byte, step-major
    uint8_t high[kBlock];       // the same, run-major
    uint16_t k2[kBlock];        // k2's low half before each byte, run-major
};

// One scratch a thread, made on its first block: 160 KB.
Scratch& ThreadScratch()
{
    thread_local std::unique_ptr<Scratch> scratch;
    if (!scratch)
        scratch = std::make_unique<Scratch>();
    return *scratch;
}

// Step-major bytes to run-major, 8 steps at a time.
__attribute__((target("avx2"))) void StepsToRuns(const uint8_t* bySteps, uint8_t* byRuns)
{
    for (size_t i = 0; i < kRunBytes; i += 8) {
        __m128i row[8];
        for (size_t k = 0; k < 8; ++k)
            row[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bySteps + (i + k) * kRuns));
        const __m128i t0 = _mm_unpacklo_epi8(row[0], row[1]);
        const __m128i t1 = _mm_unpacklo_epi8(row[2], row[3]);
        const __m128i t2 = _mm_unpacklo_epi8(row[4], row[5]);
        const __m128i t3 = _mm_unpacklo_epi8(row[6], row[7]);
        const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
        const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
        const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
        const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
        const __m128i runs[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                                 _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
        for (size_t k = 0; k < 4; ++k) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(byRuns + (2 * k) * kRunBytes + i), runs[k]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(byRuns + (2 * k + 1) * kRunBytes + i),
                             _mm_unpackhi_epi64(runs[k], runs[k]));
        }
    }
}

// low * M + 1 for the 8 runs' bytes of one step.
__attribute__((target("avx2"))) inline __m256i StepTerms(const uint8_t* low, __m256i m, __m256i one)
{
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(low));
    return _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvtepu8_epi32(bytes), m), one);
}

// k1 over each run, a lane a run, two bytes a round so that the chain waits on one multiply
// every two bytes: k1'' = k1 * M^2 + ((low0 * M + 1) * M + low1 * M + 1). Gives the k1 that
// ends each run from the start given for it, and when high is set, k1 >> 24 after every byte.
__attribute__((target("avx2"))) __m256i RunK1(const uint8_t* low, __m256i k1, uint8_t* high)
{
    const __m256i m = _mm256_set1_epi32(static_cast<int>(kMultiplier));
    const __m256i m2 = _mm256_set1_epi32(static_cast<int>(kMultiplier * kMultiplier));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (size_t i = 0; i < kRunBytes; i += 2) {
        const __m256i c0 = StepTerms(low + i * kRuns, m, one);
        const __m256i c1 = StepTerms(low + (i + 1) * kRuns, m, one);
        const __m256i both = _mm256_add_epi32(_mm256_mullo_epi32(c0, m), c1);
        if (high != nullptr) {
            const __m256i first = _mm256_add_epi32(_mm256_mullo_epi32(k1, m), c0);
            k1 = _mm256_add_epi32(_mm256_mullo_epi32(k1, m2), both);
            const __m256i words =
                _mm256_packus_epi32(_mm256_srli_epi32(first, 24), _mm256_srli_epi32(k1, 24));
            const __m256i bytes =
                _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(high + i * kRuns),
                             _mm256_castsi256_si128(bytes));
        } else {
            k1 = _mm256_add_epi32(_mm256_mullo_epi32(k1, m2), both);
        }
    }
    return k1;
}

// (t * (t ^ 1)) >> 8 needs only the low 16 bits of the product.
__attribute__((target("avx2"))) void KeyStreamOver(const uint8_t* plain, uint8_t* out,
                                                   const uint16_t* k2)
{
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i one = _mm256_set1_epi16(1);
    for (size_t i = 0; i < kBlock; i += 32) {
        __m256i t0 =
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k2 + i)), two);
        __m256i t1 =
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k2 + i + 16)), two);
        t0 = _mm256_srli_epi16(_mm256_mullo_epi16(t0, _mm256_xor_si256(t0, one)), 8);
        t1 = _mm256_srli_epi16(_mm256_mullo_epi16(t1, _mm256_xor_si256(t1, one)), 8);
        // packus works within each 128-bit half: put the quarters back in order.
        const __m256i stream = _mm256_permute4x64_epi64(_mm256_packus_epi16(t0, t1), 0xd8);
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plain + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(bytes, stream));
    }
}

__attribute__((target("avx2"))) void EncipherBlock(const uint8_t* plain, uint8_t* out, uint32_t& k0,
                                                   uint32_t& k1, uint32_t& k2, const z_crc_t* table,
                                                   Scratch& scratch)
{
    constexpr uint32_t runPower = MultiplierPower(kRunBytes);

    // k0 along each run from its start; its low bytes kept step-major.
    uint32_t a[kRuns];
    a[0] = k0;
    for (size_t r = 1; r < kRuns; ++r)
        a[r] = MoveCrcState(a[r - 1], plain + (r - 1) * kRunBytes, kRunBytes);
    for (size_t i = 0; i < kRunBytes; ++i) {
#pragma GCC unroll 16
        for (size_t r = 0; r < kRuns; ++r) {
            a[r] = static_cast<uint32_t>(table[(a[r] ^ plain[r * kRunBytes + i]) & 0xff]) ^
                   (a[r] >> 8);
            scratch.low[i * kRuns + r] = static_cast<uint8_t>(a[r]);
        }
    }
    k0 = a[kRuns - 1];

    // k1: each run from 0 gives how it moves k1, and so every run's start.
    uint32_t ends[kRuns];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ends),
                        RunK1(scratch.low, _mm256_setzero_si256(), nullptr));
    uint32_t starts[kRuns];
    starts[0] = k1;
    for (size_t r = 1; r < kRuns; ++r)
        starts[r] = starts[r - 1] * runPower + ends[r - 1];
    RunK1(scratch.low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(starts)),
          scratch.highByStep);
    k1 = starts[kRuns - 1] * runPower + ends[kRuns - 1];
    StepsToRuns(scratch.highByStep, scratch.high);

    // k2 along each run from its start.
    uint32_t c[kRuns];
    c[0] = k2;
    for (size_t r = 1; r < kRuns; ++r)
        c[r] = MoveCrcState(c[r - 1], scratch.high + (r - 1) * kRunBytes, kRunBytes);
    for (size_t i = 0; i < kRunBytes; ++i) {
#pragma GCC unroll 16
        for (size_t r = 0; r < kRuns; ++r) {
            scratch.k2[r * kRunBytes + i] = static_cast<uint16_t>(c[r]);
            c[r] = static_cast<uint32_t>(table[(c[r] ^ scratch.highByStep[i * kRuns + r]) & 0xff]) ^
                   (c[r] >> 8);
        }
    }
    k2 = c[kRuns - 1];

    KeyStreamOver(plain, out, scratch.k2);
}

bool CanSplit()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

} // namespace

void PackageCipherKeys::EncipherSplit(const uint8_t* plain, uint8_t* out, size_t length)
{
    size_t done = 0;
#if defined(VELMO_CIPHER_SPLIT)
    if (CanSplit()) {
        const z_crc_t* table = get_crc_table();
        Scratch& scratch = ThreadScratch();
        for (; done + kBlock <= length; done += kBlock)
            EncipherBlock(plain + done, out + done, k0, k1, k2, table, scratch);
    }
#endif
    EncipherSerial(plain + done, out + done, length - done);
}
