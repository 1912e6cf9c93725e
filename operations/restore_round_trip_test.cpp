// Files packed and uploaded to the loopback backup server come back through the restore
// manager, the transfer manager and the download engine, byte-identical, through pause, resume
// and cancel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "operations/restore_links.h"
#include "operations/restore_manager.h"
#include "operations/restore_manager_test_support.h"
#include "operations/zip_package.h"
#include "server/download_engine.h"
#include "server/login_test_server.h"
#include "server/restore_paths.h"
#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "server/transfer_test_support.h"

namespace fs = std::filesystem;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

constexpr char kEmail[] = "ed@example.com";
constexpr char kGuid[] = "2E3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B";

struct BackedUpFile {
    std::string path;    // absolute source path
    std::string content; // as backed up
    std::u16string version;
    std::u16string signature;
    uint32_t packageSize = 0;
};

class RestoreRoundTripTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(signin_test::SharedCas().ok);
        auto account = signin_test::Account(kEmail, "pw");
        account.quota = uint64_t{1} << 30;
        m_server = std::make_unique<signin_test::LoopbackServer>(std::vector{account});
        ASSERT_TRUE(m_server->Started()) << m_server->Error();
        testserver::BackupStore& store = m_server->Server().Store();
        {
            std::lock_guard<std::mutex> lock(store.Mutex());
            store.AddMachine(kGuid, kEmail, "desk");
            const testserver::Session& session = store.NewSession(kEmail, kGuid);
            m_session = {static_cast<uint32_t>(session.id), ToUtf16(session.secret),
                         ToUtf16(kGuid)};
        }
        SetSessionRateSource([] { return 0xFFFFFFFFu; });
        fs::create_directories(Data());
        m_persist = std::make_unique<PersistManager>(Data(), m_root.Path() + "/registry");
        m_history = std::make_unique<CHistoryManager>(Data());

        TransferSettings settings;
        settings.serverName = signin_test::LoopbackHost(m_server->Server().HttpPort());
        settings.requestTimeOutMs = 10000;
        settings.connectTimeOutMs = 2000;
        settings.retryFirstPauseMs = 2;
        settings.retryMostPauseMs = 20;
        settings.releasePauseMs = 5;
        // Several files in flight, as in the service.
        settings.runningDownloads = 6;
        // Downloads run under the resume state's session, as in the service.
        settings.resumeSession = [this] {
            std::lock_guard<CECMutex> lock(m_persist->GetPersistLock());
            const CResumeValues& values = m_persist->Values();
            if (values.CurrentStatus == 2)
                return TransferSession{values.SessionID, values.SessionSecret, values.MachineGUID};
            return m_session;
        };
        settings.uploadLinks.storeBackupJobs = [](const CUploadJob&, int32_t, int32_t,
                                                  const std::u16string&) { return 1; };
        settings.makeDownloadWorker = [this] {
            return std::make_unique<CDownloadAdmin>(MakeRestoreDownloadLinks(*m_restore));
        };
        m_transfer = std::make_unique<COnlineTransferManager>(std::move(settings));
        m_transfer->StartUp();
        m_side = std::make_unique<TransferManagerRestoreSide>(*m_transfer);

        RestoreManagerLinks links;
        links.transfer = m_side.get();
        links.persist = m_persist.get();
        links.history = m_history.get();
        links.registryPath = m_root.Path() + "/registry";
        links.programFolder = m_root.Path() + "/";
        // Replaced files go to a trash inside the test's folder, not to the machine's.
        links.trashHomeOf = [this](uint32_t) { return m_root.Path(); };
        links.backedUpFolders = [this](const std::u16string&) {
            return std::vector<std::u16string>{ToUtf16(m_root.Path() + "/src")};
        };
        links.session = [this](RestoreSession& s) {
            s.sessionId = m_session.sessionId;
            s.sessionSecret = m_session.sessionSecret;
            s.userId = u"ed";
            return true;
        };
        m_restore = std::make_unique<CRestoreManager>(m_events, std::move(links));
        PersistOperationHooks hooks;
        hooks.restoreCurrentFileDoneSize = [this] { return m_restore->CurrentFileDoneSize(); };
        m_persist->SetOperationHooks(std::move(hooks));
        m_restore->StartUp();
    }

    void TearDown() override
    {
        if (m_restore)
            m_restore->ShutDown();
        m_transfer.reset();
        m_restore.reset();
        SetSessionRateSource(nullptr);
    }

    std::string Data() const { return m_root.Path() + "/data"; }
    std::string Source(const std::string& name) const { return m_root.Path() + "/src/" + name; }

    // Packs and uploads every file as the backup does.
    void BackUp(const std::vector<std::pair<std::string, std::string>>& files)
    {
        for (const auto& [name, content] : files) {
            BackedUpFile file;
            file.path = m_root.Write("src/" + name, content);
            file.content = content;
            MyZipProgress progress;
            const ZipPackageResult package =
                ZipFileWithPassword(Data() + "/", ToUtf16(fs::path(name).filename().string()),
                                    ToUtf16(file.path), u"zip-pw", progress);
            ASSERT_EQ(package.value, kZipSucceeded);
            file.signature = package.signature;
            file.packageSize = static_cast<uint32_t>(package.packageSize);

            CUploadJob job;
            job.m_strPackagePath = package.packagePath;
            job.m_strFilePath = ToUtf16(file.path);
            job.m_strSignature = package.signature;
            job.m_strZipPassword = u"zip-pw";
            job.m_strFolderID = u"1";
            job.m_strBackupSetGUID = ToUtf16(kGuid);
            job.m_strMachineGUID = ToUtf16(kGuid);
            job.m_ullLastModifyTime = 1767225000;
            job.m_ullBackupTime = 1767225600;
            job.SetFileSize(content.size());
            job.m_dwAssetSize = file.packageSize;
            job.m_strVersionValue = u"-1";
            auto done = std::make_shared<std::promise<std::u16string>>();
            job.m_pUploadCallBackFunc = [done](CUploadJob& j) {
                if (transfer_test::IsFinal(j.m_nStatus))
                    done->set_value(j.m_nStatus == DOWNLOAD_STATUS_COMPLETED ? j.m_strVersionValue
                                                                             : u"");
                return 1;
            };
            std::vector<CUploadJob> jobs{job};
            ASSERT_EQ(m_transfer->EnQueueMultiUploadJobs(jobs, 1), 1);
            auto future = done->get_future();
            ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            file.version = future.get();
            ASSERT_FALSE(file.version.empty());
            m_files.push_back(file);
        }
    }

    // The restore list as the control interface stores it.
    void WriteList(const std::string& destination)
    {
        using namespace framedbytes;
        Bytes bytes = Block({F32(static_cast<uint32_t>(m_files.size())),
                             F32(destination.empty() ? 1 : 0), FText(ToUtf16(destination))});
        for (const BackedUpFile& f : m_files) {
            Append(bytes, Block({FText(ToUtf16(f.path)), FText(u"2026-01-01 00:00:00"),
                                 FText(f.version), F32(static_cast<uint32_t>(f.content.size())),
                                 FText(f.signature), FText(u"zip-pw"), F32(f.packageSize)}));
        }
        WriteFile(m_persist->RestoreListPath(), bytes);
    }

    void ExpectAllRestoredUnder(const std::string& destination)
    {
        for (const BackedUpFile& f : m_files)
            EXPECT_EQ(ReadAll(destination + f.path), f.content) << f.path;
    }

    // Backs the tree up and starts its restore into the folder with every block delayed.
    void StartSlowRestore(const std::string& destination)
    {
        // A file of many blocks: the restore outlasts a pause or stop that a loaded machine
        // is slow to send.
        std::vector<std::pair<std::string, std::string>> tree = Tree();
        for (auto& [path, content] : tree)
            if (path == "docs/big.bin")
                content = RandomBytes(2000000, 1);
        BackUp(tree);
        fs::create_directories(destination);
        WriteList(destination);
        m_server->Server().Faults().SetBlockDelayMs(40);
        ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    }

    // Packages and half-placed files left below the folder.
    static std::vector<std::string> PartialFiles(const std::string& folder)
    {
        std::vector<std::string> found = RestoreLeftovers(folder);
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 5 && name.substr(name.size() - 5) == ".part")
                found.push_back(entry.path().string());
        }
        return found;
    }

    std::vector<std::pair<std::string, std::string>> Tree()
    {
        return {{"a.txt", "alpha\n"},
                {"docs/big.bin", RandomBytes(200000, 1)},
                {"docs/empty.txt", ""},
                {"docs/deep/c.bin", RandomBytes(90000, 2)},
                {"other/a.txt", "another alpha\n"},
                {"other/d.bin", RandomBytes(130000, 3)}};
    }

    TempFolder m_root;
    RestoreEvents m_events;
    std::unique_ptr<signin_test::LoopbackServer> m_server;
    TransferSession m_session;
    std::unique_ptr<PersistManager> m_persist;
    std::unique_ptr<CHistoryManager> m_history;
    std::unique_ptr<COnlineTransferManager> m_transfer;
    std::unique_ptr<TransferManagerRestoreSide> m_side;
    std::unique_ptr<CRestoreManager> m_restore;
    std::vector<BackedUpFile> m_files;
};

