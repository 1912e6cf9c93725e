// The store's state on disk: a restart keeps every change, whether it is read from the journal,
// from a snapshot or from both, and a change costs a journal record, not a rewrite.
#include "tools/testserver/backup_store.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testserver
{
namespace
{

namespace fs = std::filesystem;

constexpr const char* kEmail = "a@b.c";
constexpr const char* kTime = "2026-12-14 08:00:00";

std::string Bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint64_t JournalBytes(const fs::path& folder)
{
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("journal-", 0) == 0)
            total += entry.file_size();
    }
    return total;
}

FileVersion Version(const std::string& path, uint64_t size)
{
    FileVersion v;
    v.path = path;
    v.signature = "sig-" + path;
    v.backupTime = kTime;
    v.assetSize = size;
    return v;
}

// Every kind of change the store records, for one machine.
void MakeChanges(BackupStore& store, const std::string& guid)
{
    std::scoped_lock lock(store.Mutex());
    store.UserIdOf(kEmail);
    Machine& machine = store.AddMachine(guid, kEmail, "desk & <co>");
    store.NewSession(kEmail, guid);
    store.EndSession(store.NewSession(kEmail, guid).id);
    store.SetBackupSet(machine, "SET-" + guid, "Backup\n\"set\"");
    store.PutFolderList(machine, {kTime, {{"1", "C:/a & b"}, {"2", "D:/\xC3\xA9t\xC3\xA9"}}});
    store.PutFolderList(machine, {kTime, {{"3", "C:/replaced"}}});
    store.TouchRestorePoint(machine, kTime);
    store.TouchRestorePoint(machine, "2026-12-15 08:00:00", true);
    store.StoreUnchangedList(machine, "C:/same\n");

    FileVersion finished = Version("C:/done.txt", 5);
    finished.versionValue = store.TakeVersionValue(machine);
    Upload& done = store.NewUpload(guid, finished, 1);
    ASSERT_TRUE(store.WriteBlock(done, 0, "hello"));
    ASSERT_TRUE(store.FinishUpload(done));

    FileVersion open = Version("C:/open.txt", 2 * kBlockSize);
    open.versionValue = store.TakeVersionValue(machine);
    ASSERT_TRUE(store.WriteBlock(store.NewUpload(guid, open, 2), 1, std::string(kBlockSize, 'x')));
    store.DropUpload(store.NewUpload(guid, Version("C:/gone.txt", 1), 1).id);
    store.AddUsedSpace("other@b.c", 7);
}

class SavedState : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("velmo-saved-state-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<BackupStore> Open(const fs::path& folder)
    {
        auto store = std::make_unique<BackupStore>(folder);
        std::string error;
        EXPECT_TRUE(store->Load(&error)) << error;
        return store;
    }
    // The snapshot a restart from a copy of the folder writes, next to the one the running
    // store writes: equal when the restart kept everything.
    void ExpectRestartKeepsEverything(BackupStore& live, const fs::path& copy)
    {
        {
            auto restarted = Open(copy);
        }
        ASSERT_TRUE(live.Compact());
        EXPECT_EQ(Bytes(copy / "state.xml"), Bytes(live.Folder() / "state.xml"));
    }

    fs::path root_;
};

TEST_F(SavedState, ARestartKeepsEveryChange)
{
    const fs::path folder = root_ / "live";
    auto store = Open(folder);
    MakeChanges(*store, "M1");
    // A crash right after the changes: only the journal holds them.
    fs::copy(folder, root_ / "journal-only", fs::copy_options::recursive);
    fs::copy(folder, root_ / "stale", fs::copy_options::recursive);
    ExpectRestartKeepsEverything(*store, root_ / "journal-only");

    // A snapshot with changes after it, and a crash between writing a snapshot and deleting the
    // journal it holds: its records are there twice and must count once.
    MakeChanges(*store, "M2");
    {
        std::scoped_lock lock(store->Mutex());
        store->ExpireAllSessions();
    }
    fs::copy(folder, root_ / "snapshot-and-journal", fs::copy_options::recursive);
    fs::copy(folder, root_ / "stale-segment", fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(root_ / "stale")) {
        if (entry.path().filename().string().rfind("journal-", 0) == 0)
            fs::copy(entry.path(), root_ / "stale-segment" / entry.path().filename(),
                     fs::copy_options::overwrite_existing);
    }
    ExpectRestartKeepsEverything(*store, root_ / "snapshot-and-journal");
    ExpectRestartKeepsEverything(*store, root_ / "stale-segment");

    const auto restarted = Open(root_ / "stale-segment");
    std::scoped_lock lock(restarted->Mutex());
    EXPECT_EQ(restarted->UsedSpace(kEmail), 10u) << "two finished uploads of 5 bytes";
    const Machine* machine = restarted->FindMachine("M2");
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->files.size(), 1u);
    EXPECT_EQ(machine->folderLists.size(), 1u);
    EXPECT_EQ(restarted->UploadsOf("M2").size(), 1u);
    EXPECT_EQ(restarted->UploadsOf("M2")[0]->ReceivedCount(), 1u);
}

