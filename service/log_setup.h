#pragma once

#include <memory>
#include <string>

class Logger;

// The twelve category log files in "<data folder>/log/" (folder 0700, files 0600, appended
// to), each written by its own appender that takes only the events of threads named after its
// category, all attached to the logger "CATEGORY". Opening a file appends its banner line.
// Null when the folder cannot be made: the service then runs without category logs.
std::unique_ptr<Logger> SetupCategoryLogging(const std::string& dataFolder);