TEST_F(RestoreRoundTripTest, TreeComesBackIntoAFolderAndToItsSource)
{
    BackUp(Tree());
    const std::string destination = m_root.Path() + "/restored";
    fs::create_directories(destination);
    WriteList(destination);
    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    EXPECT_EQ(m_events.States(), (std::vector<int32_t>{1, 2, 3, 5, 0}));
    ExpectAllRestoredUnder(destination);
    EXPECT_TRUE(RestoreLeftovers(destination).empty());
    std::vector<CSummaryFileData> rows;
    m_history->ReadSummaryData(rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].m_dwStatus, 3u);
    std::vector<CHistoryFileData> details;
    m_history->ReadDetailData(rows[0].m_strTimeKey, 0, 0, details);
    EXPECT_EQ(details.size(), m_files.size());

    // Edited and deleted sources get their backed-up contents back.
    m_root.Write("src/a.txt", "edited");
    fs::remove(Source("docs/big.bin"));
    WriteList("");
    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_events.States().size() == 10; }));
    EXPECT_EQ(m_events.Last(), RESTORE_STANDING_BY);
    ExpectAllRestoredUnder("");
    EXPECT_TRUE(RestoreLeftovers(m_root.Path() + "/src").empty());
}

// Linux's limits, not Windows': names of 255 bytes (ASCII, two- and three-byte UTF-8) and a
// file 40 folders deep come back, into a folder and to their places; a path past PATH_MAX gets
// the path question and fails with 10.
TEST_F(RestoreRoundTripTest, LongNamesAndDeepFoldersComeBack)
{
    std::string twoByte;
    for (int i = 0; i < 127; ++i)
        twoByte += "\xc3\xa9"; // U+00E9
    std::string threeByte;
    for (int i = 0; i < 85; ++i)
        threeByte += "\xe6\x97\xa5"; // U+65E5
    std::string deep = "deep";
    for (int level = 0; level < 40; ++level) {
        char name[32];
        std::snprintf(name, sizeof name, "/level%02d-", level);
        // Three-byte characters: over 1,000 bytes on disk, within the list's 2048-byte record
        // as UTF-16.
        deep += name + threeByte.substr(0, 18);
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"odd names/" + std::string(255, 'z'), "ascii\n"},
        {"odd names/" + twoByte + "a", "two-byte\n"},
        {"odd names/" + threeByte, "three-byte\n"},
        {deep + "/at_depth_40.txt", RandomBytes(50000, 9)},
    };
    ASSERT_EQ(files[1].first.size() - 10, 255u);
    ASSERT_EQ(files[2].first.size() - 10, 255u);
    BackUp(files);
    ASSERT_GT(m_files.back().path.size(), 1000u);

    // Into a chosen folder.
    const std::string destination = m_root.Path() + "/restored";
    fs::create_directories(destination);
    WriteList(destination);
    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    EXPECT_EQ(m_restore->GetStatisticsSnapshot().m_dwCompletedCount, m_files.size());
    ExpectAllRestoredUnder(destination);

    // A file whose place in the chosen folder is past PATH_MAX: three-byte names keep folder and
    // path within the list's 2048-byte records as UTF-16, and over 4095 bytes on disk.
    const std::string wide = "/" + threeByte.substr(0, 240);
    std::string deepDestination = m_root.Path() + "/restored-deep";
    for (int i = 0; i < 11; ++i)
        deepDestination += wide;
    fs::create_directories(deepDestination);
    BackedUpFile gone;
    gone.path = "/gone" + wide + wide + wide + wide + wide + wide + "/f.txt";
    gone.version = u"v1";
    gone.signature = u"0cc175b9c0f1b6a831c399e269772661";
    gone.packageSize = 100;
    ASSERT_GT(deepDestination.size() + gone.path.size(), 4095u);
    const std::vector<BackedUpFile> all = m_files;
    m_files = {gone};
    WriteList(deepDestination);
    m_files = all;
    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_restore->TakePathTooLong(); }));
    m_restore->AnswerPathQuestion(1); // Skip
    ASSERT_TRUE(WaitUntil([&] {
        return m_events.States().size() >= 10 && m_events.Last() == RESTORE_STANDING_BY;
    }));
    EXPECT_EQ(m_restore->GetStatisticsSnapshot().m_dwFailedCount, 1u);
    // Its detail row says why (the two runs may share a summary row within one second).
    std::vector<CSummaryFileData> rows;
    m_history->ReadSummaryData(rows);
    size_t tooLong = 0;
    for (const CSummaryFileData& row : rows) {
        std::vector<CHistoryFileData> details;
        m_history->ReadDetailData(row.m_strTimeKey, 0, 0, details);
        for (const CHistoryFileData& detail : details)
            tooLong += detail.m_dwResultCode == kRestoreDetailPathTooLong ? 1 : 0;
    }
    EXPECT_EQ(tooLong, 1u);

    // And back to their places after the tree was deleted.
    fs::remove_all(m_root.Path() + "/src");
    WriteList("");
    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] {
        return m_events.States().size() >= 15 && m_events.Last() == RESTORE_STANDING_BY;
    }));
    EXPECT_EQ(m_restore->GetStatisticsSnapshot().m_dwCompletedCount, m_files.size());
    ExpectAllRestoredUnder("");
    EXPECT_TRUE(RestoreLeftovers(m_root.Path() + "/src").empty());
}

