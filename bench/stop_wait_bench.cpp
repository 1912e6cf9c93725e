// How soon the waits end that the tests only bound generously: a stop, a break-off or a
// shut-down against a server that is away, hangs or trickles, and a reply's time-out. Each
// iteration's time is from the stop (for the time-out: from the request) to the end, so the
// figures read as the latency a user meets; "past_time_out_ms" is how far past its time-out a
// trickled reply ended.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include "foundation/sync.h"
#include "foundation/thread_lib.h"
#include "platform/utf16.h"
#include "server/download_engine.h"
#include "server/http_transport.h"
#include "server/login_manager.h"
#include "server/network_detector.h"
#include "server/network_manager.h"
#include "server/network_proxy.h"
#include "server/network_test_support.h"
#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "server/transfer_test_support.h"

namespace
{

using Clock = std::chrono::steady_clock;
using network_test::Outcomes;
using network_test::SignedInServer;
using network_test::SilentListener;
using velmo::platform::ToUtf16;

constexpr uint32_t kLongMs = 600000; // a pause or time-out no stop should wait out
constexpr char kGuid[] = "BENCH-0000-4000-8000-0000000000A1";

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A loopback port nothing listens on: a server that is away.
std::u16string AwayHost()
{
    int port = 0;
    const int fd = network_test::ListenOnLoopback(port);
    ::close(fd);
    return ToUtf16("127.0.0.1:" + std::to_string(port));
}

// The loopback server, signed in once for the whole program.
SignedInServer* Session()
{
    static SignedInServer* session = [] {
        auto* made = new SignedInServer;
        std::string error;
        return made->Start(error) ? made : nullptr;
    }();
    return session;
}

class IdleProbe : public NetworkProbe
{
  public:
    bool IsNetworkAvailable() override
    {
        ++samples;
        return true;
    }
    std::atomic<int> samples{0};
};

// The network detector's stop while its thread waits an hour for its next sample.
void BM_DetectorStopWakesItsWait(benchmark::State& state)
{
    for (auto _ : state) {
        IdleProbe probe;
        CNetworkDetector detector(probe, 3600 * 1000);
        detector.Start();
        while (probe.samples < 2)
            SleepMs(1);
        const auto start = Clock::now();
        detector.Stop();
        state.SetIterationTime(SecondsSince(start));
    }
}
BENCHMARK(BM_DetectorStopWakesItsWait)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The signed-in session, or the benchmark skipped.
SignedInServer* SessionOrSkip(benchmark::State& state)
{
    SignedInServer* session = Session();
    if (session == nullptr)
        state.SkipWithError("the loopback server did not start");
    return session;
}

// A network manager of the session on serverName, its pauses far longer than any wait here.
std::unique_ptr<COnlineNetworkManager> StartedManager(SignedInServer& session,
                                                      std::u16string serverName)
{
    NetworkManagerSettings settings;
    settings.serverName = std::move(serverName);
    settings.firstRetryPauseMs = kLongMs;
    settings.maxRetryPauseMs = kLongMs;
    auto manager = std::make_unique<COnlineNetworkManager>(
        *session.login, session.environment.get(), std::move(settings));
    manager->Start(COnlineNetworkManager::kIndexBuckets);
    return manager;
}

// A signature query waits out its pause after the server could not serve (503): the scan's
// break-off ends it (0), or the manager's stop (1).
void BM_NetworkManagerStopEndsARetryPause(benchmark::State& state)
{
    SignedInServer* session = SessionOrSkip(state);
    if (session == nullptr)
        return;
    session->Faults().Clear();
    session->AddFault("225:refuse=503:count=1000000");
    for (auto _ : state) {
        auto manager = StartedManager(*session, session->server->SharedHost());
        Outcomes outcomes;
        manager->RequestMessage(MESSAGE_REQSIGNATUREOFFILE, session->machineGuid,
                                u"/home/ann/a.txt", outcomes.Callback(), 0u, 20000);
        SleepMs(300); // refused, and waiting to ask again
        const auto start = Clock::now();
        if (state.range(0) == 0)
            manager->Util_CloseScanSockets();
        else
            manager->Stop();
        if (!outcomes.WaitFor(1, std::chrono::seconds(60)))
            state.SkipWithError("the wait did not end");
        state.SetIterationTime(SecondsSince(start));
        manager->Stop();
    }
    session->Faults().Clear();
}
BENCHMARK(BM_NetworkManagerStopEndsARetryPause)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The manager's stop with ten messages held by a server that never answers: the stop itself,
// which waits for its workers a bounded time.
void BM_NetworkManagerStopWithTenHeldMessages(benchmark::State& state)
{
    SignedInServer* session = SessionOrSkip(state);
    if (session == nullptr)
        return;
    for (auto _ : state) {
        SilentListener listener;
        auto manager = StartedManager(*session, listener.Host());
        Outcomes outcomes;
        for (int i = 0; i < 10; ++i)
            manager->RequestMessage(MESSAGE_REQMACHINELIST, outcomes.Callback(), 0u,
                                    static_cast<int32_t>(kLongMs));
        while (listener.Accepted() < 10)
            SleepMs(1);
        const auto start = Clock::now();
        manager->Stop();
        state.SetIterationTime(SecondsSince(start));
        outcomes.WaitFor(10);
    }
}
BENCHMARK(BM_NetworkManagerStopWithTenHeldMessages)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The network proxy's shut-down while its thread waits for a worker held by a server that
// never answers.
void BM_ProxyShutDownWhileItsWorkerIsHeld(benchmark::State& state)
{
    SignedInServer* session = SessionOrSkip(state);
    if (session == nullptr)
        return;
    for (auto _ : state) {
        SilentListener listener;
        auto manager = StartedManager(*session, listener.Host());
        CVELMOOnlineNetworkProxy proxy(*manager, NetworkProxyLinks{});
        proxy.StartUp();
        proxy.SetQueryMachineListParam();
        while (listener.Accepted() < 1)
            SleepMs(1);
        const auto start = Clock::now();
        proxy.ShutDown();
        state.SetIterationTime(SecondsSince(start));
        manager->Stop();
    }
}
BENCHMARK(BM_ProxyShutDownWhileItsWorkerIsHeld)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The sign-in manager's shut-down during a sign-in that a server holds unanswered, to the
// sign-in's own report.
void BM_SignInShutDownDuringASignIn(benchmark::State& state)
{
    if (!signin_test::SharedCas().ok) {
        state.SkipWithError("the test CA could not be made");
        return;
    }
    signin_test::TempFolder registry{"bench-signin"};
    for (auto _ : state) {
        SilentListener listener;
        LoginManagerSettings settings;
        settings.serverName = listener.Host();
        settings.registryPath = registry.File("registry");
        settings.caFile = signin_test::SharedCas().serverCa;
        settings.retryPauseMs = 5;
        settings.proxySettings = [] { return CProxyInfo(); };
        COnlineLoginManager manager(std::move(settings), LoginManagerLinks{});
        manager.Start();
        std::mutex lock;
        std::condition_variable changed;
        bool called = false;
        manager.UserSignIn(u"ann@example.com", u"pw", 60000, [&](const COLMResult&) {
            std::lock_guard<std::mutex> guard(lock);
            called = true;
            changed.notify_all();
            return 0;
        });
        while (listener.Accepted() < 1)
            SleepMs(1);
        const auto start = Clock::now();
        manager.ShutDown();
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(60), [&] { return called; }))
            state.SkipWithError("the sign-in never reported");
        state.SetIterationTime(SecondsSince(start));
    }
}
BENCHMARK(BM_SignInShutDownDuringASignIn)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Answers a request's head at once, then one body byte every 200 ms until the client goes.
void Trickle(int fd)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 4000; ++i) {
        pollfd peer{fd, POLLIN, 0};
        if (::poll(&peer, 1, 200) > 0) {
            char buffer[4096];
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                return; // the client gave up
            continue;
        }
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1)
            return;
    }
}

