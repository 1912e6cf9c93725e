#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// Whether the service waits for a server it cannot reach. The transfers and requests that
// wait out an outage tell it each try that did not reach the server and each that did (the
// server answered, whatever it said). A wait begins once tries have failed to reach the
// server for settleMs with no answer between, so one broken-off connection among answered
// ones begins none; it ends at the next answer, or when the runs that waited stop (Reset).
// Each beginning and end is told to the reporter once: the service writes it to the event
// log, and the progress snapshot carries Waiting() to the desktop program.
class ServerWait
{
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kSettleMs = 1000;

    enum class Change { Began, Answered, Stopped };
    using Reporter = std::function<void(Change change)>;

    explicit ServerWait(uint32_t settleMs = kSettleMs) : m_settleMs(settleMs) {}

    // The service's one instance.
    static ServerWait& Shared();

    // Called on the thread whose report began or ended the wait, outside the state lock; the
    // changes are told in the order they happened.
    void SetReporter(Reporter reporter);

    void Unreached();
    void Answered();
    // The runs stopped: a wait under way ends without an answer, and the next failures
    // start a new one from scratch.
    void Reset();
    bool Waiting() const;

    // The event-log line of a change.
    static std::string Text(Change change);

  private:
    // The failures since the last answer are forgotten; a wait under way ends as change.
    void End(Change change);
    void Tell(Change change);

    const uint32_t m_settleMs;
    std::mutex m_tellLock; // taken first, held while a change is told: keeps them in order
    mutable std::mutex m_lock;
    std::optional<Clock::time_point> m_failingSince; // first failure since the last answer
    bool m_waiting = false;
    Reporter m_reporter;
};
