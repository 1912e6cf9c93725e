#pragma once

#include <functional>

#include "desktop/shell/seams.h"

namespace velmo::desktop
{

// Waits until done answers true or boundMs have passed on clock, checking every stepMs and
// letting the event loop run in between, so windows stay painted. Answers done's last answer.
bool WaitKeepingEventsAlive(Scheduler& scheduler, const Clock& clock, int boundMs, int stepMs,
                            const std::function<bool()>& done);

} // namespace velmo::desktop
