#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "desktop/shell/seams.h"

// Seams for tests: nothing blocks, time moves only when the test advances it.
namespace velmo::desktop
{

class FakePrompter : public Prompter
{
  public:
    int ShowMessage(const MessageBoxRequest& request) override;
    int RunModal(QDialog& dialog) override;
    std::vector<std::u16string> OpenCaptions() const override { return {}; }

    std::vector<MessageBoxRequest> Messages() const;
    // Answers of the next boxes, then kIdOk.
    std::deque<int> boxAnswers;
    // Called for each modal dialog (it may click in it); answers its result, else kIdOk.
    std::function<int(QDialog&)> onModal;
    std::vector<QDialog*> modalsShown;

  private:
    mutable std::mutex m_lock;
    std::vector<MessageBoxRequest> m_messages;
};

class FakeUrlOpener : public UrlOpener
{
  public:
    bool Open(const std::u16string& url) override
    {
        opened.push_back(url);
        return true;
    }
    std::vector<std::u16string> opened;
};

class FakeClock : public Clock
{
  public:
    int64_t NowMs() const override { return nowMs; }
    int64_t NowUtcSeconds() const override { return utcSeconds + nowMs / 1000; }
    int64_t nowMs = 0;
    int64_t utcSeconds = 1700000000;
};

// Timers fire only in Advance, in time order; Sleep moves the clock.
class FakeScheduler : public Scheduler
{
  public:
    explicit FakeScheduler(FakeClock& clock) : m_clock(clock) {}
    TimerId Start(int intervalMs, bool singleShot, std::function<void()> fn) override;
    void Stop(TimerId id) override;
    void Sleep(int ms) override;
    void Advance(int64_t ms);
    bool Running(TimerId id) const { return m_timers.count(id) != 0; }
    size_t RunningCount() const { return m_timers.size(); }
    std::vector<int> sleeps;
    // Called on every Sleep: lets a test give other threads real time while the clock jumps.
    std::function<void(int)> onSleep;

  private:
    struct Timer {
        int interval;
        bool singleShot;
        int64_t due;
        std::function<void()> fn;
    };
    FakeClock& m_clock;
    TimerId m_next = 1;
    std::map<TimerId, Timer> m_timers;
};

} // namespace velmo::desktop
