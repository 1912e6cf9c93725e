/*
 * Runs PrepareDataFolder and SingleInstanceLock against real files in a fresh folder under /tmp,
 * which the fixture makes for each test and removes after it.
 */
#include "service/data_folder.h"
#include "service/single_instance_lock.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

// The link itself is examined, not what it points to. A path that cannot be examined gives 0,
// which matches no mode expected below.
mode_t ModeOf(const std::string& path)
{
    struct stat st {
    };
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class DataFolderTest : public ::testing::Test
{
  protected:
    DataFolderTest()
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velmo-folder-XXXXXX";
        m_folder = ::mkdtemp(pattern);
    }
    ~DataFolderTest() override { std::filesystem::remove_all(m_folder); }
    std::string m_folder;
};

TEST_F(DataFolderTest, AMissingFolderIsMadePrivateAndAWideOneNarrowed)
{
    std::string error;
    EXPECT_TRUE(PrepareDataFolder(m_folder + "/a/b/VelmoClient/", &error)) << error;
    EXPECT_EQ(ModeOf(m_folder + "/a/b/VelmoClient"), 0700u);
    ::chmod((m_folder + "/a/b/VelmoClient").c_str(), 0777);
    EXPECT_TRUE(PrepareDataFolder(m_folder + "/a/b/VelmoClient", &error)) << error;
    EXPECT_EQ(ModeOf(m_folder + "/a/b/VelmoClient"), 0700u);
}

TEST_F(DataFolderTest, AFileOrALinkIsRefused)
{
    std::ofstream(m_folder + "/file") << "x";
    std::filesystem::create_directory(m_folder + "/real");
    ::symlink((m_folder + "/real").c_str(), (m_folder + "/link").c_str());
    // The second path has a regular file as its parent, so no folder can be made there.
    for (const std::string& path : {m_folder + "/file", m_folder + "/file/below", m_folder + "/link"}) {
        std::string error;
        EXPECT_FALSE(PrepareDataFolder(path, &error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
}

TEST_F(DataFolderTest, OneLockHolderAtATime)
{
    std::string error;
    SingleInstanceLock first;
    ASSERT_EQ(first.Take(m_folder, &error), SingleInstanceLock::Result::Taken) << error;
    EXPECT_EQ(ModeOf(m_folder + "/VelmoService.lock"), 0600u);
    // Both holders live in this process, so the test passes only if the lock tells holders apart
    // within one process as well.
    SingleInstanceLock second;
    EXPECT_EQ(second.Take(m_folder, &error), SingleInstanceLock::Result::HeldElsewhere);
    first.Release();
    EXPECT_EQ(second.Take(m_folder, &error), SingleInstanceLock::Result::Taken) << error;
}

TEST_F(DataFolderTest, ALinkInPlaceOfTheLockFileIsNotFollowed)
{
    std::ofstream(m_folder + "/target") << "keep";
    ::chmod((m_folder + "/target").c_str(), 0644);
    ::symlink((m_folder + "/target").c_str(), (m_folder + "/VelmoService.lock").c_str());
    std::string error;
    SingleInstanceLock lock;
    // The mode and text checked afterwards show that the refused attempt changed nothing through
    // the link.
    EXPECT_EQ(lock.Take(m_folder, &error), SingleInstanceLock::Result::Failed);
    EXPECT_EQ(ModeOf(m_folder + "/target"), 0644u);
    std::ifstream in(m_folder + "/target");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

} // namespace