TEST_F(RestoreRoundTripTest, PauseAndResumeUnderABlockDelay)
{
    const std::string destination = m_root.Path() + "/restored";
    ASSERT_NO_FATAL_FAILURE(StartSlowRestore(destination));
    ASSERT_TRUE(
        WaitUntil([&] { return m_restore->GetStatisticsSnapshot().m_dwCompletedCount >= 1; }));
    // The blocks still to come now take long enough that the pause lands before the last file
    // is placed, however slowly this machine reaches it.
    m_server->Server().Faults().SetBlockDelayMs(1000);
    ASSERT_TRUE(m_restore->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_PAUSED; }));
    EXPECT_TRUE(fs::exists(Data() + "/restore_persist.dat"));
    const uint32_t placed = m_restore->GetStatisticsSnapshot().m_dwCompletedCount;
    EXPECT_LT(placed, m_files.size());

    // Placed files are not fetched again: a changed copy stays as it is.
    std::vector<std::string> done;
    for (const BackedUpFile& f : m_files)
        if (fs::exists(destination + f.path))
            done.push_back(destination + f.path);
    ASSERT_EQ(done.size(), placed);
    std::ofstream(done[0], std::ios::binary | std::ios::trunc) << "marker";

    m_server->Server().Faults().SetBlockDelayMs(0);
    ASSERT_TRUE(m_restore->PostCommand(kRestoreCommandResume));
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    EXPECT_EQ(ReadAll(done[0]), "marker");
    std::ofstream(done[0], std::ios::binary | std::ios::trunc)
        << ReadAll(done[0].substr(destination.size()));
    ExpectAllRestoredUnder(destination);
    EXPECT_TRUE(RestoreLeftovers(destination).empty());
    EXPECT_EQ(m_restore->GetStatisticsSnapshot().m_dwCompletedCount, m_files.size());
    EXPECT_FALSE(fs::exists(Data() + "/restore_persist.dat"));
}

