#pragma once

#include <cstdint>

#include "foundation/sync.h"

// A count of list requests still waiting for the server's answer: raised when the desktop
// program asks, lowered when the answer arrives, never below 0. The list is "still loading"
// while it is not 0.
class CRequestCounter
{
  public:
    void Raise();
    // Lowers by one; a count of 0 stays 0.
    void Lower();
    uint32_t Get();

  private:
    CECMutex m_lock;
    uint32_t m_count = 0;
};

// The four counters of the control interface. Gap (issue 15): the network proxy lowers them
// through its NetworkRequestCounters, which the host implements over these.
struct RequestCounters {
    CRequestCounter machineList;
    CRequestCounter timestampList;
    CRequestCounter folderList;
    CRequestCounter fileList;
};
