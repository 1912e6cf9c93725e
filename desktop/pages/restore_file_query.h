#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/key_lists.h"
#include "desktop/shell/service_api.h"

namespace velmo::desktop
{

inline constexpr int32_t kFilePageSize = 100;
// The pages after the first are asked for this many at once, each on a connection of its own:
// a page's way there and back, not its work, is most of its time, and the service answers on
// four threads.
inline constexpr int kFilePageFetchers = 4;

struct FileQueryHooks {
    // The page still wants this query (its busy flag); asked before every page and wait, from
    // any of the query's threads.
    std::function<bool()> keepGoing;
    // Waits between the service's "not ready yet" answers; from any of the query's threads, as
    // is the report of a lost service below.
    std::function<void(int ms)> sleep;
    // The files of one page, in list order, on the query's own thread.
    std::function<void(std::vector<CRestoreBackupFileItem>)> onPage;
    std::function<void(const ServiceResult&)> reportIfLost;
    // A connection of its own for each thread that asks for pages beside the query's; without
    // it every page is asked for on the query's connection, one after another.
    std::function<std::shared_ptr<ServiceApi>()> openService;
};

enum class FileQueryEnd {
    Done,    // every page arrived (or the point has no files)
    Stopped, // the page stopped wanting it
    Failed,  // the service failed, is not connected or is gone
    Unlisted, // the service could not list the point's files: asking on would never end
};

// The files of one restore point, fetched page by page on the "Insert Files" thread (the pages
// after the first side by side where the hooks open connections, handed on in order). A point
// of no files is not asked for: the service would answer "not ready" for ever.
FileQueryEnd QueryFileList(ServiceApi& api, const std::u16string& machineGuid, uint64_t pointTime,
                           uint32_t pointFiles, const FileQueryHooks& hooks);

} // namespace velmo::desktop
