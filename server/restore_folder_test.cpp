#include "server/restore_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
        ASSERT_TRUE(OpenRestoreFolder(root, 0, root + u"/docs/sub", true).Valid());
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

// A link on the way to a restore's root is followed only when root or the user the restore
// runs for owns it. Anyone else who owns a folder's parent could swap the folder for a link to
// a folder of root's and have the service make and write files there.
TEST(RestoreFolderLinks, ALinkOnTheWayIsFollowedOnlyWhenRootOrTheCallerOwnsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner takes root";
    namespace fs = std::filesystem;
    constexpr uid_t kCaller = 4201;
    constexpr uid_t kOther = 4202;
    char pattern[] = "/tmp/velmo-root-links-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string top = pattern;
    // Each case: where the link stands (rel. to its own folder), its text, its owner, the root
    // as named below that folder, and where the files would land.
    struct Case {
        const char* name;
        const char* link;
        const char* text; // "@" stands for the case's folder
        uid_t owner;
        const char* root;
        const char* lands; // empty: refused
    };
    const Case cases[] = {
        {"at the folder, the caller's", "home/chosen", "@/private", kCaller, "home/chosen",
         "private"},
        {"at the folder, root's", "home/chosen", "@/private", 0, "home/chosen", "private"},
        {"at the folder, another's", "home/chosen", "@/private", kOther, "home/chosen", ""},
        {"above the folder, the caller's", "home/up", "@/private", kCaller, "home/up/chosen",
         "private/chosen"},
        {"above the folder, another's", "home/up", "@/private", kOther, "home/up/chosen", ""},
        {"relative text, the caller's", "home/chosen", "../private", kCaller, "home/chosen",
         "private"},
        {"relative text, another's", "home/chosen", "../private", kOther, "home/chosen", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = top + "/case" + std::to_string(n++);
        fs::create_directories(folder + "/home");
        fs::create_directories(folder + "/private");
        std::string text = c.text;
        if (text[0] == '@')
            text = folder + text.substr(1);
        const std::string link = folder + "/" + c.link;
        ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        const std::u16string root = velmo::platform::ToUtf16(folder + "/" + c.root);

        RootLinkRefusal refusal;
        errno = 0;
        OwnedFd made = OpenRestoreFolder(root, kCaller, root + u"/sub", true, nullptr, &refusal);
        const bool allowed = *c.lands != '\0';
        EXPECT_EQ(made.Valid(), allowed);
        if (allowed) {
            EXPECT_TRUE(fs::is_directory(folder + "/" + c.lands + "/sub"));
            EXPECT_TRUE(refusal.link.empty());
            // Removals reach it the same way.
            EXPECT_TRUE(RemoveEmptyFolderTree(root, kCaller, root + u"/sub"));
            EXPECT_FALSE(fs::exists(folder + "/" + c.lands + "/sub"));
        } else {
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(refusal.link, link);
            EXPECT_EQ(refusal.owner, kOther);
            EXPECT_TRUE(fs::is_empty(folder + "/private")) << "nothing made behind the link";
            // Nor is anything removed through it.
            fs::create_directories(folder + "/private/sub");
            std::ofstream(folder + "/private/sub/keep") << "x";
            EXPECT_FALSE(Util_RemoveFileNoFollow(root, kCaller, root + u"/sub/keep"));
            EXPECT_FALSE(RemoveEmptyFolderTree(root, kCaller, root + u"/sub"));
            EXPECT_TRUE(fs::exists(folder + "/private/sub/keep"));
        }
    }

    // Links named by a followed link's text are held to the same rule; a loop ends.
    const std::string chain = top + "/chain";
    fs::create_directories(chain + "/private");
    ASSERT_EQ(symlink((chain + "/private").c_str(), (chain + "/theirs").c_str()), 0);
    ASSERT_EQ(lchown((chain + "/theirs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(symlink((chain + "/theirs").c_str(), (chain + "/mine").c_str()), 0);
    ASSERT_EQ(lchown((chain + "/mine").c_str(), kCaller, kCaller), 0);
    RootLinkRefusal refusal;
    const std::u16string mine = velmo::platform::ToUtf16(chain + "/mine");
    EXPECT_FALSE(OpenRestoreFolder(mine, kCaller, mine, true, nullptr, &refusal).Valid());
    EXPECT_EQ(refusal.link, chain + "/theirs");
    ASSERT_EQ(symlink((chain + "/loop-b").c_str(), (chain + "/loop-a").c_str()), 0);
    ASSERT_EQ(symlink((chain + "/loop-a").c_str(), (chain + "/loop-b").c_str()), 0);
    const std::u16string loop = velmo::platform::ToUtf16(chain + "/loop-a");
    errno = 0;
    EXPECT_FALSE(OpenRestoreFolder(loop, kCaller, loop + u"/sub", true).Valid());
    EXPECT_EQ(errno, ELOOP);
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
