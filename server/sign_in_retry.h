#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// What the sign-in needs of the rest of the service.
struct SignInRetryLinks {
    // One automatic sign-in with the stored account, to its end: COnlineLoginManager::
    // AutoSignIn's result, signInCode as it gives it.
    std::function<int(int32_t& signInCode)> signIn;
    // Whether a sign-in is wanted at all: an account is stored and the service is not signed
    // in (the desktop program may have signed it in meanwhile). Empty: yes.
    std::function<bool()> wanted;
    // A cheap look whether the server the sign-in goes to (or its proxy) takes a connection
    // now, bounded by a few seconds and ended by the service's stop. Empty: it always does.
    std::function<bool()> serverReachable;
    // Whether the network detector sees a usable network now.
    std::function<bool()> networkUp;
    // An event-log line; warning or information.
    std::function<void(const std::string& text, bool warning)> eventRecord;
    // One try per this while the server cannot be reached: the look, and when it connects,
    // the sign-in.
    uint32_t tryEveryMs = 10000;
    // How often a pause looks at the network detector.
    uint32_t networkLookMs = 1000;
};

// Signs the service in with the stored account, apart from its start-up: the control interface
// answers at once whatever the server does, and the service's schedule and kept reports get a
// session once the server answers, with no desktop program there. While the server cannot be
// reached (a laptop that starts before its network, a server away, a path that loses every
// packet, a name that does not resolve) it looks once per tryEveryMs whether the server takes a
// connection, and at once when the network comes back, and signs in as soon as it does; until a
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

    // Starts signing in: the first look at once. False when it runs already, ran, or was
    // stopped.
    bool Start();
    // Ends the retry for good: a pause at once, a look or a sign-in running as their own stop
    // (the service's) ends them. Waits for the thread; no sign-in starts after it returns.
    void Stop();
    bool IsRunning();

    // Whether a sign-in that ended so (AutoSignIn's result and code) is worth trying again:
    // the server was not reached, or another sign-in ran or stopped it meanwhile.
    static bool WorthTryingAgain(int result, int32_t signInCode);

  private:
    static unsigned ThreadFunc(void* argument);
    void Run();
    bool Stopped();
    // Waits ms; true when stopped. A network that comes back ends the wait early.
    bool Pause(uint32_t ms);

    const SignInRetryLinks m_links;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;    // under the lock
    uint32_t m_thread = 0;  // under the lock: the thread table's id once one was started
    bool m_running = false; // under the lock: its thread has not ended
};
