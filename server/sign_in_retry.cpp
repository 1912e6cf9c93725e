#include "server/sign_in_retry.h"

#include <algorithm>
#include <chrono>

#include "foundation/thread_lib.h"
#include "server/login_manager.h"

namespace
{

constexpr int kJoinSliceMs = 2000;

const char kSignInWaits[] = "The service could not sign in: the server cannot be reached. It "
                            "signs in once the server answers.";
const char kSignedIn[] = "The service signed in: the server answers again.";
const char kSignInRefused[] = "The server refused the sign-in of the stored account: sign in "
                              "from the desktop program.";

} // namespace

SignInRetry::SignInRetry(SignInRetryLinks links) : m_links(std::move(links)) {}

SignInRetry::~SignInRetry()
{
    Stop();
}

bool SignInRetry::WorthTryingAgain(int result, int32_t signInCode)
{
    if (result == 3)
        return true; // another sign-in runs: it may not succeed
    return result == 0 && (signInCode == OLM_CODE_NO_REPLY || signInCode == OLM_CODE_STOPPED);
}

bool SignInRetry::Start()
{
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stop || m_thread != 0)
            return false;
        id = ThreadLib::Create(ThreadFunc, this, [this] {
            {
                std::lock_guard<std::mutex> stop(m_lock);
                m_stop = true;
            }
            m_wake.notify_all();
        });
        if (id == 0)
            return false;
        ThreadLib::SetName(u"SignInRetry::Sign In Again Thread", id);
        m_thread = id;
        m_running = true;
    }
    if (!ThreadLib::Resume(id)) {
        ThreadLib::Kill(id, 0); // at its gate: it never runs
        std::lock_guard<std::mutex> guard(m_lock);
        m_thread = 0;
        m_running = false;
        return false;
    }
    return true;
}

void SignInRetry::Stop()
{
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        id = m_thread;
    }
    m_wake.notify_all();
    if (id == 0)
        return;
    // The thread uses this object until its end. Its one wait without a bound of its own, the
    // sign-in, ends with the service's stop, which comes first.
    while (!ThreadLib::Join(id, kJoinSliceMs)) {
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_thread = 0;
}

bool SignInRetry::IsRunning()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

unsigned SignInRetry::ThreadFunc(void* argument)
{
    auto* self = static_cast<SignInRetry*>(argument);
    self->Run();
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_running = false;
    return 1;
}

bool SignInRetry::Stopped()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stop;
}

void SignInRetry::Run()
{
    bool waitTold = false; // the event log was told that the sign-in waits for the server
    for (;;) {
        const auto tried = std::chrono::steady_clock::now();
        if (Stopped() || (m_links.wanted && !m_links.wanted()))
            return;
        // The look costs the server nothing; the sign-in follows only when it connects.
        const bool reached = !m_links.serverReachable || m_links.serverReachable();
        if (Stopped())
            return;
        int32_t code = OLM_CODE_NOT_READY;
        if (reached) {
            const int result = m_links.signIn ? m_links.signIn(code) : 0;
            if (Stopped())
                return;
            if (result == 1 || result == 2) {
                // 2: the desktop program's sign-in came first.
                if (result == 1 && waitTold && m_links.eventRecord)
                    m_links.eventRecord(kSignedIn, false);
                return;
            }
            if (!WorthTryingAgain(result, code)) {
                // The stored account is gone (nothing asked) or the server said no. A refusal
                // at the first try is the desktop program's to show, at its own sign-in.
                if (code != OLM_CODE_NOT_READY && waitTold && m_links.eventRecord)
                    m_links.eventRecord(kSignInRefused, true);
                return;
            }
        }
        if (!waitTold && (!reached || code == OLM_CODE_NO_REPLY)) {
            if (m_links.eventRecord)
                m_links.eventRecord(kSignInWaits, true);
            waitTold = true;
        }
        const auto next = tried + std::chrono::milliseconds(m_links.tryEveryMs);
        const auto now = std::chrono::steady_clock::now();
        const uint32_t left =
            next > now ? static_cast<uint32_t>(
                             std::chrono::ceil<std::chrono::milliseconds>(next - now).count())
                       : 0;
        if (Pause(left))
            return;
    }
}

bool SignInRetry::Pause(uint32_t ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool wasUp = !m_links.networkUp || m_links.networkUp();
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (m_stop)
            return true;
        if (now >= end)
            return false;
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(std::max(m_links.networkLookMs, 1u)));
        m_wake.wait_for(guard, slice, [this] { return m_stop; });
        if (m_stop)
            return true;
        if (m_links.networkUp) {
            guard.unlock();
            const bool up = m_links.networkUp();
            guard.lock();
            // The network came back: the server may be there now.
            if (up && !wasUp)
                return false;
            wasUp = up;
        }
    }
}
