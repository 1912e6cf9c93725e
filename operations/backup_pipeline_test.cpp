// A small tree scanned, hashed and packed end to end; the packages checked with outside tools.

#include <gtest/gtest.h>

#include <map>

#include "operations/backup_package_manager.h"
#include "operations/front_half_fakes.h"
#include "operations/operations_test_support.h"
#include "operations/scanning_manager.h"
#include "platform/utf16.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

// Drives a real scanning manager and a real packaging manager against a fake run. The scan passes
// each item to packaging through toPackaging, packaging emits upload jobs through
// enqueueBackupJob, and the test waits for one job per file before checking signature, password
// and unpacked bytes.
TEST(BackupPipeline, ASmallTreeEndsAsPackagesThatOutsideToolsOpenAndVerify)
{
    TempFolder tree;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "docs/" + std::to_string(i) + (i % 3 == 0 ? " é.txt" : ".bin");
        // Sizes grow with i: 0 gives an empty file, 1 gives 3001 bytes of 'b', 29 gives 87029
        // bytes of 'd'.
        std::string content(static_cast<size_t>(i) * 3001, static_cast<char>('a' + i % 26));
        // Keyed by the path Write returns, so a job's source path can be looked up directly below.
        contents[tree.Write(name, content)] = content;
    }
    contents[tree.Write("docs/sub/inner.txt", "inside")] = "inside";

    FakeBackupRun run;
    RecordingEvents events;
    NoServer network;
    PlentyOfDisk disk;
    std::mutex lock;
    std::condition_variable wake;
    std::vector<CUploadJob> jobs;
    // The two managers refer to each other, so packaging is built first and reads the scan through
    // this pointer, which must be set before scanState is called.
    CScanningManager* scanRef = nullptr;
    PackageLinks packageLinks;
    packageLinks.dataFolder = tree.Path() + "/data";
    packageLinks.scanState = [&] { return scanRef->GetScanState(); };
    packageLinks.enqueueBackupJob = [&](CUploadJob& job, uint32_t) {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back(job);
        wake.notify_all();
        return 1;
    };
    CBackupPackageManager packaging(run, events, disk, packageLinks);

    ScanLinks scanLinks;
    scanLinks.sessionZipPassword = [] { return std::u16string(u"zip-secret-1"); };
    scanLinks.backupFolderList = [&](std::vector<CBackupFolderInfo>& out) {
        CBackupFolderInfo folder;
        folder.m_strGUID = u"F-1";
        folder.m_strFolderPath = ToUtf16(tree.Path() + "/docs");
        folder.m_dwCheckFlag = 2;
        folder.InsertSubfolder(ToUtf16(tree.Path() + "/docs/sub"), 1);
        out = {folder};
        return out.size();
    };
    scanLinks.toPackaging = [&](std::unique_ptr<CBackupFileInfoItem> item) {
        packaging.SetBackupFilePointToPackagingList(std::move(item));
    };
    CScanningManager scan(run, network, events, scanLinks);
    scanRef = &scan;
    ASSERT_EQ(scan.StartUp(4), 1);
    ASSERT_TRUE(packaging.InitializePackageManager(4));
    packaging.SetResumeEvent();
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone());
    {
        std::unique_lock<std::mutex> guard(lock);
        // Expects 31 jobs, 30 from the loop plus inner.txt; the predicate also covers jobs queued
        // before the wait began.
        ASSERT_TRUE(wake.wait_for(guard, std::chrono::seconds(20),
                                  [&] { return jobs.size() == contents.size(); }));
    }
    for (const CUploadJob& job : jobs) {
        const std::string source = ToUtf8(job.m_strFilePath);
        SCOPED_TRACE(source);
        // Stops on an unknown path, since contents[source] below would otherwise insert an empty
        // entry and compare against that.
        ASSERT_EQ(contents.count(source), 1u);
        EXPECT_EQ(ToUtf8(job.m_strSignature), Md5sum(source));
        EXPECT_EQ(job.m_strZipPassword, u"zip-secret-1");
        // With -p, unzip writes just the file data to stdout, so the output can be compared whole.
        EXPECT_EQ(CommandOutput("unzip -p -P zip-secret-1 '" + ToUtf8(job.m_strPackagePath) + "'"),
                  contents[source]);
    }
    EXPECT_TRUE(run.Reports().empty());
    // The scan feeds packaging, so it is shut down first.
    scan.ShutDown();
    packaging.ShutDown();
}

} // namespace
