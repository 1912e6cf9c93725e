/*
 * Builds the logger that spreads the service's log over one file per category. It makes the log
 * folder first and gives up with null if that fails; then each table row becomes a file appender
 * with a thread name filter, so the name of the logging thread decides which file takes an event.
 * The caller owns the returned logger.
 */
#include "service/log_setup.h"

#include <sys/stat.h>

#include "foundation/file_util.h"
#include "foundation/log_appender.h"
#include "foundation/log_filter.h"
#include "foundation/log_layout.h"
#include "foundation/log_logger.h"
#include "platform/locations.h"

namespace {

struct Category {
    const char* fileBaseName;
    const char* filterName;
};

// Each row yields one file and one filter; a new category needs only a row here and threads that
// carry its filter name.
constexpr Category kCategories[] = {
    {"fulllog", "FULL"},
    {"backuplog", "BACKUP"},
    {"restorelog", "RESTORE"},
    {"scanninglog", "SCANNING"},
    {"packagelog", "PACKAGE"},
    {"uploadlog", "UPLOAD"},
    {"transferlog", "TRANSFER"},
    {"transferdownloadlog", "TRANSFERDOWNLOAD"},
    {"transferuploadlog", "TRANSFERUPLOAD"},
    {"transferprotocollog", "TRANSFERPROTOCOL"},
    {"transferuploadenginelog", "TRANSFERUPLOADENGINE"},
    {"transferdownloadenginelog", "TRANSFERDOWNLOADENGINE"},
};

constexpr char kLoggerName[] = "CATEGORY";
// The data folder is private; its logs are too.
constexpr mode_t kLogFileMode = 0600;

} // namespace

std::unique_ptr<Logger> SetupCategoryLogging(const std::string& dataFolder)
{
    const std::string folder = velmo::platform::JoinPath(dataFolder, "log");
    if (!Util_CreateDirectoryTree(folder, true))
        return nullptr;
    ::chmod(folder.c_str(), 0700);

    auto logger = std::make_unique<Logger>(kLoggerName);
    for (const Category& category : kCategories) {
        auto appender = std::make_unique<FileAppender>(
            kLoggerName, velmo::platform::JoinPath(folder, category.fileBaseName), kLogFileMode,
            true);
        appender->SetFilter(std::make_unique<CThreadNameFilter>(category.filterName));
        appender->SetLayout(std::make_unique<PatternLayout>());
        // The move empties the local pointer, so the filter and layout have to be set before it.
        logger->AddAppender(std::move(appender));
    }
    return logger;
}
