#pragma once

#include "foundation/log_appender.h"
#include "foundation/log_priority.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// A named category that owns its appenders.
class Logger
{
  public:
    explicit Logger(const std::string& name) : m_name(name) {}
    ~Logger() { RemoveAllAppenders(); }
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Takes the appender over; a null appender, or one this logger already owns, is ignored.
    void AddAppender(std::unique_ptr<Appender> appender);
    // Deletes every appender.
    void RemoveAllAppenders() { m_appenders.clear(); }

    const std::string& GetName() const { return m_name; }
    std::int32_t GetPriority() const { return m_priority.GetValue(); }
    std::size_t GetAppenderCount() const { return m_appenders.size(); }

  private:
    std::string m_name;
    Priority m_priority{Priority::kDefault};
    std::vector<std::unique_ptr<Appender>> m_appenders;
};