// A reply trickled far slower than its 1 s time-out: how long the exchange takes in all.
void BM_TimeOutEndsATrickledReply(benchmark::State& state)
{
    SilentListener peer(&Trickle);
    const CHTTPRequestTarget target(peer.Host(), u"/client/networkmanager.php",
                                    u"0123456789abcdefXYZ");
    double past = 0;
    for (auto _ : state) {
        CTCPSocket socket;
        std::u16string reply;
        const auto start = Clock::now();
        CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, reply, target, socket, 1000,
                                                  u"<request/>", 0);
        const double seconds = SecondsSince(start);
        state.SetIterationTime(seconds);
        past += seconds * 1000 - 1000;
    }
    state.counters["past_time_out_ms"] = past / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TimeOutEndsATrickledReply)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Answers a request with the head and three bytes of a 4,000-byte body, then holds until the
// client goes.
void HoldMidReply(int fd)
{
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\nabc";
    (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    for (;;) {
        char buffer[4096];
        pollfd peer{fd, POLLIN, 0};
        if (::poll(&peer, 1, 60000) <= 0 || ::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return;
    }
}

// The caller's stop set while a reply is arriving (its time-out a minute away).
void BM_StopEndsAnExchangeMidReply(benchmark::State& state)
{
    SilentListener peer(&HoldMidReply);
    const CHTTPRequestTarget target(peer.Host(), u"/client/networkmanager.php",
                                    u"0123456789abcdefXYZ");
    for (auto _ : state) {
        CTCPSocket socket;
        CEvent stop;
        Clock::time_point endedAt;
        std::thread exchange([&] {
            std::u16string reply;
            CNetTransport::MakeHTTPRequestWithTimeOut(&stop, reply, target, socket, 60000,
                                                      u"<request/>", 0);
            endedAt = Clock::now();
        });
        SleepMs(200); // the exchange waits for the body
        const auto start = Clock::now();
        stop.Set();
        exchange.join();
        state.SetIterationTime(std::chrono::duration<double>(endedAt - start).count());
    }
}
BENCHMARK(BM_StopEndsAnExchangeMidReply)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A connect to a server that is away, retried for about 11 s, with its stop already set.
void BM_ConnectRetriesEndWithTheStop(benchmark::State& state)
{
    const std::u16string away = AwayHost();
    const std::u16string host = away.substr(0, away.find(u':'));
    const int port = std::stoi(velmo::platform::ToUtf8(away.substr(away.find(u':') + 1)));
    for (auto _ : state) {
        CTCPSocket socket;
        CEvent stop;
        stop.Set();
        const auto start = Clock::now();
        CNetTransport::HostDirectConnectWithTimeOut(socket, &stop, host, port, 1000);
        state.SetIterationTime(SecondsSince(start));
    }
}
BENCHMARK(BM_ConnectRetriesEndWithTheStop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Final reports of the transfer jobs of one benchmark iteration.
class Finals
{
  public:
    void Ended()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_ended;
        m_changed.notify_all();
    }
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(60),
                                  [&] { return m_ended >= count; });
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    size_t m_ended = 0;
};

TransferSettings StopSettings(std::u16string serverName)
{
    TransferSettings settings;
    settings.serverName = std::move(serverName);
    settings.requestTimeOutMs = kLongMs;
    settings.retryFirstPauseMs = kLongMs;
    settings.retryMostPauseMs = kLongMs;
    settings.resumeSession = [] { return TransferSession{1, u"secret", ToUtf16(kGuid)}; };
    return settings;
}

// Uploads of count packages of 100,000 bytes: 0, the server is away (the jobs wait out their
// pauses); 1, the server takes the creations and never answers. The stop's time to the last
// job's report.
void BM_UploadStopEndsEveryWait(benchmark::State& state)
{
    SetSessionRateSource([] { return 0xFFFFFFFFu; });
    signin_test::TempFolder folder{"bench-upload-stop"};
    const std::string bytes(100000, 'u');
    const std::string path = folder.File("package");
    std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
    const size_t count = state.range(0) == 0 ? 2 : 10;
    for (auto _ : state) {
        std::unique_ptr<SilentListener> silent;
        std::u16string host = AwayHost();
        if (state.range(0) == 1) {
            silent = std::make_unique<SilentListener>();
            host = silent->Host();
        }
        COnlineTransferManager manager(StopSettings(host));
        manager.StartUp();
        Finals finals;
        std::vector<CUploadJob> jobs;
        for (size_t i = 0; i < count; ++i) {
            CUploadJob job = transfer_test::PackageJob(
                ToUtf16(path), ToUtf16("/bench/stop" + std::to_string(i)), bytes.size(),
                ToUtf16(kGuid));
            job.m_pUploadCallBackFunc = [&finals](CUploadJob& j) {
                if (transfer_test::IsFinal(j.m_nStatus))
                    finals.Ended();
                return 1;
            };
            jobs.push_back(std::move(job));
        }
        manager.EnQueueMultiUploadJobs(jobs, 1);
        SleepMs(500); // each has failed once and waits, or waits for its creation's answer
        std::vector<uint32_t> keys;
        for (const CUploadJob& job : jobs)
            keys.push_back(job.m_dwJobKey);
        const auto start = Clock::now();
        manager.DeQueueMultiUploadJobs(keys);
        if (!finals.WaitFor(count))
            state.SkipWithError("a job was never reported");
        state.SetIterationTime(SecondsSince(start));
        manager.ShutDown();
    }
    SetSessionRateSource(nullptr);
}
BENCHMARK(BM_UploadStopEndsEveryWait)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// A download that waits out its pause while the server is away: the break's time to its report.
void BM_DownloadBreakEndsItsWait(benchmark::State& state)
{
    signin_test::TempFolder folder{"bench-download-stop"};
    for (auto _ : state) {
        TransferSettings settings = StopSettings(AwayHost());
        settings.makeDownloadWorker = [] {
            return std::make_unique<CDownloadAdmin>(RestoreDownloadLinks());
        };
        COnlineTransferManager manager(std::move(settings));
        manager.StartUp();
        Finals finals;
        CDownloadJob job;
        job.m_strSourcePath = u"/bench/away";
        job.m_strRequestVersionValue = u"v1";
        job.m_strMachineGUID = ToUtf16(kGuid);
        job.m_strBackupSetGUID = ToUtf16(kGuid);
        job.m_dwFileSize = 20 * 40960;
        job.m_dwFileSizeAsSent = 20 * 40960;
        job.m_strTempPath = ToUtf16(folder.File("away.Velmo"));
        job.m_pDownloadCallBackFunc = [&finals](CDownloadJob& j) {
            if (transfer_test::IsFinal(j.m_nStatus))
                finals.Ended();
            return 1;
        };
        manager.EnQueueMultiDownloadJobs(job, 1);
        SleepMs(500);
        const auto start = Clock::now();
        manager.BreakDownloadJob(job.m_dwJobID);
        if (!finals.WaitFor(1))
            state.SkipWithError("the download was never reported");
        state.SetIterationTime(SecondsSince(start));
        manager.ShutDown();
    }
}
BENCHMARK(BM_DownloadBreakEndsItsWait)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    ThreadLib::Init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
