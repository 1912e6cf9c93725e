#include "service/operation_events_sink.h"

#include "service/global.h"

void HostOperationEvents::StatusChanged(int kind, int32_t)
{
    // The desktop program reads the state word itself when told which run changed.
    m_global.NotifyStatusChanged(kind);
}

void HostOperationEvents::SpecialCase(int code)
{
    m_global.NotifySpecialCase(code);
}

void HostOperationEvents::ScheduleBegin()
{
    m_global.NotifyScheduleBegin();
}

void HostOperationEvents::ScheduleTimeChanged()
{
    m_global.NotifyScheduleTimeChanged();
}

void HostOperationEvents::EventRecord(const std::string& text, int kind)
{
    // The two sides number the kinds apart.
    m_global.LogEvent(text, kind == kEventError     ? ::kEventError
                            : kind == kEventWarning ? ::kEventWarning
                                                    : ::kEventInformation);
}