// The block that completes an upload is finished at once, not noted: a restart between the two
// finds it missing, so the client sends it again; earlier blocks stay received.
TEST_F(SavedState, TheCompletingBlockCountsOnlyOnceTheUploadIsFinished)
{
    const fs::path folder = root_ / "live";
    auto store = Open(folder);
    store->UserIdOf(kEmail);
    store->AddMachine("M1", kEmail, "desk");
    Upload& upload = store->NewUpload("M1", Version("C:/two.bin", kBlockSize + 3), 2);
    const int32_t id = upload.id;
    ASSERT_TRUE(store->WriteBlock(upload, 0, std::string(kBlockSize, 'a')));
    ASSERT_TRUE(store->WriteBlock(upload, 1, "end"));
    EXPECT_EQ(upload.ReceivedCount(), 2u);
    fs::copy(folder, root_ / "before-finish", fs::copy_options::recursive);
    {
        const auto restarted = Open(root_ / "before-finish");
        std::scoped_lock lock(restarted->Mutex());
        const Upload* again = restarted->FindUpload(id);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->received, (std::vector<bool>{true, false}));
    }
    ASSERT_TRUE(store->FinishUpload(upload));
    EXPECT_FALSE(fs::exists(folder / "uploads" / (std::to_string(id) + ".blocks")));
    const auto restarted = Open(folder);
    std::scoped_lock lock(restarted->Mutex());
    EXPECT_EQ(restarted->FindUpload(id), nullptr);
    EXPECT_EQ(restarted->UsedSpace(kEmail), kBlockSize + 3);
}

// Files that a lost record left under the next upload's id (its blocks were written, then the
// record was torn) are not taken for the new upload's blocks; an unfinished upload's are kept.
TEST_F(SavedState, ANewUploadStartsWithoutFilesLeftUnderItsId)
{
    const fs::path folder = root_ / "left";
    int32_t kept = 0;
    {
        auto store = Open(folder);
        std::scoped_lock lock(store->Mutex());
        store->UserIdOf(kEmail);
        store->AddMachine("M1", kEmail, "desk");
        Upload& upload = store->NewUpload("M1", Version("C:/kept.bin", 3 * kBlockSize), 3);
        kept = upload.id;
        ASSERT_TRUE(store->WriteBlock(upload, 1, std::string(kBlockSize, 'k')));
    }
    const fs::path uploads = folder / "uploads";
    const std::string next = std::to_string(kept + 1);
    std::ofstream(uploads / (next + ".part")) << std::string(kBlockSize, 'x');
    std::ofstream(uploads / (next + ".blocks")) << "0\n";
    {
        auto store = Open(folder);
        std::scoped_lock lock(store->Mutex());
        ASSERT_NE(store->FindUpload(kept), nullptr);
        EXPECT_EQ(store->FindUpload(kept)->received, (std::vector<bool>{false, true, false}));
        Upload& fresh = store->NewUpload("M1", Version("C:/new.bin", 2 * kBlockSize), 2);
        ASSERT_EQ(fresh.id, kept + 1);
        ASSERT_TRUE(store->WriteBlock(fresh, 1, std::string(kBlockSize, 'n')));
    }
    auto store = Open(folder);
    std::scoped_lock lock(store->Mutex());
    ASSERT_NE(store->FindUpload(kept + 1), nullptr);
    EXPECT_EQ(store->FindUpload(kept + 1)->received, (std::vector<bool>{false, true}));
    EXPECT_EQ(Bytes(uploads / (next + ".part")),
              std::string(kBlockSize, '\0') + std::string(kBlockSize, 'n'));
    EXPECT_EQ(Bytes(uploads / (std::to_string(kept) + ".part")).substr(kBlockSize),
              std::string(kBlockSize, 'k'));
}

