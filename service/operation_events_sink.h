#pragma once

#include "operations/operation_events.h"

class Global;

// The operations' notifications and records, passed on to the host's notifiers and event log.
class HostOperationEvents : public OperationEvents
{
  public:
    explicit HostOperationEvents(Global& global) : m_global(global) {}
    void StatusChanged(int kind, int32_t state) override;
    void SpecialCase(int code) override;
    void ScheduleBegin() override;
    void ScheduleTimeChanged() override;
    void EventRecord(const std::string& text, int kind) override;

  private:
    Global& m_global;
};
