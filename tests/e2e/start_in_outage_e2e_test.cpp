// The real VelmoService started while its server cannot be reached, in a network namespace of
// the test's own: a path that loses every packet (nftables), a listener that takes connections
// and never answers, a port that refuses them. Its control interface answers within seconds of
// its start whatever the server does; its sign-in goes on behind it, looking at the server no
// more than once in ten seconds; once the server is back it signs in within seconds, and the
// cancel report it kept goes out at once. The times are printed for each kind.
//
// They need root for the namespace (CI runs as root) and are skipped where the kernel refuses.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_store.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/service_run_test_support.h"
#include "tools/farnet/packet_rules.h"
#include "tools/farnet/private_network.h"

namespace start_in_outage_e2e
{

using e2e::RunClock;
using e2e::SecondsSince;
using farnet::PacketRules;

constexpr int kBandwidth = 4000000;
// The control interface answers within this of the start (it took 609 s behind a path that
// loses every packet, more than 180 s behind a silent listener).
constexpr double kBusBoundSeconds = 20;
// How long the server stays away after the start: between two looks, so that the return is
// found by the next look, not by one that happens to fall on it.
constexpr auto kOutage = std::chrono::seconds(25);
// Signed in this soon after the server's return (a look every 10 s, and the sign-in).
constexpr double kSignInBoundSeconds = 15;
// The kept report goes out this soon after the sign-in.
constexpr double kReportBoundSeconds = 5;

const char kSignInWaits[] = "The service could not sign in: the server cannot be reached.";
const char kSignedIn[] = "The service signed in: the server answers again.";

enum class Outage { BlackHole, SilentListener, RefusedPort };

const char* Name(Outage outage)
{
    switch (outage) {
    case Outage::BlackHole:
        return "BlackHole";
    case Outage::SilentListener:
        return "SilentListener";
    case Outage::RefusedPort:
        break;
    }
    return "RefusedPort";
}

// A server that takes connections on the port and never says a word. Closing its port first
// and its connections later lets the real server take the port over before the connections
// held here end.
class SilentListener
{
  public:
    explicit SilentListener(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(m_fd, 16) == 0;
        m_thread = std::thread([this] { Accept(); });
    }
    ~SilentListener()
    {
        StopListening();
        std::lock_guard<std::mutex> guard(m_lock);
        for (int fd : m_held)
            ::close(fd);
    }
    bool Listening() const { return m_listening; }
    void StopListening()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

  private:
    void Accept()
    {
        while (!m_stop) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_held.push_back(fd);
            }
        }
    }

    int m_fd = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<int> m_held;
    std::thread m_thread;
};

class StartInOutage : public e2e::ServerProcessRunTest, public ::testing::WithParamInterface<Outage>
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!m_network.Enter(&why))
            GTEST_SKIP() << "the outages need a network namespace of the test's own: " << why;
        m_entered = true;
        PrepareServerProcess(kBandwidth);
        ASSERT_FALSE(HasFatalFailure());
        m_port = m_server->SharedPort();
        ASSERT_TRUE(PacketRules::Apply(PacketRules::SynCount(m_port), &why)) << why;

        // Signed in once while the server is there, as after any first sign-in: the account is
        // stored. Then a cancel report of an earlier run is kept.
        ServeFromProcess();
        ASSERT_FALSE(HasFatalFailure());
        const auto start = RunClock::now();
        ASSERT_TRUE(StartService());
        m_busWithServerSeconds = SecondsSince(start);
        EXPECT_EQ(m_client->SignIn(kEmail, kPassword, 30000, 1), std::make_tuple(S_OK, 1));
        const auto [hr, mask, record, flag] =
            e2e::UntilAnswered([&] { return m_client->GetSignInResult(); });
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(std::get<0>(record), 1.0) << "the first sign-in failed";
        Stop(SIGTERM);
        m_process.reset();
        const velmo::platform::RegistryStore registry(m_folder / "registry");
        const velmo::platform::RegistryRead stored =
            registry.Read("SOFTWARE\\Velmo\\SignIn", "LocalMachineGUID");
        const std::string guid = stored.value ? stored.value->text : "";
        ASSERT_FALSE(guid.empty()) << "no machine identity stored";
        ASSERT_TRUE(registry.WriteString("SOFTWARE\\Velmo\\Backup", "CancelReports",
                                         "2026-01-02 03:04:05|" + guid));
    }
    void TearDown() override
    {
        m_silent.reset();
        e2e::ServerProcessRunTest::TearDown();
        // Rules go only in the namespace of the test's own.
        if (m_entered)
            PacketRules::Apply(PacketRules::LinkUp(), nullptr);
        m_network.Leave();
    }

    void BeginOutage(Outage outage)
    {
        std::string why;
        switch (outage) {
        case Outage::BlackHole:
            ServeFromProcess();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(PacketRules::Apply(PacketRules::LinkDown(m_port), &why)) << why;
            break;
        case Outage::SilentListener:
            m_silent = std::make_unique<SilentListener>(m_port);
            ASSERT_TRUE(m_silent->Listening());
            break;
        case Outage::RefusedPort:
            break;
        }
    }
    void EndOutage(Outage outage)
    {
        std::string why;
        switch (outage) {
        case Outage::BlackHole:
            ASSERT_TRUE(PacketRules::Apply(PacketRules::LinkUp(), &why)) << why;
            break;
        case Outage::SilentListener:
            m_silent->StopListening();
            ServeFromProcess();
            m_silent.reset(); // the connections it held end now
            break;
        case Outage::RefusedPort:
            ServeFromProcess();
            break;
        }
    }

    long Syns()
    {
        std::string why;
        const long syns = PacketRules::CountedSyns(&why);
        EXPECT_GE(syns, 0) << why;
        return syns;
    }

    farnet::PrivateNetwork m_network;
    bool m_entered = false;
    int m_port = 0;
    std::unique_ptr<SilentListener> m_silent;
    double m_busWithServerSeconds = 0;
};