// An interrupted batch's records name blocks of packages that are no longer there: one was
// taken away (its file was unpacked, and the stop dropped that before it was placed), one is
// short. The resume fetches both files whole, and they come back byte-exact.
TEST_F(RestoreRoundTripTest, ARecordWhosePackageIsGoneOrShortIsFetchedWhole)
{
    BackUp({{"gone.bin", RandomBytes(400000, 11)}, {"short.bin", RandomBytes(300000, 12)}});
    const std::string destination = m_root.Path() + "/restored";
    fs::create_directories(destination);
    WriteList(destination);

    CRestorePersistHeader header;
    header.CurrentStatus = 2;
    header.TimeStamp = u"2026-12-14 10:00:00";
    header.MachineGUID = ToUtf16(kGuid);
    header.MachineName = u"desk";
    header.SessionID = m_session.sessionId;
    header.SessionSecret = m_session.sessionSecret;
    ASSERT_EQ(m_persist->CreateRestorePersistFile(), 1);
    ASSERT_EQ(m_persist->WriteRestorePersistHeader(header), 1);
    for (const BackedUpFile& f : m_files) {
        ASSERT_GT(f.packageSize, 6 * kTransferBlockSize);
        CDownloadJob item;
        item.m_strSourcePath = ToUtf16(f.path);
        item.m_strRequestVersionValue = f.version;
        item.m_dwFileSize = f.packageSize;
        item.m_dwFileSizeAsSent = static_cast<uint32_t>(f.content.size());
        item.m_strSignature = f.signature;
        item.m_strZipPassword = u"zip-pw";
        item.m_nStoredBlockIndex = 5;
        ASSERT_EQ(m_persist->WriteRestorePersistItem(item), 1);
    }
    const RestorePaths shortOne =
        Util_RestorePathsOf(ToUtf16(Source("short.bin")), ToUtf16(destination), false);
    fs::create_directories(ToUtf8(shortOne.folder));
    std::ofstream(ToUtf8(shortOne.temp), std::ios::binary) << RandomBytes(kTransferBlockSize, 13);

    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    ExpectAllRestoredUnder(destination);
    const RESTOREOPSTATISTICS statistics = m_restore->GetStatisticsSnapshot();
    EXPECT_EQ(statistics.m_dwCompletedCount, m_files.size());
    EXPECT_EQ(statistics.m_dwFailedCount, 0u);
    EXPECT_TRUE(PartialFiles(destination).empty());
}

