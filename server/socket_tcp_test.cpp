/*
 * Exercises the socket over loopback connections: connect outcomes, timed and sliced receives,
 * complete sends, and the pacing and interruption of throttled sends. Pacing tests pass a
 * FakePacer, whose clock moves by the pauses alone, so pause totals can be compared exactly
 * without real waiting. Tests of waking a pause use the real pacer and a second thread. Where much
 * data is sent, a reader thread drains the peer, and the sending side is closed before the
 * reader's result is fetched.
 */
#include "server/socket_tcp.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/sync.h"
#include "server/socket_test_util.h"

namespace
{

// Virtual clock: a pause moves the clock on by its length, sending costs nothing.
class FakePacer : public SocketPacer
{
  public:
    // Counts its calls, so that a test can tell the paced path from the one that skips the clock.
    int64_t NowMs() override
    {
        ++m_reads;
        return m_now;
    }
    // Records the slice and moves the clock before onPause runs, so the hook sees its own slice
    // counted: the first call gets 1.
    PauseEnd Pause(CTCPSocket* socket, int64_t ms) override
    {
        m_slices.push_back(ms);
        m_now += ms;
        if (onPause && onPause(m_slices.size(), socket))
            return PauseEnd::BrokenOff;
        return PauseEnd::TimedOut;
    }
    int64_t Total() const
    {
        int64_t total = 0;
        for (int64_t slice : m_slices)
            total += slice;
        return total;
    }

    // Called after each pause with its 1-based number; true: the pause was broken off.
    std::function<bool(size_t, CTCPSocket*)> onPause;
    std::vector<int64_t> m_slices;
    int m_reads = 0; // clock reads: two per paced chunk

