#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// Whether the service waits for a server it cannot reach. The transfers and requests that
// wait out an outage tell it each try that did not reach the server and each that did (the
// server answered, whatever it said); an exchange whose reply stays silent for kSilenceMs
// tells it so (Silent), while it goes on waiting for its reply. A wait begins once tries have
// failed to reach the server for settleMs with no answer between, so one broken-off connection
// among answered ones begins none; a silent reply counts only while no exchange was answered
// for kSilenceMs, so one silent reply beside answers begins none either. A wait ends at the
// next answer, or when the runs that waited stop (Reset, or the last run's end). Tries count
// only while a backup or restore runs: what a kept report or a sign-in tries meanwhile shows no
// wait. Each beginning and end is told to the reporter once: the service writes it to the
// event log, and the progress snapshot carries Waiting() to the desktop program.
//
// The pauses between tries of a server not reached (PauseBeforeRetry) end all at once when an
// answer ends the wait; while the wait lasts with no try for checkEveryMs, one of them ends
// early for a try, so a server that is back is found within that time. A silent reply is no
// try: it never holds the pauses' tries back.
class ServerWait
{
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kSettleMs = 1000;
    static constexpr uint32_t kCheckEveryMs = 5000;
    // A reply silent this long counts toward the wait (every settle time while it lasts).
    static constexpr uint32_t kSilenceMs = 20000;

    enum class Change { Began, Answered, Stopped };
    using Reporter = std::function<void(Change change)>;

    explicit ServerWait(uint32_t settleMs = kSettleMs, uint32_t checkEveryMs = kCheckEveryMs)
        : m_settleMs(settleMs), m_checkEveryMs(checkEveryMs)
    {
    }

    // The service's one instance.
    static ServerWait& Shared();

    // Called on the thread whose report began or ended the wait, outside the state lock; the
    // changes are told in the order they happened.
    void SetReporter(Reporter reporter);

    void Unreached();
    void Answered();
    // A reply silent for kSilenceMs, told every settle time while the silence lasts.
    void Silent();
    // The runs stopped: a wait under way ends without an answer, and the next failures
    // start a new one from scratch.
    void Reset();
    // Whether a backup or restore runs (true until told otherwise). When none does, tries are
    // not counted and a wait under way ends as by Reset.
    void SetRunsUnderWay(bool running);
    bool Waiting() const;
    // Whether a wait is under way, and how many waits an answer ended so far: an exchange that
    // heard nothing while the server was waited for gives up once that count grows (a try got
    // through), and is sent again on a fresh connection.
    struct State {
        bool waiting = false;
        uint64_t waitsAnswered = 0;
    };
    State Current() const;

    // Waits up to ms before the next try of a server that was not reached. stopWithin(slice)
    // waits up to slice ms for the caller's stops and tells whether one came; it is called in
    // slices of at most kPauseSliceMs. Ends early when an answer ends the wait, or when this
    // pause takes the try due while waiting. True when a stop came.
    static constexpr uint32_t kPauseSliceMs = 50;
    bool PauseBeforeRetry(uint32_t ms, const std::function<bool(uint32_t)>& stopWithin);

    // The event-log line of a change.
    static std::string Text(Change change);

  private:
    // The failures since the last answer are forgotten; a wait under way ends as change.
    void End(Change change);
    void Tell(Change change);
    // A failure to reach the server at now; a try (Unreached) also moves the time of the last
    // try, which the pauses pace theirs by.
    void Failed(Clock::time_point now, bool isTry);

    const uint32_t m_settleMs;
    const uint32_t m_checkEveryMs;
    std::mutex m_tellLock; // taken first, held while a change is told: keeps them in order
    mutable std::mutex m_lock;
    std::optional<Clock::time_point> m_failingSince; // first failure since the last answer
    bool m_waiting = false;
    bool m_runs = true;
    Clock::time_point m_lastTry;  // the last try told, or taken by a pause
    std::optional<Clock::time_point> m_lastAnswer;
    uint64_t m_waitsAnswered = 0; // waits that an answer ended
    Reporter m_reporter;
};