// A folder on the way swapped for a link while the batch runs: nothing is made, written or
// placed through it; the files below it fail.
TEST_F(RestoreRoundTripTest, AFolderSwappedForALinkMidBatchIsNotFollowed)
{
    const std::string destination = m_root.Path() + "/restored";
    ASSERT_NO_FATAL_FAILURE(StartSlowRestore(destination));
    const std::string docs = destination + m_root.Path() + "/src/docs";
    const std::string outside = m_root.Path() + "/outside";
    fs::create_directories(outside);
    fs::rename(docs, m_root.Path() + "/moved-docs");
    fs::create_directory_symlink(outside, docs);
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_GE(m_restore->GetStatisticsSnapshot().m_dwFailedCount, 1u); // below docs
    EXPECT_EQ(ReadAll(destination + Source("a.txt")), "alpha\n");
    EXPECT_EQ(ReadAll(destination + Source("other/a.txt")), "another alpha\n");
}

// The chosen folder itself swapped while the batch runs for a link of another user's to a
// folder of root's: nothing is made, written or placed there; the files still to come fail.
TEST_F(RestoreRoundTripTest, AChosenFolderSwappedForAnotherUsersLinkIsNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner takes root";
    const std::string destination = m_root.Path() + "/home/restored";
    ASSERT_NO_FATAL_FAILURE(StartSlowRestore(destination));
    const std::string rootsOwn = m_root.Path() + "/root-only";
    fs::create_directories(rootsOwn);
    fs::permissions(rootsOwn, fs::perms::owner_all);
    fs::rename(destination, m_root.Path() + "/home/restored.old");
    ASSERT_EQ(symlink(rootsOwn.c_str(), destination.c_str()), 0);
    ASSERT_EQ(lchown(destination.c_str(), 4402, 4402), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    EXPECT_TRUE(fs::is_empty(rootsOwn));
    EXPECT_GE(m_restore->GetStatisticsSnapshot().m_dwFailedCount, 1u);
}

TEST_F(RestoreRoundTripTest, CancelLeavesNoTemporaryFile)
{
    const std::string destination = m_root.Path() + "/restored";
    ASSERT_NO_FATAL_FAILURE(StartSlowRestore(destination));
    ASSERT_TRUE(WaitUntil([&] { return !RestoreLeftovers(destination).empty(); }));
    ASSERT_TRUE(m_restore->PostCommand(kRestoreCommandCancel));
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    const std::vector<int32_t> states = m_events.States();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(states.end() - 3, states.end()),
              (std::vector<int32_t>{6, 7, 0}));
    EXPECT_TRUE(PartialFiles(destination).empty());
    // What was placed before the cancel is whole.
    for (const BackedUpFile& f : m_files) {
        if (fs::exists(destination + f.path)) {
            EXPECT_EQ(ReadAll(destination + f.path), f.content) << f.path;
        }
    }
    EXPECT_FALSE(fs::exists(Data() + "/restore_persist.dat"));
}

