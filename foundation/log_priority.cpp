/*
 * Translates between priority numbers and names through one table in which a name's position is
 * its number, so its order must follow Priority::Value.
 */
#include "foundation/log_priority.h"

#include <array>

namespace
{

constexpr std::array<const char*, 6> kNames = {
    "SYSTEM CRITICAL", "ERROR", "WARNNING", "INFOMATION", "DEBUG", "UNKNOWN",
};

} // namespace

std::string Priority::GetPriorityName(std::int32_t value)
{
    // A negative value becomes a huge index, -1 for example 4294967295, so one comparison rejects
    // both ends.
    auto index = static_cast<std::uint32_t>(value);
    return index < kNames.size() ? kNames[index] : std::string();
}

std::int32_t Priority::GetPriorityValue(const std::string& name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (name == kNames[i])
            return static_cast<std::int32_t>(i);
    return Unknown;
}
