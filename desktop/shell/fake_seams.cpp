#include "desktop/shell/fake_seams.h"

namespace velmo::desktop
{

int FakePrompter::ShowMessage(const MessageBoxRequest& request)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.push_back(request);
    if (boxAnswers.empty())
        return kIdOk;
    const int answer = boxAnswers.front();
    boxAnswers.pop_front();
    return answer;
}

int FakePrompter::RunModal(QDialog& dialog)
{
    modalsShown.push_back(&dialog);
    return onModal ? onModal(dialog) : kIdOk;
}

std::vector<MessageBoxRequest> FakePrompter::Messages() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

Scheduler::TimerId FakeScheduler::Start(int intervalMs, bool singleShot, std::function<void()> fn)
{
    const TimerId id = m_next++;
    m_timers[id] = Timer{intervalMs, singleShot, m_clock.nowMs + intervalMs, std::move(fn)};
    return id;
}

void FakeScheduler::Stop(TimerId id)
{
    m_timers.erase(id);
}

// Moves the clock without firing timers; only Advance runs them.
void FakeScheduler::Sleep(int ms)
{
    sleeps.push_back(ms);
    m_clock.nowMs += ms;
    if (onSleep)
        onSleep(ms);
}

void FakeScheduler::Advance(int64_t ms)
{
    const int64_t end = m_clock.nowMs + ms;
    for (;;) {
        TimerId next = 0;
        // Starting one past the end lets a timer due exactly at the end fire. Advancing 250 from 0
        // fires a repeating 100 ms timer at 100 and 200.
        int64_t due = end + 1;
        for (const auto& [id, timer] : m_timers) {
            if (timer.due < due) {
                due = timer.due;
                next = id;
            }
        }
        if (next == 0)
            break;
        m_clock.nowMs = due;
        Timer& timer = m_timers.at(next);
        // Copied first, because the erase below, or a callback that stops its own timer, destroys
        // the stored function.
        const std::function<void()> fn = timer.fn;
        if (timer.singleShot)
            m_timers.erase(next);
        else
            timer.due += timer.interval;
        fn();
    }
    m_clock.nowMs = end;
}

} // namespace velmo::desktop
