// The sign-in with the stored account behind the service's start: a look at the server before
// each sign-in, what is tried again and what ends it, the pace of the tries, the network's
// return, the stop.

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

// The looks at the server and the sign-ins answer as scripted (then as their last answer,
// again and again); the event log and the network flag are kept here.
class Script
{
  public:
    Script(std::deque<bool> looks, std::deque<Outcome> answers)
        : m_looks(std::move(looks)), m_answers(std::move(answers))
    {
    }

    SignInRetryLinks Links(uint32_t tryEveryMs)
    {
        SignInRetryLinks links;
        links.signIn = [this](int32_t& code) {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_signIns;
            const Outcome answer = Next(m_answers);
            code = answer.second;
            return answer.first;
        };
        links.wanted = [this] { return wanted.load(); };
        links.serverReachable = [this] {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_looksMade;
            return Next(m_looks);
        };
        links.networkUp = [this] { return networkUp.load(); };
        links.eventRecord = [this](const std::string& text, bool warning) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_records.push_back((warning ? "warning " : "information ") + text);
        };
        links.tryEveryMs = tryEveryMs;
        links.networkLookMs = 5;
        return links;
    }
    int SignIns()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_signIns;
    }
    int Looks()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_looksMade;
    }
    std::vector<std::string> Records()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records;
    }

    std::atomic<bool> networkUp{true};
    std::atomic<bool> wanted{true};

  private:
    template <typename T> static T Next(std::deque<T>& answers)
    {
        const T answer = answers.front();
        if (answers.size() > 1)
            answers.pop_front();
        return answer;
    }

    std::mutex m_lock;
    std::deque<bool> m_looks;
    std::deque<Outcome> m_answers;
    int m_signIns = 0;
    int m_looksMade = 0;
    std::vector<std::string> m_records;
};

const std::string kWaits = "warning The service could not sign in: the server cannot be "
                           "reached. It signs in once the server answers.";
const std::string kSignedInAgain = "information The service signed in: the server answers again.";
const std::string kRefused = "warning The server refused the sign-in of the stored account: "
                             "sign in from the desktop program.";

// It signs in only after a look found the server taking connections, tries again while the
// server cannot be reached (or another sign-in runs, or stops this one), and ends at the first
// sign-in that succeeds (its own: said in the event log when a wait was told), that another
// made, or that the server refused (said: the desktop program asks for it). Nothing is tried
// when no sign-in is wanted.
TEST(SignInRetryTest, LooksFirstAndTriesAgainUntilSignedInOrRefused)
{
    struct Case {
        const char* name;
        std::deque<bool> looks;
        std::deque<Outcome> answers;
        bool wanted;
        int looksMade;
        int signIns;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"signed in at the first try", {true}, {kSignedIn}, true, 1, 1, {}},
        {"the server away, then back", {false, false, true}, {kSignedIn}, true, 3, 1,
         {kWaits, kSignedInAgain}},
        {"the server takes connections but its sign-in is silent once",
         {true},
         {kUnreached, kSignedIn},
         true,
         2,
         2,
         {kWaits, kSignedInAgain}},
        {"the desktop's sign-in came first",
         {true},
         {{3, OLM_CODE_NOT_READY}, {0, OLM_CODE_STOPPED}, {2, OLM_CODE_NOT_READY}},
         true,
         3,
         3,
         {}},
        {"refused once it answers", {false, true}, {{0, OLM_ERROR_CODE_INACTIVE_ACCOUNT}}, true,
         2, 1, {kWaits, kRefused}},
        {"refused at the first try", {true}, {{0, OLM_ERROR_CODE_INACTIVE_ACCOUNT}}, true, 1, 1,
         {}},
        {"the stored account is gone", {true}, {{0, OLM_CODE_NOT_READY}}, true, 1, 1, {}},
        {"no sign-in wanted", {true}, {kSignedIn}, false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.looks, c.answers);
        script.wanted = c.wanted;
        SignInRetry retry(script.Links(1));
        ASSERT_TRUE(retry.Start());
        EXPECT_FALSE(retry.Start()) << "a second retry";
        ASSERT_TRUE(Eventually([&] { return !retry.IsRunning(); }));
        EXPECT_EQ(script.Looks(), c.looksMade);
        EXPECT_EQ(script.SignIns(), c.signIns);
        EXPECT_EQ(script.Records(), c.records);
    }
}

// While the server cannot be reached it is looked at no more than once per try time, however
// fast each look fails.
TEST(SignInRetryTest, LooksAtMostOncePerTryTime)
{
    constexpr uint32_t kEveryMs = 100;
    Script script({false}, {kSignedIn});
    SignInRetry retry(script.Links(kEveryMs));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(retry.Start());
    ASSERT_TRUE(Eventually([&] { return script.Looks() >= 3; }));
    retry.Stop();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    EXPECT_LE(script.Looks(), elapsed / kEveryMs + 1) << "in " << elapsed << " ms";
    EXPECT_EQ(script.SignIns(), 0);
    EXPECT_EQ(script.Records(), std::vector<std::string>{kWaits});
}

// A pause of minutes ends at once when the network comes back, and at once for a stop, after
// which nothing is tried.
TEST(SignInRetryTest, TheNetworksReturnAndTheStopEndTheLongPause)
{
    Script script({false, true}, {kUnreached});
    script.networkUp = false;
    SignInRetry retry(script.Links(600000));
    ASSERT_TRUE(retry.Start());
    ASSERT_TRUE(Eventually([&] { return script.Looks() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(script.Looks(), 1);
    script.networkUp = true;
    ASSERT_TRUE(Eventually([&] { return script.SignIns() == 1; }))
        << "the network's return did not end the pause";

    retry.Stop();
    EXPECT_FALSE(retry.IsRunning());
    EXPECT_EQ(script.Looks(), 2);
    EXPECT_EQ(script.SignIns(), 1);
    EXPECT_FALSE(retry.Start()) << "started again after its stop";
}

} // namespace sign_in_retry
