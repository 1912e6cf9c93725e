/*
 * Polls a condition until a deadline, alternating event processing with short sleeps. The
 * condition is tested before the deadline, so it runs at least once even when boundMs is zero.
 */
#include "desktop/shell/event_wait.h"

#include <algorithm>

#include <QtCore/QCoreApplication>

namespace velmo::desktop
{

bool WaitKeepingEventsAlive(Scheduler& scheduler, const Clock& clock, int boundMs, int stepMs,
                            const std::function<bool()>& done)
{
    const int64_t end = clock.NowMs() + boundMs;
    for (;;) {
        if (done())
            return true;
        const int64_t left = end - clock.NowMs();
        if (left <= 0)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Small slices keep the windows answering while the wait lasts.
        int64_t slept = 0;
        const int64_t slice = std::min<int64_t>(stepMs, left);
        while (slept < slice) {
            // Sleeps at most 50 ms at a time: a slice of 120 becomes 50, 50 and 20.
            const int part = static_cast<int>(std::min<int64_t>(50, slice - slept));
            scheduler.Sleep(part);
            slept += part;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
}

} // namespace velmo::desktop
