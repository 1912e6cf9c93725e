#pragma once

#include <algorithm>
#include <mutex>

#include <QtCore/QString>

#include "catalogue/key_lists.h"
#include "desktop/shell/fake_service.h"

// For the restore tests: a service that serves `files` files for every restore point, in
// pages of the asked size, and keeps the first bytes of every restore list it is handed.
namespace velmo::desktop
{

class RestoreFilesService : public FakeService
{
  public:
    ServiceResult GetFilesListForOneTimestamp(const std::u16string& guid, int64_t time,
                                              int32_t page, int32_t pageSize, int32_t& total,
                                              Bytes& blob) override
    {
        const ServiceResult result =
            FakeService::GetFilesListForOneTimestamp(guid, time, page, pageSize, total, blob);
        if (!result.Ok())
            return result;
        total = files;
        CRestoreBackupData point;
        point.m_ullTimeStamp = uint64_t(time);
        for (int i = page * pageSize; i < std::min(files, (page + 1) * pageSize); ++i) {
            auto item = std::make_unique<CRestoreBackupFileItem>();
            item->m_strFullPath = i < int(paths.size()) ? paths[size_t(i)] : PathOf(i);
            item->m_ullFileSize = fileSize;
            item->m_strLastModifyTime =
                i < int(modified.size()) ? modified[size_t(i)] : u"2026-01-02 03:04:05";
            item->m_strVersionValue = u"1";
            point.AddFile(std::move(item));
        }
        CPointerList points;
        points.AddTail(&point);
        CPropertyBag list;
        Util_BuildTimestampFileList(points, list);
        list.Serialize();
        blob.assign(list.GetBlob(), list.GetBlob() + list.GetTotalSize());
        return result;
    }

    ServiceResult StartRestoreJobsForLotOfFiles(const std::u16string& guid,
                                                const std::u16string& name, int fd,
                                                int32_t& refused) override
    {
        Bytes bytes;
        uint8_t buffer[4096];
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, off_t(bytes.size()))) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
        {
            std::lock_guard lock(m_listsLock);
            m_lists.push_back(bytes);
        }
        const ServiceResult result =
            FakeService::StartRestoreJobsForLotOfFiles(guid, name, fd, refused);
        if (result.Ok())
            refused = refuseAnswer;
        return result;
    }

    std::vector<Bytes> Lists()
    {
        std::lock_guard lock(m_listsLock);
        return m_lists;
    }

    // File i's path: the first one Windows-shaped, as from another computer.
    static std::u16string PathOf(int i)
    {
        return i == 0 ? u"C:\\report.doc" : u"/f" + QString::number(i).toStdU16String();
    }

    int files = 250;
    std::vector<std::u16string> paths; // the first files' paths, in place of PathOf
    std::vector<std::u16string> modified; // the first files' modify times, as the service sends
    uint64_t fileSize = 1536;
    int32_t refuseAnswer = 0;

  private:
    std::mutex m_listsLock;
    std::vector<Bytes> m_lists;
};

} // namespace velmo::desktop