// Many files download and are placed side by side: each comes back once, with its bytes, and
// replaces its edited source once (the old copy in the trash, once).
TEST_F(RestoreRoundTripTest, ManyFilesAtOnceAreEachPlacedOnce)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 24; ++i)
        files.emplace_back("many/f" + std::to_string(i % 4) + "/file" + std::to_string(i),
                           RandomBytes(1000 + 30000 * (i % 4), 100 + i));
    BackUp(files);
    for (const BackedUpFile& f : m_files)
        std::ofstream(f.path, std::ios::binary | std::ios::trunc) << "edited";
    WriteList("");
    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    EXPECT_EQ(m_events.States(), (std::vector<int32_t>{1, 2, 3, 5, 0}));
    ExpectAllRestoredUnder("");
    EXPECT_TRUE(PartialFiles(m_root.Path() + "/src").empty());
    const RESTOREOPSTATISTICS statistics = m_restore->GetStatisticsSnapshot();
    EXPECT_EQ(statistics.m_dwCompletedCount, m_files.size());
    EXPECT_EQ(statistics.m_dwFailedCount, 0u);
    std::vector<CSummaryFileData> rows;
    m_history->ReadSummaryData(rows);
    ASSERT_EQ(rows.size(), 1u);
    std::vector<CHistoryFileData> details;
    m_history->ReadDetailData(rows[0].m_strTimeKey, 0, 0, details);
    EXPECT_EQ(details.size(), m_files.size());
    size_t trashed = 0;
    for (const auto& entry : fs::directory_iterator(m_root.Path() + "/.local/share/Trash/files")) {
        EXPECT_EQ(ReadAll(entry.path().string()), "edited");
        ++trashed;
    }
    EXPECT_EQ(trashed, m_files.size());
}

// Bytes held by this process's new files without a name in folder (their links read
// "<folder>/#<inode> (deleted)"), the largest.
uint64_t UnnamedBytesIn(const std::string& folder)
{
    uint64_t most = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (error || target.rfind(folder + "/#", 0) != 0)
            continue;
        struct stat info {
        };
        if (::stat(entry.path().c_str(), &info) == 0)
            most = std::max<uint64_t>(most, static_cast<uint64_t>(info.st_size));
    }
    return most;
}

