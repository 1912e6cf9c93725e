#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// What the retry needs of the rest of the service.
struct SignInRetryLinks {
    // One automatic sign-in with the stored account, to its end: COnlineLoginManager::
    // AutoSignIn's result, signInCode as it gives it.
    std::function<int(int32_t& signInCode)> signIn;
    // Whether the network detector sees a usable network now.
    std::function<bool()> networkUp;
    // An event-log line; warning or information.
    std::function<void(const std::string& text, bool warning)> eventRecord;
    // Pauses between two sign-ins: the first, doubled up to the longest.
    uint32_t firstPauseMs = 5000;
    uint32_t longestPauseMs = 300000;
    // How often a pause looks at the network detector.
    uint32_t networkLookMs = 1000;
};

// Signs the service in again with the stored account after the automatic sign-in at start-up
// could not reach the server (a laptop that starts before its network): the service's schedule
// and kept reports need a session, and no desktop program may be there to sign in. It tries
// after pauses growing to a few minutes, and at once when the network comes back, until a
// sign-in succeeds (its own or the desktop's), the server refuses the account (said in the event
// log; the desktop program then asks for the sign-in) or the retry is stopped.
//
// One thread, "SignInRetry::Sign In Again Thread", from the start until one of those ends.
class SignInRetry
{
  public:
    explicit SignInRetry(SignInRetryLinks links);
    // Stops the thread and waits for it.
    ~SignInRetry();
    SignInRetry(const SignInRetry&) = delete;
    SignInRetry& operator=(const SignInRetry&) = delete;

    // Follows the start-up's automatic sign-in (AutoSignIn's result and sign-in code): starts
    // signing in again when it did not reach the server. True when the retry runs.
    bool FollowStartSignIn(int result, int32_t signInCode);
    // Ends the retry for good: a pause at once, a sign-in running as the sign-in's own stop
    // (the service's) ends it. Waits for the thread; no sign-in starts after it returns.
    void Stop();
    bool IsRunning();

    // Whether a sign-in that ended so (AutoSignIn's result and code) is worth trying again:
    // the server was not reached, or another sign-in ran or stopped it meanwhile.
    static bool WorthTryingAgain(int result, int32_t signInCode);

  private:
    static unsigned ThreadFunc(void* argument);
    void Run();
    // Waits ms; true when stopped. A network that comes back ends the wait early.
    bool Pause(uint32_t ms);

    const SignInRetryLinks m_links;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;    // under the lock
    uint32_t m_thread = 0;  // under the lock: the thread table's id once one was started
    bool m_running = false; // under the lock: its thread has not ended
};