TEST_P(StartInOutage, TheControlInterfaceAnswersAtOnceAndTheServerIsFoundSoonAfterItsReturn)
{
    const Outage outage = GetParam();
    BeginOutage(outage);
    ASSERT_FALSE(HasFatalFailure());
    const long synsBefore = Syns();
    const auto start = RunClock::now();
    ASSERT_TRUE(StartService());
    ASSERT_EQ(std::get<0>(m_client->GetScheduleState()), S_OK);
    const double answeredSeconds = SecondsSince(start);
    EXPECT_LT(answeredSeconds, kBusBoundSeconds) << "the control interface waited for the server";

    // The sign-in waits behind it, and says so (a listener that never answers holds the
    // sign-in's post until its time-out, a minute: it is told then).
    if (outage != Outage::SilentListener) {
        EXPECT_TRUE(e2e::WaitUntil([&] { return EventCount(kSignInWaits) == 1; }, kOutage))
            << "the waiting sign-in was not told";
    }
    std::this_thread::sleep_until(start + kOutage);
    const long syns = Syns() - synsBefore;
    if (outage == Outage::RefusedPort) {
        EXPECT_LE(syns, kOutage.count() / 10 + 2)
            << "connects tried in " << kOutage.count() << " s while the server was away";
    }

    EndOutage(outage);
    ASSERT_FALSE(HasFatalFailure());
    const auto back = RunClock::now();
    std::optional<double> signedIn, reported;
    e2e::WaitUntil(
        [&] {
            if (!signedIn && EventCount(kSignedIn) > 0)
                signedIn = SecondsSince(back);
            if (!reported && KeptCancelReports().empty())
                reported = SecondsSince(back);
            return signedIn && reported;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
    ASSERT_TRUE(signedIn) << "never signed in after the server's return";
    ASSERT_TRUE(reported) << "the kept cancel report never went out";
    EXPECT_LT(*signedIn, kSignInBoundSeconds) << "the server's return was noticed late";
    EXPECT_LT(*reported - *signedIn, kReportBoundSeconds) << "the kept report waited";
    EXPECT_EQ(EventCount(kSignInWaits), 1u);
    EXPECT_EQ(EventCount(kSignedIn), 1u);
    Stop(SIGTERM);
    std::cerr << Name(outage) << ": the control interface answered " << answeredSeconds
              << " s after the start (" << m_busWithServerSeconds
              << " s with the server there); " << syns << " connects tried in "
              << kOutage.count() << " s of outage; signed in " << *signedIn
              << " s after the server's return, the kept report sent " << *reported
              << " s after it\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartInOutage,
                         ::testing::Values(Outage::BlackHole, Outage::SilentListener,
                                           Outage::RefusedPort),
                         [](const ::testing::TestParamInfo<Outage>& info) {
                             return std::string(Name(info.param));
                         });

} // namespace start_in_outage_e2e
