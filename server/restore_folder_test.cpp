#include "server/restore_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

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
