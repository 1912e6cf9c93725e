// The package cipher enciphering 256 MiB in the packing's 256 KiB pieces: the serial loop and the
// split one, alternated, each round's MB/s by wall clock and by the thread's CPU time.
// Run alone and give the figures with uptime's load.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "operations/package_cipher.h"

namespace
{

// Reads a clock as seconds; 2 s and 500,000,000 ns give 2.5. Only differences between two readings
// of the same clock are used.
double Seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace

int main()
{
    constexpr size_t kTotal = 256u << 20;
    constexpr size_t kPiece = 256u << 10;
    std::vector<uint8_t> plain(kTotal);
    // A fixed seed gives the same input on each run. The arithmetic wraps at 32 bits, and the top
    // byte is taken because the low bits of such a generator repeat quickly; the first byte is
    // 1103788573 >> 24 = 65.
    uint32_t seed = 54;
    for (uint8_t& byte : plain) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(seed >> 24);
    }
    std::vector<uint8_t> out[2] = {std::vector<uint8_t>(kTotal), std::vector<uint8_t>(kTotal)};
    double best[2][2] = {};
    const char* names[2] = {"serial", "split"};
    for (int round = 0; round < 5; ++round) {
        for (int split = 0; split < 2; ++split) {
            // Each pass starts with new keys from the same password, so both loops begin alike,
            // and building them is left out of the timing.
            PackageCipherKeys keys("bench");
            const double wall = Seconds(CLOCK_MONOTONIC);
            const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
            for (size_t at = 0; at < kTotal; at += kPiece) {
                if (split)
                    keys.Encipher(plain.data() + at, out[1].data() + at, kPiece);
                else
                    keys.EncipherSerial(plain.data() + at, out[0].data() + at, kPiece);
            }
            // Megabytes here are 10^6 bytes: the 268,435,456 bytes done in 0.5 s read as about
            // 536.9 MB/s.
            const double wallRate = kTotal / (Seconds(CLOCK_MONOTONIC) - wall) / 1e6;
            const double cpuRate = kTotal / (Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu) / 1e6;
            // The two maxima are kept separately, so the best wall and CPU figures may come from
            // different rounds.
            best[split][0] = std::max(best[split][0], wallRate);
            best[split][1] = std::max(best[split][1], cpuRate);
            std::printf("round %d %-6s %7.1f MB/s wall %7.1f MB/s cpu\n", round, names[split],
                        wallRate, cpuRate);
        }
    }
    for (int split = 0; split < 2; ++split)
        std::printf("best   %-6s %7.1f MB/s wall %7.1f MB/s cpu\n", names[split], best[split][0],
                    best[split][1]);
    // Each round overwrites the buffers, so this compares the last round's outputs; a difference
    // makes the exit status 1.
    const bool same = out[0] == out[1];
    std::printf("outputs %s\n", same ? "identical" : "DIFFER");
    return same ? 0 : 1;
}
