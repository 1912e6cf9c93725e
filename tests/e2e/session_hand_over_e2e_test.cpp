// The real VelmoService signed in while its server goes away (every packet lost, the port
// refused, the server frozen), asked to sign in over the bus as another user of the same
// computer would: the account's e-mail with a wrong or an empty password, another account, and
// the right password. Only the right password is told of the session, whether a desktop's
// sign-in opened it or the service itself after a restart; with the kept check of the password
// damaged across a stop, nobody is. A refusal is told once in the event log.
//
// The lost packets need a network namespace of the test's own (root); that kind is skipped
// where the kernel refuses.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/e2e/server_process.h"
#include "tests/e2e/service_run_test_support.h"
#include "tools/farnet/packet_rules.h"
#include "tools/farnet/private_network.h"

namespace session_hand_over_e2e
{

using farnet::PacketRules;

constexpr int kHandOverBandwidth = 4000000;
// Each sign-in in the outage ends within this (a frozen server takes the connection and never
// answers).
constexpr int32_t kSignInMs = 8000;
constexpr auto kSignedInBound = std::chrono::seconds(60);

const char kSignInWaitsLine[] = "The service could not sign in: the server cannot be reached.";
const char kSignedInLine[] = "The service signed in: the server answers again.";
const char kRefusedLine[] = "was not given the service's session";
const char kUnusableLine[] = "The kept check of the account's password";

enum class Outage { BlackHole, RefusedPort, FrozenServer };

const char* OutageName(Outage outage)
{
    switch (outage) {
    case Outage::BlackHole:
        return "BlackHole";
    case Outage::RefusedPort:
        return "RefusedPort";
    case Outage::FrozenServer:
        break;
    }
    return "FrozenServer";
}

// What a sign-in over the bus was told.
struct SignInTold {
    int32_t hr = E_FAIL;
    double code = -1;
    std::string userId;
    std::string profile;
};

class SessionHandOver : public e2e::ServerProcessRunTest,
                        public ::testing::WithParamInterface<Outage>
{
  protected:
    void SetUp() override
    {
        if (GetParam() == Outage::BlackHole) {
            std::string why;
            if (!m_network.Enter(&why))
                GTEST_SKIP() << "lost packets need a network namespace of the test's own: " << why;
            m_entered = true;
        }
        PrepareServerProcess(kHandOverBandwidth);
    }
    void TearDown() override
    {
        e2e::ServerProcessRunTest::TearDown();
        if (m_entered) {
            PacketRules::Apply(PacketRules::LinkUp(), nullptr);
            m_network.Leave();
        }
    }

    std::filesystem::path VerifierFile() const
    {
        return std::filesystem::path(m_folder / "data") / "password_verifier.dat";
    }

    void BeginOutage()
    {
        std::string why;
        switch (GetParam()) {
        case Outage::BlackHole:
            ASSERT_TRUE(PacketRules::Apply(PacketRules::LinkDown(m_server->SharedPort()), &why))
                << why;
            break;
        case Outage::RefusedPort:
            m_process.reset();
            break;
        case Outage::FrozenServer:
            m_process->Signal(SIGSTOP);
            break;
        }
    }
    void EndOutage()
    {
        if (GetParam() == Outage::BlackHole)
            PacketRules::Apply(PacketRules::LinkUp(), nullptr);
        m_process.reset(); // a frozen one is woken and ended
    }

    // The service signed in by itself, as after a restart during an outage: started while the
    // server is away, signed in once it is back; no desktop signs in.
    void StartWithItsOwnSession()
    {
        m_process.reset();
        const size_t waits = EventCount(kSignInWaitsLine);
        const size_t signedIn = EventCount(kSignedInLine);
        ASSERT_TRUE(StartService());
        ASSERT_TRUE(
            e2e::WaitUntil([&] { return EventCount(kSignInWaitsLine) > waits; }, kSignedInBound))
            << "the service never looked for its server";
        ServeFromProcess();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(
            e2e::WaitUntil([&] { return EventCount(kSignedInLine) > signedIn; }, kSignedInBound))
            << "the service never signed in by itself";
    }

    SignInTold SignIn(const std::string& email, const std::string& password)
    {
        EXPECT_EQ(m_client->SignIn(email, password, kSignInMs, 1), std::make_tuple(S_OK, 1));
        const auto [hr, mask, record, flag] =
            e2e::UntilAnswered([&] { return m_client->GetSignInResult(); });
        return {hr, std::get<1>(record), std::get<3>(record), std::get<4>(record)};
    }

    // In the outage: the e-mail with a wrong or an empty password and another account are told
    // nothing of the session, the right password is told it goes on (when its check is kept).
    void ExpectOnlyTheRightPasswordIsHandedTheSession(bool checkKept)
    {
        const struct {
            const char* email;
            const char* password;
            bool handed;
        } cases[] = {{kEmail, "wrong horse", false},
                     {kEmail, "", false},
                     {"bob@example.com", kPassword, false},
                     {kEmail, kPassword, checkKept}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.email) + " '" + c.password + "'");
            const SignInTold told = SignIn(c.email, c.password);
            EXPECT_EQ(told.hr, S_OK);
            EXPECT_EQ(told.code, 3.0) << "not told that the server was not reached";
            EXPECT_EQ(told.userId.empty(), !c.handed) << told.userId;
            EXPECT_EQ(told.profile.empty(), !c.handed);
        }
    }

    farnet::PrivateNetwork m_network;
    bool m_entered = false;
};

