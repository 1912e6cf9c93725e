// Signing in again after a start-up sign-in that did not reach the server: what is tried again
// and what ends it, the network's return, the stop.

#include "server/sign_in_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/login_manager.h"

namespace sign_in_retry
{

using Outcome = std::pair<int, int32_t>; // AutoSignIn's result and sign-in code

const Outcome kUnreached{0, OLM_CODE_NO_REPLY};
const Outcome kSignedIn{1, OLM_CODE_SUCCESS};

template <typename P> bool Eventually(P predicate)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The sign-ins answer as scripted (then as the last answer, again and again); the event log
// and the network flag are kept here.
class Script
{
  public:
    explicit Script(std::deque<Outcome> answers) : m_answers(std::move(answers)) {}

    SignInRetryLinks Links(uint32_t firstPauseMs)
    {
        SignInRetryLinks links;
        links.signIn = [this](int32_t& code) {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_signIns;
            const Outcome answer = m_answers.front();
            if (m_answers.size() > 1)
                m_answers.pop_front();
            code = answer.second;
            return answer.first;
        };
        links.networkUp = [this] { return networkUp.load(); };
        links.eventRecord = [this](const std::string& text, bool warning) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_records.push_back((warning ? "warning " : "information ") + text);
        };
        links.firstPauseMs = firstPauseMs;
        links.longestPauseMs = 4 * firstPauseMs;
        links.networkLookMs = 5;
        return links;
    }
    int SignIns()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_signIns;
    }
    std::vector<std::string> Records()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records;
    }

    std::atomic<bool> networkUp{true};

  private:
    std::mutex m_lock;
    std::deque<Outcome> m_answers;
    int m_signIns = 0;
    std::vector<std::string> m_records;
};

const std::string kWaits = "warning The service could not sign in: the server cannot be "
                           "reached. It signs in once the server answers.";
const std::string kSignedInAgain = "information The service signed in: the server answers again.";
const std::string kRefused = "warning The server refused the sign-in of the stored account: "
                             "sign in from the desktop program.";

// Only a start-up sign-in that did not reach the server is followed.
TEST(SignInRetryTest, OnlyAStartThatDidNotReachTheServerIsFollowed)
{
    const Outcome notFollowed[] = {kSignedIn,
                                   {2, OLM_CODE_NOT_READY},
                                   {0, OLM_CODE_NOT_READY}, // no stored account
                                   {0, 8},                  // the server refused it
                                   {0, OLM_CODE_STOPPED},   // the service stops
                                   {3, OLM_CODE_NOT_READY}};
    for (const Outcome& start : notFollowed) {
        SCOPED_TRACE(std::to_string(start.first) + "/" + std::to_string(start.second));
        Script script({kSignedIn});
        SignInRetry retry(script.Links(1));
        EXPECT_FALSE(retry.FollowStartSignIn(start.first, start.second));
        EXPECT_FALSE(retry.IsRunning());
        EXPECT_TRUE(script.Records().empty());
    }
}

// While the server cannot be reached (or another sign-in runs, or stops this one), it is tried
// again; it ends at the first sign-in that succeeds (its own: said in the event log), that
// another made, or that the server refused (said: the desktop program asks for it).
TEST(SignInRetryTest, TriesAgainUntilSignedInOrRefused)
{
    struct Case {
        const char* name;
        std::deque<Outcome> answers;
        int signIns;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"signed in on the third",
         {kUnreached, kUnreached, kSignedIn},
         3,
         {kWaits, kSignedInAgain}},
        {"the desktop's sign-in came first",
         {kUnreached, {3, OLM_CODE_NOT_READY}, {0, OLM_CODE_STOPPED}, {2, OLM_CODE_NOT_READY}},
         4,
         {kWaits}},
        {"refused once it answers",
         {kUnreached, {0, OLM_ERROR_CODE_INACTIVE_ACCOUNT}},
         2,
         {kWaits, kRefused}},
        {"the stored account is gone", {{0, OLM_CODE_NOT_READY}}, 1, {kWaits}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.answers);
        SignInRetry retry(script.Links(1));
        ASSERT_TRUE(retry.FollowStartSignIn(kUnreached.first, kUnreached.second));
        EXPECT_FALSE(retry.FollowStartSignIn(kUnreached.first, kUnreached.second))
            << "a second retry";
        ASSERT_TRUE(Eventually([&] { return !retry.IsRunning(); }));
        EXPECT_EQ(script.SignIns(), c.signIns);
        EXPECT_EQ(script.Records(), c.records);
    }
}

// A pause of minutes ends at once when the network comes back, and at once for a stop, after
// which no sign-in is tried.
TEST(SignInRetryTest, TheNetworksReturnAndTheStopEndTheLongPause)
{
    Script script({kUnreached, kSignedIn});
    script.networkUp = false;
    SignInRetry retry(script.Links(600000));
    ASSERT_TRUE(retry.FollowStartSignIn(kUnreached.first, kUnreached.second));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(script.SignIns(), 0);
    script.networkUp = true;
    ASSERT_TRUE(Eventually([&] { return script.SignIns() == 1; }))
        << "the network's return did not end the pause";

    // The next pause is the longer one; only the stop ends it.
    retry.Stop();
    EXPECT_FALSE(retry.IsRunning());
    EXPECT_EQ(script.SignIns(), 1);
    EXPECT_FALSE(retry.FollowStartSignIn(kUnreached.first, kUnreached.second))
        << "started again after its stop";
}

} // namespace sign_in_retry
