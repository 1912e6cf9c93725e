// The real VelmoService that knows its server only by a host name, in a network namespace of
// the test's own whose DNS server is the test's (e2e::DnsResponder), and in a mount namespace of
// its own whose resolver configuration points at it. A backup goes over the name, whole. A stop
// while the resolver is away ends the service as soon as any stop does, not when the look-up
// gives up; a name that does not resolve is waited for like a server that is away, and signed
// in to once it resolves.
//
// They need root for the namespaces (CI runs as root) and are skipped where the kernel refuses.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/dns_responder.h"
#include "tests/e2e/service_run_test_support.h"
#include "tools/farnet/private_network.h"

namespace host_name_e2e
{

using e2e::DnsResponder;
using e2e::RunClock;
using e2e::SecondsSince;

constexpr char kServerName[] = "server.velmo.test";
constexpr int kNameBandwidth = 8000000;
constexpr std::chrono::seconds kNameRunBound{240};
// How much longer than a stop with nothing to wait for a stop during a look-up may take: the
// look-up is left at once, the rest of the stop is the same.
constexpr int64_t kLookUpStopSlackMs = 1500;
// A name that does not resolve for this long after the start, then resolves.
constexpr auto kNoSuchNameFor = std::chrono::seconds(12);
constexpr double kNameSignInBoundSeconds = 15;

const char kNameSignInWaits[] = "The service could not sign in: the server cannot be reached.";
const char kNameSignedIn[] = "The service signed in: the server answers again.";

class HostName : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!m_network.Enter(&why))
            GTEST_SKIP() << "the test's own resolver needs a network namespace of its own: " << why;
        StartBusAndServer(kNameBandwidth);
        ASSERT_FALSE(HasFatalFailure());
        m_dns = std::make_unique<DnsResponder>(kServerName);
        ASSERT_TRUE(m_dns->Started()) << "port 53 of the namespace could not be taken";
        UseResolver(5, 2);
        std::ofstream(m_folder / "hosts") << "127.0.0.1 localhost\n";
        m_binds = {{m_folder / "resolv.conf", "/etc/resolv.conf"},
                   {m_folder / "hosts", "/etc/hosts"}};
        std::ofstream(m_folder / "registry")
            << "VelmoRegistry 1\n[SOFTWARE\\Velmo\\Server]\nServerName=sz:" << kServerName << ":"
            << m_server->SharedPort() << "\n";
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
        m_dns.reset();
        m_server.reset();
        m_network.Leave();
    }

    // The service's resolver from its next start: the test's DNS server, each query waited
    // for timeoutSeconds, attempts times.
    void UseResolver(int timeoutSeconds, int attempts)
    {
        std::ofstream(m_folder / "resolv.conf")
            << DnsResponder::ResolverConfig(timeoutSeconds, attempts);
    }

    farnet::PrivateNetwork m_network;
    std::unique_ptr<DnsResponder> m_dns;
};

TEST_F(HostName, ABackupGoesOverTheServersName)
{
    MakeTree(81, 12, 65536, 1u << 20, 2);
    ASSERT_EQ(StartSignedIn(), 0);
    const std::set<std::string> before = SegmentKeys();
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(true, before); }, kNameRunBound))
        << "the backup never ended";
    ExpectHistory(true, SegmentsSince(before), "backup");
    ExpectEveryFileServed();
    EXPECT_GT(m_dns->Queries(), 0) << "the name was never looked up";
    Stop(SIGTERM);
}

TEST_F(HostName, AResolverAwayIsLeftAtAStopAndANameThatDoesNotResolveIsWaitedFor)
{
    // Signed in once over the name: the account is stored.
    ASSERT_EQ(StartSignedIn(), 0);
    Stop(SIGTERM);
    const int64_t plainStopMs = m_longestTermMs;

    // The resolver is away, and a query waits half a minute for it: the start answers at once,
    // and a stop while the look-up waits ends the service as soon as the plain stop did.
    m_dns->SetMode(DnsResponder::Mode::Away);
    UseResolver(30, 1);
    // Started, stopped by SIGTERM once the resolver was asked `queries` more times; the stop's ms.
    const auto stopWhileLookingUp = [&](int queries) -> int64_t {
        const int asked = m_dns->Queries();
        EXPECT_TRUE(StartService());
        EXPECT_TRUE(e2e::WaitUntil([&] { return m_dns->Queries() >= asked + queries; },
                                   e2e::kWaitBound))
            << "the name was never looked up";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m_longestTermMs = 0;
        Stop(SIGTERM);
        return m_longestTermMs;
    };
    const int64_t lookUpStopMs = stopWhileLookingUp(1);
    EXPECT_LT(lookUpStopMs, plainStopMs + kLookUpStopSlackMs) << "the stop waited for the look-up";

    // The same for the sign-in's own look-up: the resolver answers the look at the server, and
    // is away for the sign-in that follows it.
    m_dns->SetMode(DnsResponder::Mode::AnswerOnce);
    const int64_t signInStopMs = stopWhileLookingUp(2);
    EXPECT_LT(signInStopMs, plainStopMs + kLookUpStopSlackMs)
        << "the stop waited for the sign-in's look-up";

    // The name does not resolve: waited for as a server that is away, and signed in to once it
    // resolves.
    m_dns->SetMode(DnsResponder::Mode::NoSuchName);
    UseResolver(5, 2);
    const auto start = RunClock::now();
    ASSERT_TRUE(StartService());
    EXPECT_TRUE(e2e::WaitUntil([&] { return EventCount(kNameSignInWaits) == 1; }, kNoSuchNameFor))
        << "the name that does not resolve was not waited for";
    std::this_thread::sleep_until(start + kNoSuchNameFor);
    EXPECT_EQ(EventCount(kNameSignedIn), 0u);
    m_dns->SetMode(DnsResponder::Mode::Answer);
    const auto resolves = RunClock::now();
    EXPECT_TRUE(e2e::WaitUntil([&] { return EventCount(kNameSignedIn) == 1; },
                               std::chrono::seconds(120)))
        << "never signed in once the name resolved";
    const double signedIn = SecondsSince(resolves);
    EXPECT_LT(signedIn, kNameSignInBoundSeconds);
    Stop(SIGTERM);
    std::cerr << "a stop took " << plainStopMs << " ms, and " << lookUpStopMs << " ms and "
              << signInStopMs << " ms while the resolver was away; signed in " << signedIn
              << " s after the name resolved again\n";
}

} // namespace host_name_e2e