  private:
    int64_t m_now = 1000;
};

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    // The i / 251 term keeps blocks from repeating. With i * 7 alone, bytes 0 and 4096 would both
    // be 0, and swapped chunks would go unnoticed; with it, byte 4096 is 16.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

TEST(TcpSocket, ConnectOutcomes)
{
    CTCPSocket socket;
    // The .invalid domain is reserved and never resolves. No OpenSocket is needed first, as
    // Connect makes the socket itself.
    EXPECT_EQ(socket.Connect("no-such-host.invalid", 80), -1);
    EXPECT_EQ(socket.LastError(), TCP_ERROR_HOST_NOT_RESOLVED);
    EXPECT_FALSE(socket.IsConnected());

    // Non-blocking connect to a live listener completes through CheckConnectProgress.
    LoopbackListener listener;
    ASSERT_EQ(socket.OpenSocket(), 1);
    ASSERT_TRUE(socket.SetNonBlocking(true));
    int first = socket.Connect("127.0.0.1", listener.Port());
    // A loopback connect may finish at once or stay pending, so both outcomes are accepted; the
    // check that follows gives 1 for either.
    EXPECT_TRUE(first == 1 || (first == 0 && socket.LastError() == TCP_ERROR_CONNECT_IN_PROGRESS));
    EXPECT_EQ(socket.CheckConnectProgress(5000), 1);
    EXPECT_TRUE(socket.IsConnected());
    EXPECT_EQ(socket.Address().sin_port, htons(listener.Port()));
}

TEST(TcpSocket, RefusedNonBlockingConnectIsNotConnected)
{
    // The port number outlives the listener, which is gone at the end of the inner scope, so a
    // connect to it is refused.
    uint16_t port;
    {
        LoopbackListener closed;
        port = closed.Port();
    }
    CTCPSocket socket;
    ASSERT_EQ(socket.OpenSocket(), 1);
    ASSERT_TRUE(socket.SetNonBlocking(true));
    int result = socket.Connect("127.0.0.1", port);
    // 0 stands for a pending attempt as well as for one refused on the spot, so the test does not
    // depend on which of them happens.
    EXPECT_EQ(result, 0);
    // Writable after the refusal, but SO_ERROR says it failed.
    EXPECT_EQ(socket.CheckConnectProgress(5000), 0);
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_EQ(socket.LastError(), static_cast<uint32_t>(ECONNREFUSED));
    // The socket is closed by now, so this returns without waiting and leaves the stored error
    // alone.
    EXPECT_EQ(socket.CheckConnectProgress(100), 0);
}

// A connect retried on a socket whose pending attempt failed meanwhile gets the error from
// connect() itself; SO_ERROR is 0 afterwards and the dead socket still polls writable.
TEST(TcpSocket, RefusalSeenByARetriedConnectIsNotConnected)
{
    uint16_t port;
    {
        LoopbackListener closed;
        port = closed.Port();
    }
    CTCPSocket socket;
    ASSERT_EQ(socket.OpenSocket(), 1);
    ASSERT_TRUE(socket.SetNonBlocking(true));
    EXPECT_EQ(socket.Connect("127.0.0.1", port), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the refusal arrives
    // The second call is the one that meets the refusal. If the first was already refused on the
    // spot, this one opens a fresh socket, still non-blocking, and must fail just the same.
    EXPECT_EQ(socket.Connect("127.0.0.1", port), 0);
    EXPECT_EQ(socket.CheckConnectProgress(1000), 0);
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_NE(socket.LastError(), 0u);
}

TEST(TcpSocket, SendAndReceiveNeedAConnection)
{
    CTCPSocket socket;
    // An open but unconnected socket: the calls must stop at the connected flag, before any wait.
    ASSERT_EQ(socket.OpenSocket(), 1);
    char byte = 'x';
    EXPECT_EQ(socket.SendWithTimeOut(&byte, 1, 1), 0u);
    EXPECT_EQ(socket.LastError(), TCP_ERROR_NOT_CONNECTED);
    EXPECT_EQ(socket.ReceiveWithTimeOut(1, &byte, 1), 0u);
    EXPECT_EQ(socket.CompleteReceiveWithTimeOut(&byte, 1, 1), 0);
    // The first close finds the socket from OpenSocket, the second finds none and gives -1, which
    // Disconnect reports as success.
    EXPECT_EQ(socket.Close(), 0);
    EXPECT_EQ(socket.Close(), -1);
    EXPECT_EQ(socket.Disconnect(), 1);
}

TEST(TcpSocket, CompleteReceiveStopsQuietlyWhenThePeerCloses)
{
    ConnectedPair pair;
    WriteAll(pair.peer, "abcd");
    ::close(pair.peer);
    pair.peer = -1;
    char buffer[10];
    // Four of ten bytes arrive before the end of file. That is a failure, but not an error of a
    // call, so the last error stays 0.
    EXPECT_EQ(pair.socket.CompleteReceiveWithTimeOut(buffer, sizeof buffer, 5), 0);
    EXPECT_EQ(pair.socket.LastError(), 0u);
}

TEST(TcpSocket, ReceiveTimesOut)
{
    ConnectedPair pair;
    char buffer[4];
    // A wait of 0 seconds is a single look; a negative one would mean the default of 240 seconds.
    EXPECT_EQ(pair.socket.ReceiveWithTimeOut(0, buffer, sizeof buffer), 0u);
    EXPECT_EQ(pair.socket.LastError(), static_cast<uint32_t>(ETIMEDOUT));
}

TEST(TcpSocket, ReceiveSliceTellsNothingYetFromClosed)
{
    ConnectedPair pair;
    char buffer[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.socket.ReceiveSlice(buffer, sizeof buffer, 50), CTCPSocket::kNothingYet);
    // Slightly less than the 50 ms asked for, because the wait is cut to whole milliseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_FALSE(pair.socket.HasPendingInput());
    WriteAll(pair.peer, "abc");
    // HasPendingInput does not wait, so the bytes need a moment to cross the loopback.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(pair.socket.HasPendingInput()); // bytes nobody asked for yet
    EXPECT_EQ(pair.socket.ReceiveSlice(buffer, sizeof buffer, 50), 3);
    EXPECT_FALSE(pair.socket.HasPendingInput());
    ::shutdown(pair.peer, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Looking does not use up the end of file: the receive after it still gets 0 rather than
    // kNothingYet.
    EXPECT_TRUE(pair.socket.HasPendingInput()); // the peer's end of file
    EXPECT_EQ(pair.socket.ReceiveSlice(buffer, sizeof buffer, 50), 0);
    pair.socket.Close();
    EXPECT_FALSE(pair.socket.HasPendingInput());
    EXPECT_EQ(pair.socket.ReceiveSlice(buffer, sizeof buffer, 50), 0);
    EXPECT_EQ(pair.socket.LastError(), TCP_ERROR_NOT_CONNECTED);
}

TEST(TcpSocket, CompleteSendDeliversEveryByte)
{
    ConnectedPair pair;
    const std::string data = Pattern(100000);
    // Reads in parallel, because the send would have to wait once the socket buffers were full.
    auto reader = std::async(std::launch::async, [&] { return ReadAll(pair.peer); });
    EXPECT_EQ(pair.socket.CompleteSendWithTimeOut(data.data(), data.size(), 5, "f"), 1);
    pair.socket.Close();
    EXPECT_EQ(reader.get(), data);
}

TEST(TcpSocket, ThrottledSendPacesToTheRate)
{
    struct Case {
        size_t length;
        uint32_t rate;
        std::vector<int64_t> slicesHead; // first slices expected
        int64_t total;                   // whole pause in virtual milliseconds
    };
    // One chunk due 1000 ms gives two slices of 500. 409600 bytes are 100 chunks of 20 ms each.
    // 5000 bytes at 1000 per second pause 4096 ms, as eight slices of 500 and one of 96, then 904
    // ms as 500 and 404.
    const Case cases[] = {
        {4096, 4096, {500, 500}, 1000},
        {409600, 204800, {20, 20}, 2000},
        {5000, 1000, {500, 500, 500}, 4096 + 904},
    };
    for (const Case& c : cases) {
        ConnectedPair pair;
        const std::string data = Pattern(c.length);
        auto reader = std::async(std::launch::async, [&] { return ReadAll(pair.peer); });
        FakePacer pacer;
        EXPECT_EQ(pair.socket.CompleteSendThrottled(data.size(), data.data(), c.rate, "f", pacer),
                  1);
        pair.socket.Close();
        EXPECT_EQ(reader.get(), data) << c.length;
        EXPECT_EQ(pacer.Total(), c.total) << c.length;
        // Must hold before the loop indexes m_slices, hence ASSERT rather than EXPECT.
        ASSERT_GE(pacer.m_slices.size(), c.slicesHead.size());
        for (size_t i = 0; i < c.slicesHead.size(); ++i)
            EXPECT_EQ(pacer.m_slices[i], c.slicesHead[i]) << c.length;
    }
}

TEST(TcpSocket, ThrottledSendWithoutRateSendsNothing)
{
    ConnectedPair pair;
    FakePacer pacer;
    // A rate of 0 is turned away before the first send, so the peer sees nothing but the end of
    // file.
    EXPECT_EQ(pair.socket.CompleteSendThrottled(3, "abc", 0, "f", pacer), 0);
    pair.socket.Close();
    EXPECT_EQ(ReadAll(pair.peer), "");
}

TEST(TcpSocket, BreakOffDuringAPauseEndsTheSend)
{
    // Broken off during the pause after the only chunk: everything went out, result 1.
    // Broken off during the pause after the first of two chunks: result 0.
    for (size_t length : {size_t{4096}, size_t{8192}}) {
        ConnectedPair pair;
        const std::string data = Pattern(length);
        FakePacer pacer;
        // Breaks the socket off from inside the pause, on the sending thread itself. That works
        // because the send holds no lock while it pauses.
        pacer.onPause = [](size_t, CTCPSocket* socket) {
            socket->BreakOff();
            return true;
        };
        EXPECT_EQ(pair.socket.CompleteSendThrottled(length, data.data(), 1024, "f", pacer),
                  length == 4096 ? 1 : 0);
        // A chunk at 1024 bytes per second is due 4000 ms, or eight slices; the break-off must end
        // the pause after the first.
        EXPECT_EQ(pacer.m_slices.size(), 1u);
    }
}

TEST(TcpSocket, BreakOffFromAnotherThreadWakesARealPause)
{
    ConnectedPair pair;
    const std::string data = Pattern(8192);
    auto sender = std::async(std::launch::async, [&] {
        // One byte per second: the first pause alone would last more than an hour.
        return pair.socket.CompleteSendThrottled(data.size(), data.data(), 1, "f");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.socket.BreakOff();
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The second chunk was still to come, so the result is 0.
    EXPECT_EQ(sender.get(), 0);
    EXPECT_FALSE(pair.socket.IsConnected());
}

TEST(TcpSocket, ServiceStopEndsPausesAtOnce)
{
    CStopEvent stop;
    // Registers a stop event that lives on this test's stack; it is taken back at the end, so that
    // no later pause uses a destroyed event.
    SetServicePauseStop(&stop);
    ConnectedPair pair;
    auto pause = std::async(std::launch::async,
                            [&] { return DefaultSocketPacer().Pause(&pair.socket, 3600 * 1000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Set();
    ASSERT_EQ(pause.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pause.get(), PauseEnd::ServiceStop);
    // The event stays set, so a further pause ends at once, here without a socket to watch.
    EXPECT_EQ(DefaultSocketPacer().Pause(nullptr, 3600 * 1000), PauseEnd::ServiceStop);
    SetServicePauseStop(nullptr);
}

TEST(TcpSocket, IncrementalThrottledSendKeepsTheRate)
{
    ConnectedPair pair;
    const std::string data = Pattern(10000);
    auto reader = std::async(std::launch::async, [&] { return ReadAll(pair.peer); });
    FakePacer pacer;
    EXPECT_EQ(CProtocol::Util_SendDPIncrementalThrottled(data.size(), pair.socket, data.data(),
                                                         4096, 10000, "f", pacer),
              1);
    pair.socket.Close();
    EXPECT_EQ(reader.get(), data);
    // The inner pauses already keep 10000 bytes per second; the outer ones add nothing.
    EXPECT_EQ(pacer.Total(), 409 + 409 + 180);
    // A total of 0 succeeds before the data pointer or the socket is looked at, so null data and a
    // closed socket do no harm.
    EXPECT_EQ(
        CProtocol::Util_SendDPIncrementalThrottled(0, pair.socket, nullptr, 4096, 1, "f", pacer),
        1);
}

// A rate at which no chunk is due a whole millisecond's pause never pauses; the bytes then go
// out without the per-chunk pacing work. One byte per second less, and chunks are paced again.
TEST(TcpSocket, ARateThatNeverPausesSendsWithoutPacingEachChunk)
{
    const std::string data = Pattern(409600);
    for (const bool incremental : {false, true}) {
        ConnectedPair pair;
        auto reader = std::async(std::launch::async, [&] { return ReadAll(pair.peer); });
        FakePacer pacer;
        // The lowest rate without a pause: 4096 * 1000 / 4096001 is cut to 0, while 4096000 gives
        // exactly 1.
        const uint32_t rate = 4096001;
        EXPECT_EQ(incremental ? CProtocol::Util_SendDPIncrementalThrottled(
                                    data.size(), pair.socket, data.data(), 4096, rate, "f", pacer)
                              : pair.socket.CompleteSendThrottled(data.size(), data.data(), rate,
                                                                  "f", pacer),
                  1);
        pair.socket.Close();
        EXPECT_EQ(reader.get(), data);
        EXPECT_TRUE(pacer.m_slices.empty());
        // Pacing the 100 chunks would read the clock 200 times.
        EXPECT_LE(pacer.m_reads, 2) << incremental;
    }
    ConnectedPair pair;
    auto reader = std::async(std::launch::async, [&] { return ReadAll(pair.peer); });
    FakePacer pacer;
    // At one byte per second less, the 100 chunks are due 1 ms each.
    EXPECT_EQ(pair.socket.CompleteSendThrottled(data.size(), data.data(), 4096000, "f", pacer), 1);
    pair.socket.Close();
    EXPECT_EQ(reader.get(), data);
    EXPECT_EQ(pacer.Total(), 100) << "a millisecond per chunk";
}

TEST(TcpSocket, PauseArithmeticIsSigned)
{
    // 40960 bytes at 10240 per second are due 4000 ms, of which 1500 have passed. In the next case
    // 1000 are due, so the result falls below 0, which the send loops take as no pause.
    EXPECT_EQ(ThrottlePauseMs(40960, 10240, 1500), 2500);
    EXPECT_EQ(ThrottlePauseMs(4096, 4096, 1500), -500);
    // Large counts do not wrap at 32 bits.
    EXPECT_EQ(ThrottlePauseMs(uint64_t{10} * 1000 * 1000 * 1000, 1000000, 0), 10000000);
}

} // namespace
