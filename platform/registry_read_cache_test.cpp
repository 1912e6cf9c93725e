// Registry values read once per change of the store's file.

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/config_utils.h"
#include "platform/registry_store.h"
#include "platform/registry_read_cache.h"

namespace
{

using velmo::platform::RegistryStore;

constexpr char16_t kKey[] = u"SOFTWARE\\Velmo\\Space";

TEST(RegistryReadCache, ReadsAgainOnlyAfterTheStoreWasRewritten)
{
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("velmo-regcache-" + std::to_string(::getpid())))
                                 .string();
    std::filesystem::remove(path);
    const RegistryStore store(path);
    int reads = 0;
    RegistryReadCache cache([path] { return path; },
                            [&](std::u16string_view name, std::u16string_view key) {
                                ++reads;
                                return ReadRegString(store, name, key);
                            });

    // No store yet: the first read makes the key, so the store's file appears and the second
    // call, seeing a new file, reads again.
    EXPECT_EQ(cache.String(u"Usedspace", kKey), u"");
    EXPECT_EQ(cache.String(u"Usedspace", kKey), u"");
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(std::filesystem::exists(path));

    ASSERT_EQ(WriteRegString(store, u"100", u"Usedspace", kKey), 1);
    ASSERT_EQ(WriteRegString(store, u"900", u"Totalspace", kKey), 1);
    reads = 0;
    EXPECT_EQ(cache.String(u"Usedspace", kKey), u"100");
    EXPECT_EQ(cache.String(u"Totalspace", kKey), u"900");
    EXPECT_EQ(cache.String(u"Usedspace", kKey), u"100");
    EXPECT_EQ(cache.String(u"Totalspace", kKey), u"900");
    EXPECT_EQ(reads, 2) << "each value once while the file stays";

    // A rewrite of the same size (a new file renamed into place) is seen at once.
    ASSERT_EQ(WriteRegString(store, u"200", u"Usedspace", kKey), 1);
    EXPECT_EQ(cache.String(u"Usedspace", kKey), u"200");
    EXPECT_EQ(cache.String(u"Totalspace", kKey), u"900");
    EXPECT_EQ(reads, 4);

    std::filesystem::remove(path);
    EXPECT_EQ(cache.String(u"Usedspace", kKey), u"");
    std::filesystem::remove(path); // the read made the key again
}

// The options file is looked at for every file a backup packs; a missing one must not cost a
// read each time, and must count from the moment it appears.
TEST(RegistryReadCache, AMissingFileIsReadOnceAndSeenWhenItAppears)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("velmo-optcache-" + std::to_string(::getpid())))
            .string();
    std::filesystem::remove(path);
    int reads = 0;
    RegistryReadCache cache([path] { return path; },
                            [&](std::u16string_view, std::u16string_view fallback) {
                                ++reads;
                                if (!std::filesystem::exists(path))
                                    return std::u16string(fallback);
                                return std::u16string(u"TRUE");
                            });
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cache.String(u"BckupOpenFile", u"FALSE"), u"FALSE");
    EXPECT_EQ(reads, 1);

    {
        std::FILE* made = std::fopen(path.c_str(), "w");
        ASSERT_NE(made, nullptr);
        std::fclose(made);
    }
    EXPECT_EQ(cache.String(u"BckupOpenFile", u"FALSE"), u"TRUE");
    EXPECT_EQ(cache.String(u"BckupOpenFile", u"FALSE"), u"TRUE");
    EXPECT_EQ(reads, 2);

    std::filesystem::remove(path);
    EXPECT_EQ(cache.String(u"BckupOpenFile", u"FALSE"), u"FALSE");
    EXPECT_EQ(reads, 3);
}

} // namespace
