// Two desktop programs of one computer sign in to the real VelmoService at once, each over a bus
// connection of its own: ann with her right password, and someone with another account and a
// wrong one, with the loopback server up, slow (behind a relay that holds every exchange for a
// round trip) and away (a refused port, after ann signed in). Each is answered its own sign-in's
// outcome, whichever asks first: ann's right password is never told the other's refusal, and
// the other account never gets ann's user id.

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/service_run_test_support.h"
#include "tools/farnet/far_relay.h"

namespace sign_in_callers_e2e
{

using namespace std::chrono_literals;

enum class ServerState { Up, Slow, Away };

constexpr int kBandwidth = 4000000;
constexpr char kOtherEmail[] = "bob@example.com";
constexpr char kWrongPassword[] = "wrong horse";
// A sign-in across the slow relay takes a few seconds: the second desktop asks well inside it.
constexpr uint32_t kSlowRoundTripMs = 700;
// Both sign-ins, one after the other, on a loaded machine under the sanitizers.
constexpr auto kAnswerBound = 120s;

// What one desktop was told.
struct Told {
    int32_t hr = -1;
    int32_t started = -1;
    bool answered = false;
    double action = -1;
    double code = -1;
    std::string userId;
};

class SignInCallers : public e2e::ServiceRunTest, public ::testing::WithParamInterface<ServerState>
{
  protected:
    void SetUp() override
    {
        StartBusAndServer(kBandwidth);
        ASSERT_FALSE(HasFatalFailure());
        int port = m_server->SharedPort();
        if (GetParam() == ServerState::Slow) {
            m_relay = std::make_unique<farnet::FarRelay>(
                port, farnet::LinkSettings{kSlowRoundTripMs, 0, 0});
            std::string why;
            ASSERT_TRUE(m_relay->Start(&why)) << why;
            port = m_relay->Port();
        }
        std::ofstream(m_folder / "registry")
            << "VelmoRegistry 1\n[SOFTWARE\\Velmo\\Server]\nServerName=sz:127.0.0.1:" << port
            << "\n";
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
        m_relay.reset();
    }

    // A desktop's sign-in on a connection of its own, asked after the pause, polled on that
    // connection as the desktop polls until it is answered.
    static Told SignIn(std::chrono::milliseconds after, const char* email, const char* password)
    {
        const std::unique_ptr<e2e::ControlClient> client = e2e::ControlClient::Connect();
        std::this_thread::sleep_for(after);
        Told told;
        std::tie(told.hr, told.started) = client->SignIn(email, password, 30000, 1);
        if (told.hr != S_OK)
            return told;
        const auto end = e2e::RunClock::now() + kAnswerBound;
        for (;;) {
            const auto [hr, mask, record, known] = client->GetSignInResult();
            if (hr != S_FALSE) {
                told.answered = hr == S_OK;
                told.action = std::get<0>(record);
                told.code = std::get<1>(record);
                told.userId = std::get<3>(record);
                return told;
            }
            if (e2e::RunClock::now() > end)
                return told;
            std::this_thread::sleep_for(100ms);
        }
    }

    std::unique_ptr<farnet::FarRelay> m_relay;
};

TEST_P(SignInCallers, EachOfTwoDesktopsSigningInAtOnceIsToldItsOwnOutcome)
{
    const ServerState state = GetParam();
    ASSERT_TRUE(StartService());
    std::string annsId;
    if (state == ServerState::Away) {
        const Told first = SignIn(0ms, kEmail, kPassword);
        ASSERT_TRUE(first.answered);
        ASSERT_EQ(first.action, 1.0) << "ann's first sign-in failed";
        annsId = first.userId;
        m_server->StopServing();
    }
    const std::chrono::milliseconds gap = state == ServerState::Slow ? 500ms : 50ms;
    for (const bool annFirst : {true, false}) {
        SCOPED_TRACE(annFirst ? "ann asked first" : "the other asked first");
        std::future<Told> later = std::async(std::launch::async, [&] {
            return SignIn(annFirst ? gap : 0ms, kOtherEmail, kWrongPassword);
        });
        const Told ann = SignIn(annFirst ? 0ms : gap, kEmail, kPassword);
        const Told other = later.get();
        for (const Told* told : {&ann, &other}) {
            EXPECT_EQ(told->hr, S_OK);
            EXPECT_EQ(told->started, 1) << "a sign-in was not taken while another ran";
            EXPECT_TRUE(told->answered) << "no outcome within " << kAnswerBound.count() << " s";
        }
        EXPECT_NE(ann.code, 5.0) << "ann's right password was told the other's refusal";
        EXPECT_NE(other.action, 1.0) << "the wrong password was told ann's success";
        EXPECT_TRUE(other.userId.empty()) << "the other account was given the id " << other.userId;
        if (state == ServerState::Away) {
            // Ann's session goes on for her alone.
            EXPECT_EQ(ann.code, 3.0);
            EXPECT_EQ(ann.userId, annsId);
            EXPECT_EQ(other.code, 3.0);
        } else {
            EXPECT_EQ(ann.action, 1.0);
            EXPECT_EQ(ann.code, 0.0);
            EXPECT_FALSE(ann.userId.empty());
            EXPECT_EQ(other.code, 5.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ServerStates, SignInCallers,
                         ::testing::Values(ServerState::Up, ServerState::Slow, ServerState::Away),
                         [](const ::testing::TestParamInfo<ServerState>& info) {
                             switch (info.param) {
                             case ServerState::Up:
                                 return "Up";
                             case ServerState::Slow:
                                 return "Slow";
                             case ServerState::Away:
                                 break;
                             }
                             return "Away";
                         });

} // namespace sign_in_callers_e2e