// The torn record is the last of a long segment, or the first of a fresh one.
TEST_F(SavedState, ATornLastRecordIsIgnoredAndLaterChangesStillKept)
{
    for (const bool compactFirst : {false, true}) {
        const fs::path folder = root_ / (compactFirst ? "fresh-segment" : "long-segment");
        {
            auto store = Open(folder);
            MakeChanges(*store, "M1");
            if (compactFirst) {
                ASSERT_TRUE(store->Compact());
            }
            std::scoped_lock lock(store->Mutex());
            store->AddMachine("M9", kEmail, "torn");
        }
        fs::path segment;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind("journal-", 0) == 0)
                segment = entry.path();
        }
        ASSERT_FALSE(segment.empty());
        fs::resize_file(segment, fs::file_size(segment) - 10);
        {
            auto store = Open(folder);
            std::scoped_lock lock(store->Mutex());
            EXPECT_EQ(store->FindMachine("M9"), nullptr) << folder;
            ASSERT_NE(store->FindMachine("M1"), nullptr) << folder;
            EXPECT_EQ(store->FindMachine("M1")->files.size(), 1u) << folder;
            store->AddMachine("M10", kEmail, "after");
        }
        auto store = Open(folder);
        std::scoped_lock lock(store->Mutex());
        EXPECT_NE(store->FindMachine("M10"), nullptr) << folder;
        EXPECT_NE(store->FindMachine("M1"), nullptr) << folder;
    }
}

// Before, every change rewrote state.xml whole, so a backup of n files wrote O(n^2) bytes.
TEST_F(SavedState, AChangeAppendsARecordAndLeavesTheSnapshotAlone)
{
    const fs::path folder = root_ / "live";
    auto store = Open(folder);
    MakeChanges(*store, "M1");
    ASSERT_TRUE(store->Compact());
    struct stat before {
    };
    ASSERT_EQ(::stat((folder / "state.xml").c_str(), &before), 0);
    const uint64_t journalBefore = JournalBytes(folder);
    {
        std::scoped_lock lock(store->Mutex());
        Machine& machine = *store->FindMachine("M1");
        FileVersion version = Version("C:/next.txt", 3);
        version.versionValue = store->TakeVersionValue(machine);
        Upload& upload = store->NewUpload("M1", version, 1);
        ASSERT_TRUE(store->WriteBlock(upload, 0, "abc"));
        ASSERT_TRUE(store->FinishUpload(upload));
    }
    struct stat after {
    };
    ASSERT_EQ(::stat((folder / "state.xml").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_LT(JournalBytes(folder) - journalBefore, 1024u);
}

// They hold session secrets, whatever the umask.
TEST_F(SavedState, StateFilesAreOwnerOnly)
{
    const mode_t old = ::umask(0);
    {
        auto store = Open(root_ / "live");
        MakeChanges(*store, "M1");
        ASSERT_TRUE(store->Compact());
        MakeChanges(*store, "M2");
    }
    ::umask(old);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "live")) {
        const std::string name = entry.path().filename().string();
        if (name != "state.xml" && name.rfind("journal-", 0) != 0)
            continue;
        ++files;
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    EXPECT_EQ(files, 2);
}

// Changes from several threads while the journal outgrows its bound: the snapshot is written in
// the background, and nothing made meanwhile is lost.
TEST_F(SavedState, BackgroundCompactionLosesNothingMadeMeanwhile)
{
    const fs::path folder = root_ / "live";
    constexpr int kThreads = 3;
    constexpr int kChanges = 6000; // about 1.5 MiB of records in all
    {
        auto store = Open(folder);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kChanges; ++i) {
                    std::scoped_lock lock(store->Mutex());
                    store->AddUsedSpace("t" + std::to_string(t) + "@b.c", 1);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        // The snapshot no longer starts at record 0 once a compaction ran.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Bytes(folder / "state.xml").find("journal-record=\"0\"") != std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(Bytes(folder / "state.xml").find("journal-record=\"0\""), std::string::npos);
        std::scoped_lock lock(store->Mutex());
        store->AddUsedSpace("t0@b.c", 1);
    }
    auto store = Open(folder);
    std::scoped_lock lock(store->Mutex());
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(store->UsedSpace("t" + std::to_string(t) + "@b.c"),
                  kChanges + (t == 0 ? 1u : 0u));
}

} // namespace
} // namespace testserver
