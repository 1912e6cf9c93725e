#pragma once

#include <cstdint>
#include <string>

// One event handed to an appender.
struct LogEvent {
    std::string categoryName;
    std::string message;
    std::string threadName;
    std::int32_t priority = 0;
    std::int64_t time = 0; // seconds since 1970 UTC
};
