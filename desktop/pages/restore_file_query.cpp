#include "desktop/pages/restore_file_query.h"

namespace velmo::desktop
{

namespace
{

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

} // namespace

FileQueryEnd QueryFileList(ServiceApi& api, const std::u16string& machineGuid, uint64_t pointTime,
                           uint32_t pointFiles, const FileQueryHooks& hooks)
{
    if (pointFiles == 0)
        return FileQueryEnd::Done;
    const auto time = static_cast<int64_t>(pointTime);
    const auto failed = [&](const ServiceResult& result) {
        if (hooks.reportIfLost)
            hooks.reportIfLost(result);
        return !result.Ok() && result.status != ServiceStatus::NotReady;
    };
    for (int32_t page = 0;; ++page) {
        if (!hooks.keepGoing())
            return FileQueryEnd::Stopped;
        if (failed(api.RequestFilesListForOneTimestamp(machineGuid, time, page, kFilePageSize)))
            return FileQueryEnd::Failed;
        int32_t total = 0;
        Bytes blob;
        ServiceResult result =
            api.GetFilesListForOneTimestamp(machineGuid, time, page, kFilePageSize, total, blob);
        while (result.status == ServiceStatus::NotReady) {
            if (!hooks.keepGoing())
                return FileQueryEnd::Stopped;
            hooks.sleep(1000);
            result = api.GetFilesListForOneTimestamp(machineGuid, time, page, kFilePageSize, total,
                                                     blob);
        }
        if (result.status == ServiceStatus::Failed)
            return FileQueryEnd::Unlisted;
        if (failed(result))
            return FileQueryEnd::Failed;
        const int64_t pages = (int64_t{total} + kFilePageSize - 1) / kFilePageSize;
        if (total <= 0)
            return FileQueryEnd::Done;
        hooks.onPage(FilesOf(blob));
        if (page + 1 >= pages)
            return FileQueryEnd::Done;
    }
}

} // namespace velmo::desktop
