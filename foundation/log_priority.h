#pragma once

#include <cstdint>
#include <string>

// Log priorities 0 (most severe) to 5. The names keep their historical spellings because they
// appear in existing log files.
class Priority
{
  public:
    enum Value : std::int32_t {
        SystemCritical = 0,
        Error = 1,
        Warning = 2,
        Information = 3,
        Debug = 4,
        Unknown = 5,
    };
    // The threshold of new loggers and appenders.
    static constexpr std::int32_t kDefault = Information;

    Priority(std::int32_t value = kDefault) : m_value(value) {}
    virtual ~Priority() = default;

    std::int32_t GetValue() const { return m_value; }
    void SetValue(std::int32_t value) { m_value = value; }

    // The name of values 0 to 5; the empty text for any other value.
    static std::string GetPriorityName(std::int32_t value);
    // The value whose name is exactly equal; Unknown (5) for every other text.
    static std::int32_t GetPriorityValue(const std::string& name);

  private:
    std::int32_t m_value;
};