TEST_P(SessionHandOver, TheDesktopsSessionGoesOnlyToTheRightPassword)
{
    ServeFromProcess();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(StartSignedIn(), 0);
    // What is kept of the password is root's alone and holds no password.
    struct stat st {
    };
    ASSERT_EQ(::stat(VerifierFile().c_str(), &st), 0) << "no check of the password kept";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string kept = e2e::ReadText(VerifierFile());
    EXPECT_EQ(kept.find("right horse"), std::string::npos);
    EXPECT_EQ(kept.find(std::string("r\0i\0g\0h\0t", 9)), std::string::npos);

    BeginOutage();
    ASSERT_FALSE(HasFatalFailure());
    ExpectOnlyTheRightPasswordIsHandedTheSession(true);
    // Three refusals in a row, one line; the hand-over since lets the next refusal be told.
    EXPECT_EQ(EventCount(kRefusedLine), 1u);
    EXPECT_TRUE(SignIn(kEmail, "wrong horse").userId.empty());
    EXPECT_EQ(EventCount(kRefusedLine), 2u);
    EXPECT_EQ(EventCount("wrong horse"), 0u);
    EXPECT_EQ(e2e::ReadText(VerifierFile()), kept) << "a wrong password changed the kept check";
    EndOutage();
    Stop(SIGTERM);
}

TEST_P(SessionHandOver, TheServicesOwnSessionGoesOnlyToTheRightPasswordAfterARestart)
{
    ServeFromProcess();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(StartSignedIn(), 0);
    Stop(SIGTERM);

    StartWithItsOwnSession();
    ASSERT_FALSE(HasFatalFailure());
    BeginOutage();
    ASSERT_FALSE(HasFatalFailure());
    ExpectOnlyTheRightPasswordIsHandedTheSession(true);
    EXPECT_EQ(EventCount(kRefusedLine), 1u);
    EndOutage();
    Stop(SIGTERM);

    // The kept check, flipped across the stop as a failing disk may leave it, is none: the
    // session goes to nobody, and the damage is told once.
    std::string kept = e2e::ReadText(VerifierFile());
    ASSERT_FALSE(kept.empty());
    kept[kept.size() / 2] = static_cast<char>(kept[kept.size() / 2] ^ 0x20);
    {
        std::ofstream out(VerifierFile(), std::ios::binary | std::ios::trunc);
        out << kept;
    }
    StartWithItsOwnSession();
    ASSERT_FALSE(HasFatalFailure());
    BeginOutage();
    ASSERT_FALSE(HasFatalFailure());
    ExpectOnlyTheRightPasswordIsHandedTheSession(false);
    EXPECT_EQ(EventCount(kUnusableLine), 1u);
    EXPECT_EQ(EventCount(kRefusedLine), 2u);
    EndOutage();
    Stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SessionHandOver,
                         ::testing::Values(Outage::BlackHole, Outage::RefusedPort,
                                           Outage::FrozenServer),
                         [](const ::testing::TestParamInfo<Outage>& info) {
                             return std::string(OutageName(info.param));
                         });

} // namespace session_hand_over_e2e
