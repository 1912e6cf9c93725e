/*
 * Walks a filter chain up to the first answer that isn't Neutral, and matches thread names
 * exactly, including case.
 */
#include "foundation/log_filter.h"

int CFilter::DecideChain(const LogEvent& event) const
{
    for (const CFilter* f = this; f != nullptr; f = f->GetNext()) {
        int decision = f->Decide(event);
        if (decision != Neutral)
            return decision;
    }
    return Neutral;
}

int CThreadNameFilter::Decide(const LogEvent& event) const
{
    return event.threadName == m_name ? Accept : Deny;
}
