/*
 * Adds appenders to a logger while making sure that each one has a single owner, so that clearing
 * the list deletes it once.
 */
#include "foundation/log_logger.h"

#include <algorithm>

void Logger::AddAppender(std::unique_ptr<Appender> appender)
{
    if (!appender)
        return;
    // Compares addresses, so two separate appenders for the same file are both kept.
    auto same = [&](const std::unique_ptr<Appender>& owned) {
        return owned.get() == appender.get();
    };
    if (std::any_of(m_appenders.begin(), m_appenders.end(), same)) {
        // Already owned here: keep the one owner.
        (void)appender.release();
        return;
    }
    m_appenders.push_back(std::move(appender));
}
