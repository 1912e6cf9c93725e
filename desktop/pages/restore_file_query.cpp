/*
 * Fetches a restore point's file list in pages of kFilePageSize and passes each page to the onPage
 * hook in list order. QueryFileList gets page 0 on the caller's connection, since its answer
 * carries the total from which the page count follows. The remaining pages come either one by one
 * on that connection or, when openService is set, from several fetcher threads that share a map of
 * finished pages under one mutex. Every page goes through FetchPage, which asks, polls while the
 * service is not ready and turns the outcome into a FileQueryEnd.
 */
#include "desktop/pages/restore_file_query.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace velmo::desktop
{

namespace
{

// Flattens the files of all points in the blob into one vector. Items are copied by value because
// the parsed points are destroyed on return. An empty or unparsable blob gives an empty vector.
std::vector<CRestoreBackupFileItem> FilesOf(const Bytes& blob)
{
    std::vector<CRestoreBackupFileItem> files;
    CPropertyBag list;
    if (blob.empty() || !list.ParseBuffer(blob.data(), blob.size()))
        return files;
    std::vector<std::unique_ptr<CRestoreBackupData>> points;
    Util_ParseTimestampFileList(list, points);
    for (const auto& point : points)
        for (const CPointerListNode* node = point->Files().Head(); node != nullptr;
             node = node->next)
            files.push_back(*static_cast<const CRestoreBackupFileItem*>(node->item));
    return files;
}

// One page: asked for, then read, waiting while the service is not ready.
FileQueryEnd FetchPage(ServiceApi& api, const std::u16string& machineGuid, int64_t time,
                       int32_t page, const FileQueryHooks& hooks, int32_t& total, Bytes& blob)
{
    // Also hands each result it checks, good ones included, to reportIfLost. NotReady does not
    // count as a failure here, so a request answered that way goes on to the polling below.
    const auto failed = [&](const ServiceResult& result) {
        if (hooks.reportIfLost)
            hooks.reportIfLost(result);
        return !result.Ok() && result.status != ServiceStatus::NotReady;
    };
    if (!hooks.keepGoing())
        return FileQueryEnd::Stopped;
    if (failed(api.RequestFilesListForOneTimestamp(machineGuid, time, page, kFilePageSize)))
        return FileQueryEnd::Failed;
    ServiceResult result =
        api.GetFilesListForOneTimestamp(machineGuid, time, page, kFilePageSize, total, blob);
    // The service makes the list as soon as it is asked, most often within a fraction of a
    // second: looked for again soon, then less often.
    int wait = 50;
    // The waits run 50, 100, 200, 400, 800 and then 1000 ms each time. keepGoing is asked before
    // every sleep, so a stop is noticed after one wait at the latest, once the pending call
    // returns.
    while (result.status == ServiceStatus::NotReady) {
        if (!hooks.keepGoing())
            return FileQueryEnd::Stopped;
        hooks.sleep(wait);
        wait = std::min(wait * 2, 1000);
        result =
            api.GetFilesListForOneTimestamp(machineGuid, time, page, kFilePageSize, total, blob);
    }
    // Tested before failed(), which would turn this status into Failed and pass it to
    // reportIfLost. The same status from the request above does end as Failed.
    if (result.status == ServiceStatus::Failed)
        return FileQueryEnd::Unlisted;
    if (failed(result))
        return FileQueryEnd::Failed;
    return FileQueryEnd::Done;
}

// Pages [1, pages) on kFilePageFetchers threads of their own, handed on in order on this one;
// a page that fails ends the query after the pages before it.
FileQueryEnd FetchSideBySide(const std::u16string& machineGuid, int64_t time, int32_t pages,
                             const FileQueryHooks& hooks)
{
    // Pages asked for beyond the one handed on next, at the most.
    constexpr int32_t kAhead = 4 * kFilePageFetchers;
    // Guards fetched, next, handedOn and ended, which the fetchers and this thread share. Service
    // calls, parsing and onPage run outside it, so a slow one does not hold up the others.
    std::mutex lock;
    std::condition_variable changed;
    std::map<int32_t, std::vector<CRestoreBackupFileItem>> fetched;
    int32_t next = 1;     // the next page to ask for
    int32_t handedOn = 1; // the next page to hand on
    std::optional<FileQueryEnd> ended;
    const auto fetch = [&] {
        pthread_setname_np(pthread_self(), "Insert Files");
        const std::shared_ptr<ServiceApi> api = hooks.openService();
        for (;;) {
            int32_t page = 0;
            {
                std::unique_lock<std::mutex> guard(lock);
                // Bounds the pages held in memory. With four fetchers kAhead is 16, so while page
                // 1 is still to be handed on, pages 1 to 16 may be asked for and page 17 has to
                // wait.
                changed.wait(guard,
                             [&] { return ended || next >= pages || next < handedOn + kAhead; });
                if (ended || next >= pages)
                    return;
                // Taken and advanced under the lock, so no two fetchers ask for the same page.
                page = next++;
            }
            int32_t total = 0;
            Bytes blob;
            const FileQueryEnd end =
                api ? FetchPage(*api, machineGuid, time, page, hooks, total, blob)
                    : FileQueryEnd::Failed;
            std::vector<CRestoreBackupFileItem> files;
            if (end == FileQueryEnd::Done)
                files = FilesOf(blob);
            {
                std::lock_guard<std::mutex> guard(lock);
                // The first end recorded wins; later ones from other fetchers do not replace it.
                if (end != FileQueryEnd::Done)
                    ended = ended.value_or(end);
                else
                    fetched[page] = std::move(files);
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> fetchers;
    for (int i = 0; i < kFilePageFetchers; ++i)
        fetchers.emplace_back(fetch);
    FileQueryEnd result = FileQueryEnd::Done;
    for (;;) {
        std::vector<CRestoreBackupFileItem> files;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] {
                return handedOn >= pages || fetched.count(handedOn) != 0 || ended.has_value();
            });
            if (handedOn >= pages)
                break;
            // The map is looked at before ended, so pages already stored in sequence are still
            // handed on after another page has failed.
            const auto page = fetched.find(handedOn);
            if (page == fetched.end()) {
                result = *ended;
                break;
            }
            files = std::move(page->second);
            fetched.erase(page);
            ++handedOn;
        }
        // handedOn has moved on, which may open the window for fetchers waiting at the kAhead
        // limit.
        changed.notify_all();
        hooks.onPage(std::move(files));
    }
    {
        // Tells the fetchers to take no more pages. They must be joined before returning, because
        // they use this function's locals by reference, and destroying a joinable std::thread
        // would terminate the program.
        std::lock_guard<std::mutex> guard(lock);
        ended = ended.value_or(result);
    }
    changed.notify_all();
    for (std::thread& fetcher : fetchers)
        fetcher.join();
    return result;
}

} // namespace

FileQueryEnd QueryFileList(ServiceApi& api, const std::u16string& machineGuid, uint64_t pointTime,
                           uint32_t pointFiles, const FileQueryHooks& hooks)
{
    if (pointFiles == 0)
        return FileQueryEnd::Done;
    const auto time = static_cast<int64_t>(pointTime);
    for (int32_t page = 0;; ++page) {
        int32_t total = 0;
        Bytes blob;
        const FileQueryEnd end = FetchPage(api, machineGuid, time, page, hooks, total, blob);
        if (end != FileQueryEnd::Done)
            return end;
        // Rounds up: a total of 250 gives 349 / 100 = 3 pages, and 100 gives 1. The sum is made in
        // 64 bits because adding 99 to a total near INT32_MAX would overflow 32.
        const int64_t pages = (int64_t{total} + kFilePageSize - 1) / kFilePageSize;
        if (total <= 0)
            return FileQueryEnd::Done;
        // Page 0 is handed on before any fetcher starts, which keeps it ahead of the pages from
        // FetchSideBySide.
        hooks.onPage(FilesOf(blob));
        if (page + 1 >= pages)
            return FileQueryEnd::Done;
        // The first page told how many follow: they come side by side.
        if (page == 0 && hooks.openService)
            return FetchSideBySide(machineGuid, time, int32_t(std::min<int64_t>(pages, INT32_MAX)),
                                   hooks);
    }
}

} // namespace velmo::desktop
