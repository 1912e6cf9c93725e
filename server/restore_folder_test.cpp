#include "server/restore_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utf16.h"

namespace
{

// A folder a restore makes takes its parent's owner, group and permission bits: a deleted
// private folder comes back private, a group-shared tree keeps its setgid group and write bit.
TEST(RestoreFolderModes, MadeFoldersTakeTheirParentsAccess)
{
    char pattern[] = "/tmp/velmo-folder-modes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string top = pattern;
    const struct {
        mode_t parent;
        uid_t uid;
        gid_t gid;
    } cases[] = {{0700, 1234, 1234}, {02775, 0, 4321}, {0750, 1234, 100}, {01777, 0, 0}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        const std::string home = top + "/home" + std::to_string(n++);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(chown(home.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(home.c_str(), c.parent), 0);
        const std::u16string root = velmo::platform::ToUtf16(home);
        ASSERT_TRUE(OpenRestoreFolder(root, root + u"/docs/sub", true).Valid());
        for (const std::string& made : {home + "/docs", home + "/docs/sub"}) {
            struct stat info {
            };
            ASSERT_EQ(lstat(made.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, c.parent) << made;
            EXPECT_EQ(info.st_uid, c.uid) << made;
            EXPECT_EQ(info.st_gid, c.gid) << made;
        }
    }
    ASSERT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

// Threads placing into one folder at once share its syncs, and none returns before a sync
// that began after its own call has ended; a failed sync is not taken for one.
TEST(SyncFolderShared, CallsShareSyncsThatBeganAfterThem)
{
    const int folder = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::atomic<uint64_t> renames{0}; // stands for the names put in the folder
    std::mutex lock;
    uint64_t synced = 0; // the renames the last ended sync covered
    int syncs = 0;
    auto slowSync = [&](int fd) {
        EXPECT_EQ(fd, folder);
        const uint64_t covers = renames.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> guard(lock);
        synced = std::max(synced, covers);
        ++syncs;
        return 0;
    };
    constexpr int kThreads = 16;
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            const uint64_t mine = ++renames;
            EXPECT_TRUE(SyncFolderShared(folder, slowSync));
            std::lock_guard<std::mutex> guard(lock);
            if (synced < mine)
                ++early;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_GE(syncs, 1);
    EXPECT_LT(syncs, kThreads);

    int failing = 0;
    EXPECT_FALSE(SyncFolderShared(folder, [&](int) {
        ++failing;
        return -1;
    }));
    EXPECT_EQ(failing, 1);
    EXPECT_TRUE(SyncFolderShared(folder, [](int) { return 0; }));
    close(folder);
}

} // namespace