// A large file is deciphered and written while it downloads: with its last block held at the
// server, nearly all of it is already in its new file, which has no name yet. Then it is placed
// whole, over the file at its place, which goes to the trash.
TEST_F(RestoreRoundTripTest, ALargeFileIsUnpackedAsItsBlocksCome)
{
    const std::string content = RandomBytes(3 << 20, 21);
    BackUp({{"large.bin", content}});
    const uint32_t blocks = (m_files[0].packageSize + kTransferBlockSize - 1) / kTransferBlockSize;
    std::ofstream(m_files[0].path, std::ios::binary | std::ios::trunc) << "edited";
    WriteList("");
    m_server->Server().Faults().HoldDownloadBlocksFrom(static_cast<int>(blocks - 1));
    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    const uint64_t most = uint64_t{blocks - 1} * kTransferBlockSize - 4096;
    EXPECT_TRUE(WaitUntil([&] { return UnnamedBytesIn(m_root.Path() + "/src") >= most; }))
        << UnnamedBytesIn(m_root.Path() + "/src") << " of " << content.size() << " bytes";
    EXPECT_EQ(ReadAll(m_files[0].path), "edited");
    m_server->Server().Faults().HoldDownloadBlocksFrom(-1);
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    ExpectAllRestoredUnder("");
    EXPECT_EQ(m_restore->GetStatisticsSnapshot().m_dwCompletedCount, 1u);
    EXPECT_TRUE(PartialFiles(m_root.Path() + "/src").empty());
    EXPECT_EQ(UnnamedBytesIn(m_root.Path() + "/src"), 0u);
}

// A large package damaged on the server, in its middle or its last block, fails its file
// cleanly: the file at its place stays as it was, and nothing is left beside it or in the
// trash.
TEST_F(RestoreRoundTripTest, ADamagedLargePackageFailsAndLeavesTheFileAtItsPlace)
{
    BackUp({{"middle.bin", RandomBytes(2 << 20, 22)},
            {"tail.txt", std::string(3 << 20, 'x') + RandomBytes(1 << 20, 23)}});
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        for (const testserver::FileVersion& version : store.FindMachine(kGuid)->files) {
            const fs::path package = store.Folder() / "packages" / version.package;
            const uint64_t size = fs::file_size(package);
            // In the middle of the data, or among its last bytes, before the directory.
            const uint64_t at =
                version.path.find("middle") != std::string::npos ? size / 2 : size - 300;
            std::fstream bytes(package, std::ios::binary | std::ios::in | std::ios::out);
            bytes.seekg(static_cast<std::streamoff>(at));
            const char old = static_cast<char>(bytes.get());
            bytes.seekp(static_cast<std::streamoff>(at));
            bytes.put(static_cast<char>(old ^ 0x10));
        }
    }
    for (const BackedUpFile& f : m_files)
        std::ofstream(f.path, std::ios::binary | std::ios::trunc) << "mine";
    WriteList("");
    ASSERT_EQ(m_restore->StartRestoreJobsForLotOfFiles(ToUtf16(kGuid), u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_events.Last() == RESTORE_STANDING_BY; }));
    const RESTOREOPSTATISTICS statistics = m_restore->GetStatisticsSnapshot();
    EXPECT_EQ(statistics.m_dwCompletedCount, 0u);
    EXPECT_EQ(statistics.m_dwFailedCount, m_files.size());
    for (const BackedUpFile& f : m_files)
        EXPECT_EQ(ReadAll(f.path), "mine") << f.path;
    EXPECT_TRUE(PartialFiles(m_root.Path() + "/src").empty());
    EXPECT_FALSE(fs::exists(m_root.Path() + "/.local/share/Trash/files") &&
                 !fs::is_empty(m_root.Path() + "/.local/share/Trash/files"));
}

// The service stops while files download and are placed: it ends within its bounds, and no
// target holds part of a file.
TEST_F(RestoreRoundTripTest, AStopDuringOverlappedDownloadsLeavesNoPartialFile)
{
    const std::string destination = m_root.Path() + "/restored";
    ASSERT_NO_FATAL_FAILURE(StartSlowRestore(destination));
    ASSERT_TRUE(
        WaitUntil([&] { return m_restore->GetStatisticsSnapshot().m_dwCompletedCount >= 1; }));
    m_restore->ShutDown();
    m_transfer->ShutDown();
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.size() > 5 && name.substr(name.size() - 5) == ".part") << name;
    }
    size_t placed = 0;
    for (const BackedUpFile& f : m_files) {
        if (!fs::exists(destination + f.path))
            continue;
        EXPECT_EQ(ReadAll(destination + f.path), f.content) << f.path;
        ++placed;
    }
    EXPECT_GE(placed, 1u);
}

} // namespace
