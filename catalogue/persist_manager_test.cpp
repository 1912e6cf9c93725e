#include "catalogue/persist_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "catalogue/resume_files_test_bytes.h"
#include "catalogue/write_steps_test_support.h"
#include "platform/registry_store.h"

namespace
{

using namespace framedbytes;
namespace fs = std::filesystem;
using velmo::platform::RegistryStore;

Bytes BlockOf(const Bytes& file, size_t k)
{
    if (file.size() < (k + 1) * 2048)
        return {};
    return Bytes(file.begin() + long(k * 2048), file.begin() + long((k + 1) * 2048));
}

class PersistTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        folder_ = ::testing::TempDir() + "persist_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        registry_ = folder_ + "/registry";
        persist_ = std::make_unique<PersistManager>(folder_ + "/data", registry_);
        PersistOperationHooks hooks;
        hooks.backupCurrentZipSize = [this] { return backupZip_; };
        hooks.restoreCurrentFileDoneSize = [this] { return restoreDone_; };
        hooks.resumeDataDamaged = [this] { ++damaged_; };
        persist_->SetOperationHooks(std::move(hooks));
    }
    void TearDown() override { fs::remove_all(folder_); }

    uint32_t Dword(const char* key, const char* name) const
    {
        auto read = RegistryStore(registry_).Read(key, name);
        return read.value ? read.value->number : 0xDEADBEEF;
    }
    std::string Text(const char* key, const char* name) const
    {
        auto read = RegistryStore(registry_).Read(key, name);
        return read.value ? read.value->text : "<missing>";
    }
    std::string Data(const char* name) const { return folder_ + "/data/" + name; }

    // The service starts again over the same places.
    void Restarted()
    {
        persist_ = std::make_unique<PersistManager>(folder_ + "/data", registry_);
        PersistOperationHooks hooks;
        hooks.resumeDataDamaged = [this] { ++damaged_; };
        persist_->SetOperationHooks(std::move(hooks));
    }
    ino_t RegistryInode() const
    {
        struct stat st {
        };
        return ::stat(registry_.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // A backup item of a new file (version "-1") or of a changed one.
    int WriteItem(const std::u16string& path, int32_t index, bool changed = false)
    {
        return persist_->WriteBackupPersistItem(path, u"md5", 1000, 9, index, u"/pkg" + path, u"pw",
                                                changed ? u"v7" : u"-1", u"up", 400,
                                                index == -1 ? 1 : 0);
    }

    CBackupPersistHeader StartedHeader() const
    {
        CBackupPersistHeader h;
        h.CurrentStatus = 1;
        h.SessionID = 42;
        h.SessionSecret = u"s3cret";
        h.MachineGUID = u"{G}";
        h.MachineName = u"box";
        h.TimeStamp = u"T1";
        h.BackupSteps = 2;
        return h;
    }

    std::string folder_;
    std::string registry_;
    uint64_t backupZip_ = 0;
    uint64_t restoreDone_ = 0;
    int damaged_ = 0;
    std::unique_ptr<PersistManager> persist_;
};

TEST_F(PersistTest, BackupHeaderAndItemBlocksFollowTheFieldLayout)
{
    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
    backupZip_ = 77;
    ASSERT_EQ(persist_->WriteBackupPersistItem(u"/home/a.txt", u"abc", 0x1234, 5, -1, u"/p.zip",
                                               u"pw", u"-1", u"up", 0, 1),
              1);
    persist_->WriteBackupRegister(); // the batch goes to disk, block 0 with its counts

    const Bytes file = ReadFile(Data("backup_persist.dat"));
    ASSERT_EQ(file.size(), 2 * 2048u);
    EXPECT_EQ(BlockOf(file, 0), Block({F32(0), F32(0), F32(42), FText(u"s3cret"), FText(u"{G}"),
                                       FText(u"box"), FText(u"T1"), F32(2), F32(0), F32(0), F64(0),
                                       F32(1), F64(0x1234), F32(0), F64(0), F64(0), F64(77)}));
    EXPECT_EQ(BlockOf(file, 1),
              Block({FText(u"/home/a.txt"), FText(u"abc"), F64(0x1234), F32(5), F32(0xFFFFFFFF),
                     FText(u"/p.zip"), FText(u"pw"), FText(u"-1"), FText(u"up")}));
    struct stat st {
    };
    ASSERT_EQ(::stat(registry_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Data("backup_persist.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PersistTest, ChangedAndNewFilesKeepTheirBlocksAcrossAResume)
{
    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
    // New, changed, new: the changed file's item is not counted as a record.
    ASSERT_EQ(WriteItem(u"/a", -1), 1);
    ASSERT_EQ(WriteItem(u"/b", -1, true), 1);
    ASSERT_EQ(WriteItem(u"/c", -1), 1);
    ASSERT_EQ(WriteItem(u"/a", -2), 1);
    ASSERT_EQ(WriteItem(u"/c", 3), 1);
    ASSERT_EQ(fs::file_size(Data("backup_persist.dat")), 4 * 2048u);

    // The service pauses the run (the resume state goes to disk) and starts again.
    persist_->WriteBackupRegister();
    Restarted();
    CBackupPersistHeader header;
    ASSERT_EQ(persist_->GetBackupPersistFile(header), 1);
    EXPECT_EQ(header.BackupRecordCount, 2u);
    EXPECT_EQ(header.BackupRecordSize, 2000u);
    EXPECT_EQ(header.BackupSuccessCount, 1u);
    EXPECT_EQ(header.BackupSuccessZipSize, 400u);
    EXPECT_EQ(damaged_, 0);

    struct Expect {
        std::u16string path;
        int result;
        int32_t index;
    };
    for (const Expect& e :
         {Expect{u"/a", 2, 0}, Expect{u"/b", 1, -1}, Expect{u"/c", 1, 3}, Expect{u"/d", 0, 0}}) {
        CBackupFileInfoItem item;
        item.m_strFullPath = e.path;
        EXPECT_EQ(persist_->FindBackupPersistItem(item), e.result);
        if (e.result == 1) {
            EXPECT_EQ(item.m_nPersistIndex, e.index);
            EXPECT_EQ(item.m_strSignature, u"md5"); // the kept package's
            EXPECT_EQ(item.m_strPackagePath, u"/pkg" + e.path);
            EXPECT_EQ(item.m_dwUploadTag, 9u);
        }
    }

    // The changed file's item is rewritten in place, and a new file goes after every item.
    ASSERT_EQ(WriteItem(u"/b", 5, true), 1);
    ASSERT_EQ(WriteItem(u"/d", -1), 1);
    const Bytes file = ReadFile(Data("backup_persist.dat"));
    ASSERT_EQ(file.size(), 5 * 2048u);
    EXPECT_EQ(BlockOf(file, 2),
              Block({FText(u"/b"), FText(u"md5"), F64(1000), F32(9), F32(5), FText(u"/pkg/b"),
                     FText(u"pw"), FText(u"v7"), FText(u"up")}));
    EXPECT_EQ(BlockOf(file, 4),
              Block({FText(u"/d"), FText(u"md5"), F64(1000), F32(9), F32(0xFFFFFFFF),
                     FText(u"/pkg/d"), FText(u"pw"), FText(u"-1"), FText(u"up")}));
    ASSERT_EQ(persist_->ReadBackupPersistFile(), 1);
    CBackupFileInfoItem c;
    c.m_strFullPath = u"/c";
    EXPECT_EQ(persist_->FindBackupPersistItem(c), 1);
    EXPECT_EQ(c.m_nPersistIndex, 3);

    // An item without a signature is an empty field, and reads back as one.
    ASSERT_EQ(persist_->WriteBackupPersistItem(u"/e", u"", 1000, 9, -1, u"/pkg/e", u"pw", u"-1",
                                               u"up", 400, 1),
              1);
    persist_->WriteBackupRegister();
    EXPECT_EQ(BlockOf(ReadFile(Data("backup_persist.dat")), 5),
              Block({FText(u"/e"), FText(u""), F64(1000), F32(9), F32(0xFFFFFFFF),
                     FText(u"/pkg/e"), FText(u"pw"), FText(u"-1"), FText(u"up")}));
    Restarted();
    ASSERT_EQ(persist_->GetBackupPersistFile(header), 1);
    CBackupFileInfoItem e;
    e.m_strFullPath = u"/e";
    e.m_strSignature = u"listed";
    ASSERT_EQ(persist_->FindBackupPersistItem(e), 1);
    EXPECT_EQ(e.m_strSignature, u"");
    EXPECT_EQ(e.m_strPackagePath, u"/pkg/e");
}

TEST_F(PersistTest, ItemsAreToldApartByTheirBlocksWhenTheirPathsHashAlike)
{
    // Memory keeps a hash of each item's path; the block it points at holds the path itself.
    // Every path hashes alike here, and each still finds only its own item, in this run and
    // in the resumed one.
    const auto oneHash = [](std::u16string_view) -> uint64_t { return 7; };
    persist_->SetPathHash(oneHash);
    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
    for (const char16_t* path : {u"/a", u"/b", u"/c"})
        ASSERT_EQ(WriteItem(path, -1), 1);
    ASSERT_EQ(WriteItem(u"/a", -2), 1);
    // A later write of a file's item takes its block, and its fields come back from there.
    ASSERT_EQ(persist_->WriteBackupPersistItem(u"/b", u"md5", 1000, 11, 2, u"/pkg2", u"pw2", u"-1",
                                               u"up2", 400, 0),
              1);
    ASSERT_EQ(fs::file_size(Data("backup_persist.dat")), 4 * 2048u);

    const auto expectItems = [this] {
        CBackupFileInfoItem a, b, c, d;
        a.m_strFullPath = u"/a";
        b.m_strFullPath = u"/b";
        c.m_strFullPath = u"/c";
        d.m_strFullPath = u"/d";
        EXPECT_EQ(persist_->FindBackupPersistItem(a), 2);
        ASSERT_EQ(persist_->FindBackupPersistItem(b), 1);
        EXPECT_EQ(b.m_nPersistIndex, 2);
        EXPECT_EQ(b.m_strPackagePath, u"/pkg2");
        EXPECT_EQ(b.m_strZipPassword, u"pw2");
        EXPECT_EQ(b.m_strUploadText, u"up2");
        EXPECT_EQ(b.m_dwUploadTag, 11u);
        ASSERT_EQ(persist_->FindBackupPersistItem(c), 1);
        EXPECT_EQ(c.m_nPersistIndex, -1);
        EXPECT_EQ(c.m_strPackagePath, u"/pkg/c");
        EXPECT_EQ(persist_->FindBackupPersistItem(d), 0);
    };
    expectItems();
    persist_->WriteBackupRegister();

    Restarted();
    persist_->SetPathHash(oneHash);
    CBackupPersistHeader header;
    ASSERT_EQ(persist_->GetBackupPersistFile(header), 1);
    EXPECT_EQ(header.BackupRecordCount, 3u);
    EXPECT_EQ(header.BackupSuccessCount, 1u);
    expectItems();
    // A file seen again in the resumed run is neither counted again nor given a new block.
    ASSERT_EQ(WriteItem(u"/c", -1), 1);
    ASSERT_EQ(WriteItem(u"/d", -1), 1);
    persist_->WriteBackupRegister();
    EXPECT_EQ(fs::file_size(Data("backup_persist.dat")), 5 * 2048u);
    EXPECT_EQ(Dword(kBackupKey, "BackupRecordCount"), 4u);
}

TEST_F(PersistTest, ResumeIsRefusedWhenItemsRunShortOfTheRecordCount)
{
    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
    ASSERT_EQ(WriteItem(u"/a", -1), 1);
    ASSERT_EQ(WriteItem(u"/b", -1), 1);
    ASSERT_EQ(WriteItem(u"/c", -1), 1);
    fs::resize_file(Data("backup_persist.dat"), 3 * 2048 + 100); // the last item is torn

    CBackupPersistHeader header;
    EXPECT_EQ(persist_->GetBackupPersistFile(header), 0);
    EXPECT_EQ(damaged_, 1);
    persist_->ReadBackupRegister();
    std::lock_guard<CECMutex> guard(persist_->GetPersistLock());
    EXPECT_EQ(persist_->Values().RecordCount, 3u);
    EXPECT_EQ(persist_->Values().SessionSecret, u"s3cret");
}

TEST_F(PersistTest, KillAtAnyStepOfABatchStillResumes)
{
    // Killed with the batch's items on disk but not yet counted, or counted in the file but
    // not yet in the registry: either way the run resumes with every item it had. Record
    // counts that had not reached block 0 are behind by that batch's files, never ahead; the
    // successes are those of the finished items, which the resumed run skips.
    struct Case {
        const char* step;
        uint32_t records, successes;
    };
    for (const Case& kill :
         {Case{kStepResumeItemsFlushed, 2, 1}, Case{kStepResumeItemHalfWritten, 3, 1}}) {
        SCOPED_TRACE(kill.step);
        Restarted();
        ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
        ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
        ASSERT_EQ(WriteItem(u"/a", -1), 1);
        ASSERT_EQ(WriteItem(u"/a", 4), 1);
        persist_->WriteBackupRegister();
        ASSERT_TRUE(writesteps::KilledAtStep(kill.step, [this] {
            backupZip_ = 123;
            WriteItem(u"/b", -1);
            WriteItem(u"/a", -2);
            persist_->WriteBackupRegister();
        }));

        Restarted();
        CBackupPersistHeader header;
        ASSERT_EQ(persist_->GetBackupPersistFile(header), 1);
        EXPECT_EQ(damaged_, 0);
        EXPECT_EQ(header.BackupRecordCount, header.BackupRecordSize / 1000);
        EXPECT_GE(header.BackupRecordCount, 1u);
        EXPECT_EQ(header.BackupSuccessCount, 1u);
        EXPECT_EQ(header.BackupSuccessSize, 1000u);
        CBackupFileInfoItem a;
        a.m_strFullPath = u"/a";
        EXPECT_EQ(persist_->FindBackupPersistItem(a), 2);

        // The run goes on, and a later resume still holds with every file counted once.
        ASSERT_EQ(WriteItem(u"/b", 0), 1);
        ASSERT_EQ(WriteItem(u"/c", -1), 1);
        persist_->WriteBackupRegister();
        Restarted();
        ASSERT_EQ(persist_->GetBackupPersistFile(header), 1);
        EXPECT_EQ(header.BackupRecordCount, kill.records);
        EXPECT_EQ(header.BackupRecordSize, kill.records * 1000u);
        EXPECT_EQ(header.BackupSuccessCount, kill.successes);
        CBackupFileInfoItem b;
        b.m_strFullPath = u"/b";
        EXPECT_EQ(persist_->FindBackupPersistItem(b), 1);
        EXPECT_EQ(b.m_nPersistIndex, 0);
    }
}

TEST_F(PersistTest, FilesOfABatchCostNoRegistryRewriteOrFlushOfTheirOwn)
{
    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
    const ino_t before = RegistryInode();
    int syncs = 0;
    PersistOperationHooks hooks;
    hooks.backupCurrentZipSize = [this] { return backupZip_; };
    hooks.beforeBackupSync = [&syncs] { ++syncs; };
    persist_->SetOperationHooks(std::move(hooks));
    // New files, their blocks and their ends, all within one sync interval.
    for (int f = 0; f < 20; ++f) {
        const std::u16string path = u"/f" + std::u16string(1, char16_t(u'a' + f));
        ASSERT_EQ(WriteItem(path, -1), 1);
        for (int32_t block = 0; block < 3; ++block) {
            backupZip_ += 40960;
            ASSERT_EQ(WriteItem(path, block), 1);
        }
        ASSERT_EQ(WriteItem(path, -2), 1);
    }
    EXPECT_EQ(RegistryInode(), before);
    EXPECT_EQ(syncs, 0);

    // The pause sends the whole batch out at once.
    persist_->WriteBackupRegister();
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(Dword(kBackupKey, "BackupRecordCount"), 20u);
    EXPECT_EQ(Dword(kBackupKey, "BackupSuccessCount"), 20u);
    Restarted();
    CBackupPersistHeader header;
    ASSERT_EQ(persist_->GetBackupPersistFile(header), 1);
    EXPECT_EQ(header.BackupCurrentDoneFileSize, 60 * 40960u);
    EXPECT_EQ(header.BackupSuccessZipSize, 20 * 400u);
    CBackupFileInfoItem last;
    last.m_strFullPath = u"/ft";
    EXPECT_EQ(persist_->FindBackupPersistItem(last), 2);
}

// The disk as a crash would leave it: the registry's counts, block 0's, and the items present.
struct DiskCounts {
    uint32_t registryRecords, registrySuccesses, fileRecords, fileSuccesses, items, finished;
};
std::vector<std::string> g_order;

TEST_F(PersistTest, ABatchStoresRecordsThenItemsThenCountsThenRegistry)
{
    persist_->SetResumeSyncInterval(std::chrono::milliseconds(0)); // every item is a batch
    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
    const auto disk = [this] {
        const Bytes file = ReadFile(Data("backup_persist.dat"));
        DiskCounts c{Dword(kBackupKey, "BackupRecordCount"),
                     Dword(kBackupKey, "BackupSuccessCount"),
                     0,
                     0,
                     0,
                     0};
        // Block 0: seven status fields (4 numbers, 4 texts), three u32 and a u64, then the counts.
        FramedBlock block{};
        std::copy(file.begin(), file.begin() + 2048, block.begin());
        FramedBlockReader r(block);
        uint32_t u = 0;
        uint64_t v = 0;
        std::u16string t;
        r.U32(u), r.U32(u), r.U32(u), r.Text(t), r.Text(t), r.Text(t), r.Text(t);
        r.U32(u), r.U32(u), r.U32(u), r.U64(v), r.U32(c.fileRecords), r.U64(v);
        r.U32(c.fileSuccesses);
        for (size_t k = 1; (k + 1) * 2048 <= file.size(); ++k) {
            std::copy(file.begin() + long(k * 2048), file.begin() + long((k + 1) * 2048),
                      block.begin());
            FramedBlockReader item(block);
            int32_t index = 0;
            item.Text(t), item.Text(t), item.U64(v), item.U32(u), item.I32(index);
            if (!item.Ok())
                continue;
            ++c.items;
            if (index == -2)
                ++c.finished;
        }
        return c;
    };
    std::vector<DiskCounts> seen;
    PersistOperationHooks hooks;
    hooks.beforeBackupSync = [&] {
        g_order.push_back("records");
        seen.push_back(disk());
    };
    persist_->SetOperationHooks(std::move(hooks));
    g_order.clear();
    static std::function<void()> look;
    look = [&] { seen.push_back(disk()); };
    SetWriteStepHook([](const char* step) {
        g_order.push_back(step);
        look();
    });
    ASSERT_EQ(WriteItem(u"/aa", -1), 1);
    ASSERT_EQ(WriteItem(u"/aa", -2), 1);
    ASSERT_EQ(WriteItem(u"/bb", -1), 1);
    SetWriteStepHook(nullptr);

    EXPECT_EQ(g_order, (std::vector<std::string>{
                           "records", kStepResumeItemsFlushed, kStepResumeItemHalfWritten,
                           "records", kStepResumeItemsFlushed, kStepResumeItemHalfWritten,
                           "records", kStepResumeItemsFlushed, kStepResumeItemHalfWritten}));
    // At every point the registry counts no more than block 0, and block 0 no more than the
    // items on disk.
    for (const DiskCounts& c : seen) {
        EXPECT_LE(c.registryRecords, c.fileRecords);
        EXPECT_LE(c.registrySuccesses, c.fileSuccesses);
        EXPECT_LE(c.fileRecords, c.items);
        EXPECT_LE(c.fileSuccesses, c.finished);
    }
    EXPECT_EQ(seen.size(), 9u);
    EXPECT_EQ(Dword(kBackupKey, "BackupRecordCount"), 2u);
    EXPECT_EQ(Dword(kBackupKey, "BackupSuccessCount"), 1u);
}

// The file stays open between a run's items; a new run's file and one made again after a
// delete take the items that follow, never the file that went.
TEST_F(PersistTest, ItemsFollowTheFileThroughANewRunAndADelete)
{
    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
    ASSERT_EQ(WriteItem(u"/old1", -1), 1);
    ASSERT_EQ(WriteItem(u"/old2", -1), 1);
    EXPECT_EQ(ReadFile(Data("backup_persist.dat")).size(), 3 * 2048u);

    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 1);
    ASSERT_EQ(WriteItem(u"/new", -1), 1);
    Bytes file = ReadFile(Data("backup_persist.dat"));
    ASSERT_EQ(file.size(), 2 * 2048u);
    EXPECT_EQ(BlockOf(file, 1),
              Block({FText(u"/new"), FText(u"md5"), F64(1000), F32(9), F32(0xFFFFFFFF),
                     FText(u"/pkg/new"), FText(u"pw"), FText(u"-1"), FText(u"up")}));

    ASSERT_EQ(persist_->DeleteBackupPersistFile(), 1);
    ASSERT_EQ(WriteItem(u"/again", -1), 1);
    file = ReadFile(Data("backup_persist.dat"));
    ASSERT_EQ(file.size(), 2 * 2048u);
    EXPECT_EQ(BlockOf(file, 1),
              Block({FText(u"/again"), FText(u"md5"), F64(1000), F32(9), F32(0xFFFFFFFF),
                     FText(u"/pkg/again"), FText(u"pw"), FText(u"-1"), FText(u"up")}));
}

// The restore's resume file is kept open too: its items land in the file of the current run, and
// a deleted file takes no more items.
TEST_F(PersistTest, RestoreItemsFollowTheFileThroughANewRunAndADelete)
{
    auto writeItem = [&](const char16_t* path) {
        CDownloadJob job;
        job.m_strSourcePath = path;
        job.m_dwFileSize = 50;
        job.m_dwFileSizeAsSent = 60;
        job.m_nStoredBlockIndex = 0;
        return persist_->WriteRestorePersistItem(job);
    };
    auto found = [&](const char16_t* path) {
        EXPECT_EQ(persist_->ReadRestorePersistFile(), 1);
        int32_t index = -1;
        return persist_->FindRestorePersistItem(path, index);
    };
    ASSERT_EQ(persist_->CreateRestorePersistFile(), 1);
    ASSERT_EQ(persist_->WriteRestorePersistHeader(StartedHeader()), 1);
    ASSERT_EQ(writeItem(u"/old"), 1);
    EXPECT_EQ(found(u"/old"), 1);

    ASSERT_EQ(persist_->CreateRestorePersistFile(), 1);
    ASSERT_EQ(persist_->WriteRestorePersistHeader(StartedHeader()), 1);
    ASSERT_EQ(writeItem(u"/new"), 1);
    EXPECT_EQ(found(u"/new"), 1);
    EXPECT_EQ(found(u"/old"), 0);

    persist_->DeleteRestorePersistFile(); // no list was read: only the resume file goes
    ASSERT_FALSE(fs::exists(Data("restore_persist.dat")));
    EXPECT_EQ(writeItem(u"/late"), 0);
    EXPECT_FALSE(fs::exists(Data("restore_persist.dat")));
}

TEST_F(PersistTest, RestoreItemsAreToldApartByTheirBlocksWhenTheirPathsHashAlike)
{
    // As the backup's: memory keeps a hash and the block; the block holds the path.
    const auto oneHash = [](std::u16string_view) -> uint64_t { return 7; };
    persist_->SetPathHash(oneHash);
    ASSERT_EQ(persist_->CreateRestorePersistFile(), 1);
    ASSERT_EQ(persist_->WriteRestorePersistHeader(StartedHeader()), 1);
    const auto write = [this](const char16_t* path, int32_t index) {
        CDownloadJob job;
        job.m_strSourcePath = path;
        job.m_dwFileSize = 50;
        job.m_dwFileSizeAsSent = 60;
        job.m_nStoredBlockIndex = index;
        return persist_->WriteRestorePersistItem(job);
    };
    for (const char16_t* path : {u"/a", u"/b", u"/c", u"/d"})
        ASSERT_EQ(write(path, 0), 1);
    ASSERT_EQ(write(u"/a", 3), 1); // its own block again
    ASSERT_EQ(write(u"/c", kPersistIndexFinished), 1);
    ASSERT_EQ(write(u"/d", kPersistIndexFailed), 1);
    EXPECT_EQ(fs::file_size(Data("restore_persist.dat")), 5 * 2048u);

    const auto expectItems = [this] {
        int32_t index = -9;
        EXPECT_EQ(persist_->FindRestorePersistItem(u"/a", index), 1);
        EXPECT_EQ(index, 3);
        EXPECT_EQ(persist_->FindRestorePersistItem(u"/b", index), 1);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(persist_->FindRestorePersistItem(u"/c", index), 2);
        EXPECT_EQ(persist_->FindRestorePersistItem(u"/d", index), 2);
        EXPECT_EQ(persist_->FindRestorePersistItem(u"/e", index), 0);
        EXPECT_EQ(persist_->RestoreFailedCount(), 1u);
    };
    expectItems();
    Restarted();
    persist_->SetPathHash(oneHash);
    EXPECT_EQ(persist_->ReadRestorePersistFile(), 1);
    expectItems();
    ASSERT_EQ(write(u"/b", 5), 1);
    ASSERT_EQ(write(u"/e", 0), 1);
    EXPECT_EQ(fs::file_size(Data("restore_persist.dat")), 6 * 2048u);
    int32_t index = -9;
    EXPECT_EQ(persist_->FindRestorePersistItem(u"/b", index), 1);
    EXPECT_EQ(index, 5);
}

TEST_F(PersistTest, FailedWritesReportFailure)
{
    // A full disk: every write of the file fails.
    fs::create_directories(folder_ + "/data");
    fs::create_symlink("/dev/full", Data("backup_persist.dat"));
    EXPECT_EQ(persist_->WriteBackupPersistHeader(StartedHeader()), 0);
    EXPECT_EQ(WriteItem(u"/a", -1), 0);
    // The restore item writer needs the file and does not create it.
    EXPECT_EQ(persist_->WriteRestorePersistItem(CDownloadJob()), 0);
    EXPECT_FALSE(fs::exists(Data("restore_persist.dat")));
}

TEST_F(PersistTest, RestoreListOfThreeWithOneFinishedGivesTwoJobs)
{
    ASSERT_EQ(persist_->CreateRestorePersistFile(), 1);
    CRestorePersistHeader header = StartedHeader();
    header.CurrentStatus = 2;
    ASSERT_EQ(persist_->WriteRestorePersistHeader(header), 1);
    // d failed for good: finished, not a success.
    for (auto [path, index] : {std::pair{u"C:\\a", -2}, std::pair{u"C:\\b", 0},
                               std::pair{u"C:\\d", kPersistIndexFailed}}) {
        CDownloadJob job;
        job.m_strSourcePath = path;
        job.m_dwFileSize = 50;
        job.m_dwFileSizeAsSent = 60;
        job.m_nStoredBlockIndex = index;
        ASSERT_EQ(persist_->WriteRestorePersistItem(job), 1);
    }
    // A stop came between a's item and the header that counts it: the header counts b's
    // record, not a's success.
    header.RestoreRecordCount = 1;
    header.RestoreSuccessCount = 0;
    ASSERT_EQ(persist_->WriteRestorePersistHeader(header), 1);
    // The list as the desktop program writes it: the last chosen file first; a file listed
    // twice keeps its first entry.
    const std::string list = Data("total_restore_persist.dat");
    Bytes bytes = Block({F32(4), F32(0), FText(u"D:\\R")});
    Bytes head = bytes;
    head.resize(56);
    ASSERT_EQ(head, (Bytes{0x5B, 0, 0x20, 0, 0,    0, 4,    0, 0,    0, 0x20, 0, 0x5D, 0,
                           0,    0, 0x5B, 0, 0x20, 0, 0,    0, 0,    0, 0,    0, 0x20, 0,
                           0x5D, 0, 0,    0, 0x5B, 0, 0x20, 0, 0,    0, 8,    0, 0,    0,
                           0x44, 0, 0x3A, 0, 0x5C, 0, 0x52, 0, 0x20, 0, 0x5D, 0, 0,    0}));
    for (const char16_t* name : {u"C:\\c", u"C:\\b", u"C:\\a"}) {
        Append(bytes, Block({FText(name), FText(u"2026-01-02 03:04:05"), FText(u"v1"), F32(100),
                             FText(u"sig"), FText(u"zpw"), F32(80)}));
    }
    Append(bytes, Block({FText(u"C:\\c"), FText(u"2026-01-02 03:04:05"), FText(u"v2"), F32(100),
                         FText(u"sig2"), FText(u"zpw2"), F32(90)}));
    WriteFile(list, bytes);

    persist_ = std::make_unique<PersistManager>(folder_ + "/data", registry_);
    std::vector<CDownloadJob> jobs;
    ASSERT_EQ(persist_->GetRestorePersistFile(list, jobs), 1);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].m_strSourcePath, u"C:\\b");
    EXPECT_EQ(jobs[0].m_nStoredBlockIndex, 0);
    EXPECT_EQ(jobs[1].m_strSourcePath, u"C:\\c");
    EXPECT_EQ(jobs[1].m_nStoredBlockIndex, -1);
    EXPECT_EQ(jobs[1].m_dwFileSize, 80u);
    EXPECT_EQ(jobs[1].m_dwFileSizeAsSent, 100u);
    EXPECT_EQ(jobs[1].m_strSignature, u"sig");
    EXPECT_EQ(jobs[1].m_strZipPassword, u"zpw");
    EXPECT_EQ(jobs[1].m_strRequestVersionValue, u"v1");
    EXPECT_TRUE(jobs[1].m_strLastModifyTime.empty());
    {
        std::lock_guard<CECMutex> guard(persist_->GetPersistLock());
        EXPECT_EQ(persist_->Values().RestoreTotalCount, 4u);
        EXPECT_EQ(persist_->Values().RestoreTotalSize, 400u);
        EXPECT_EQ(persist_->Values().RestoreDestinationPath, u"D:\\R");
        EXPECT_EQ(persist_->Values().RecordCount, 1u);
        EXPECT_EQ(persist_->Values().SuccessCount, 1u);
        EXPECT_EQ(persist_->Values().SuccessSize, 100u);
        EXPECT_EQ(persist_->Values().SuccessZipSize, 80u);
    }
    int32_t index = 7;
    EXPECT_EQ(persist_->FindRestorePersistItem(u"C:\\a", index), 2);
    EXPECT_EQ(persist_->FindRestorePersistItem(u"C:\\b", index), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(persist_->FindRestorePersistItem(u"C:\\d", index), 2);
    EXPECT_EQ(persist_->RestoreFailedCount(), 1u);

    EXPECT_EQ(persist_->DeleteRestorePersistFile(), 1);
    EXPECT_FALSE(fs::exists(list));
}

// A file of 4 GiB or more: the high halves of its size and of its package's size follow its
// seven fields in the record's tail. Its size is whole from then on, while the server's requests
// still name the low half it took; a record without a tail is read as ever.
TEST_F(PersistTest, ARecordsTailMakesItsFileSizeWhole)
{
    const auto record = [](const char16_t* path, uint32_t low, const Bytes& tail) {
        Bytes out;
        for (const Bytes& field : {FText(path), FText(u"2026-01-02 03:04:05"), FText(u"v1"),
                                   F32(low), FText(u"sig"), FText(u"zpw"), F32(80)})
            Append(out, field);
        Append(out, tail);
        out.resize(2048, 0);
        return out;
    };
    const auto tail = [](uint32_t fileHigh, uint32_t packageHigh) {
        Bytes out = F32(fileHigh);
        Append(out, F32(packageHigh));
        return out;
    };
    const std::string list = Data("total_restore_persist.dat");
    fs::create_directories(folder_ + "/data");
    Bytes bytes = Block({F32(3), F32(1), FText(u"")});
    Append(bytes, record(u"/a/zero tail", 50, tail(0, 0)));
    Append(bytes, record(u"/a/plain", 100, {}));
    Append(bytes, record(u"/a/6 GiB", 0x80000000u, tail(1, 0)));
    WriteFile(list, bytes);

    std::vector<CDownloadJob> jobs;
    ASSERT_EQ(persist_->GetRestorePersistFile(list, jobs), 1);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].m_strSourcePath, u"/a/6 GiB");
    EXPECT_EQ(jobs[0].m_dwFileSizeAsSent, 0x80000000u);
    EXPECT_EQ(jobs[0].m_dwFileSizeHigh, 1u);
    EXPECT_EQ(jobs[0].RestoredFileSize(), uint64_t{6} << 30);
    EXPECT_EQ(jobs[0].m_dwFileSize, 80u);
    EXPECT_EQ(jobs[1].RestoredFileSize(), 100u);
    EXPECT_EQ(jobs[2].RestoredFileSize(), 50u);
    {
        std::lock_guard<CECMutex> guard(persist_->GetPersistLock());
        EXPECT_EQ(persist_->Values().RestoreTotalSize, (uint64_t{6} << 30) + 150);
    }

    // A package of 4 GiB or more cannot be fetched: such a list is not taken.
    bytes = Block({F32(1), F32(1), FText(u"")});
    Append(bytes, record(u"/a/huge package", 7, tail(1, 1)));
    WriteFile(list, bytes);
    EXPECT_EQ(persist_->GetRestorePersistFile(list, jobs), 0);
    EXPECT_TRUE(jobs.empty());
}

TEST_F(PersistTest, RegistryValues)
{
    // No keys yet: reading creates them and everything reads as zero.
    persist_->ReadBackupRegister();
    EXPECT_TRUE(RegistryStore(registry_).Read(kBackupKey, "BackupSteps").opened);
    EXPECT_EQ(Dword(kStatusKey, "CurrentStatus"), 0xDEADBEEF); // created key, no value yet

    CBackupPersistHeader h = StartedHeader();
    h.BackupRecordSize = 5368709120ull; // 5 GiB keeps its low 32 bits
    h.BackupRecordCount = 7;
    persist_->SetBackupRegister(h);
    persist_->WriteBackupRegister();
    EXPECT_EQ(Dword(kBackupKey, "BackupRecordSize"), 1073741824u);
    EXPECT_EQ(Text(kStatusKey, "SessionSecret"), "s3cret");

    // An unchanged batch leaves the store file alone.
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(registry_.c_str(), &before), 0);
    persist_->WriteBackupRegister();
    ASSERT_EQ(::stat(registry_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Backup and restore share the counters in memory.
    RegistryStore(registry_).WriteDword(kRestoreKey, "RestoreRecordCount", 3);
    persist_->ReadBackupRegister();
    {
        std::lock_guard<CECMutex> guard(persist_->GetPersistLock());
        EXPECT_EQ(persist_->Values().RecordCount, 7u);
    }
    persist_->ReadRestoreRegister();
    CRestorePersistHeader r;
    persist_->GetRestoreRegister(r);
    EXPECT_EQ(r.RestoreRecordCount, 3u);

    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    ASSERT_EQ(persist_->CreateRestorePersistFile(), 1);
    persist_->ClearAllPersistData();
    EXPECT_EQ(Dword(kStatusKey, "CurrentStatus"), 0u);
    EXPECT_EQ(Text(kStatusKey, "TimeStamp"), "");
    EXPECT_EQ(Text(kRestoreKey, "RestoreDestinationPath"), "");
    EXPECT_EQ(Dword(kBackupKey, "BackupRecordSize"), 0u);
    EXPECT_FALSE(fs::exists(Data("backup_persist.dat")));
    EXPECT_FALSE(fs::exists(Data("restore_persist.dat")));
}

// A cancelled run's report outlives the clearing of its resume values: the clearing writes it
// in the same registry write, and a later clearing (another run's end) leaves it.
TEST_F(PersistTest, ACancelReportIsKeptByTheClearingOfTheRun)
{
    persist_->SetBackupRegister(StartedHeader());
    persist_->WriteBackupRegister();
    ASSERT_EQ(persist_->CreateBackupPersistFile(), 1);
    persist_->ClearAllPersistData(u"2026-01-01 00:00:00|{G}");
    EXPECT_EQ(Dword(kStatusKey, "CurrentStatus"), 0u);
    EXPECT_EQ(Text(kStatusKey, "SessionSecret"), "");
    EXPECT_FALSE(fs::exists(Data("backup_persist.dat")));
    EXPECT_EQ(Text(kBackupKey, "CancelReports"), "2026-01-01 00:00:00|{G}");

    persist_->ClearAllPersistData();
    EXPECT_EQ(persist_->ReadCancelReports(), u"2026-01-01 00:00:00|{G}");
    persist_->WriteCancelReports(u"");
    EXPECT_EQ(persist_->ReadCancelReports(), u"");
}

} // namespace
