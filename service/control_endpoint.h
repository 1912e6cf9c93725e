#pragma once

#include <cstdint>

// The service's control interface as the host sees it: published once the managers run,
// unpublished before they stop. Between the two, the managers' notifications reach the desktop
// programs through it (in-process, never over the bus itself).
class ControlEndpoint
{
  public:
    virtual ~ControlEndpoint() = default;

    // Starts taking calls. False when the interface could not be offered.
    virtual bool Publish() = 0;
    // Stops taking calls and waits (bounded) for the calls in progress.
    virtual void Unpublish() = 0;

    // kind: 1 backup, 2 restore.
    virtual void NotifyStatusChanged(int32_t kind) = 0;
    virtual void NotifyScheduleBegin() = 0;
    virtual void ScheduleTimeChanged() = 0;
    virtual void NotifySpecialCase(int32_t code) = 0;
};
