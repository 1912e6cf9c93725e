// Throttled sending over loopback with the real clock: how long a paced body takes, and how
// fast a break-off from another thread ends a pause.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "server/socket_tcp.h"
#include "server/socket_test_util.h"

namespace
{

// 409600 bytes at 204800 bytes per second: about 2 s.
void BM_ThrottledSend(benchmark::State& state)
{
    const std::string data(409600, 'x');
    for (auto _ : state) {
        ConnectedPair pair;
        std::thread reader([&] { ReadAll(pair.peer); });
        int result = pair.socket.CompleteSendThrottled(data.size(), data.data(), 204800, "");
        pair.socket.Close();
        reader.join();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ThrottledSend)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from BreakOff() to the return of a send that is pausing (one byte per second).
void BM_BreakOffDuringPause(benchmark::State& state)
{
    const std::string data(8192, 'x');
    for (auto _ : state) {
        ConnectedPair pair;
        std::atomic<bool> done{false};
        std::thread sender([&] {
            pair.socket.CompleteSendThrottled(data.size(), data.data(), 1, "");
            done = true;
        });
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
        pair.socket.BreakOff();
        while (!done)
            std::this_thread::yield();
        sender.join();
    }
}
BENCHMARK(BM_BreakOffDuringPause)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
