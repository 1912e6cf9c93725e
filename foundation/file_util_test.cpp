/*
 * Checks CSimpleFile and the Util_ path helpers against real files, folders, links and a FIFO. The
 * fixture gives each of its tests a temporary folder of its own, so no test sees another's files.
 * Contents and permission bits are prepared and checked with standard streams and stat, not with
 * the wrapper, so a mistake in its writing can't be hidden by a matching one in its reading. Many
 * tests use one CSimpleFile for several openings in turn and rely on Open closing what was open
 * before. Table-driven tests name the failing case through a trace or a streamed path.
 */
#include "foundation/file_util.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

class FileUtilTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string;
        // m_dir is set only once the folder exists. A failed ASSERT here makes the test body be
        // skipped.
        std::string pattern = (fs::temp_directory_path() / "velmo-file-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // remove_all deletes symbolic links themselves and does not follow them, so links left by a
    // test are no obstacle.
    void TearDown() override { fs::remove_all(m_dir); }

    std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }

    // The file's bytes read without our wrapper.
    static std::string Contents(const std::string& path)
    {
        // A file that can't be opened also gives an empty string, so comparing with "" does not
        // prove that the file exists.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static mode_t ModeOf(const std::string& path)
    {
        struct stat st {
        };
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask drops the file type bits and keeps the permissions, so a result compares
        // directly with 0600. If stat failed, the zeroed struct gives 0.
        return st.st_mode & 07777;
    }

    std::string m_dir;
};

TEST_F(FileUtilTest, PositionedBlocksGoWhereTheirOffsetSays)
{
    const std::string path = PathOf("blocks.dat");
    CSimpleFile file;
    ASSERT_TRUE(file.Open(CSimpleFile::kModeReadWrite, path));
    EXPECT_EQ(ModeOf(path), 0600u);

    // Block 2 first, then block 0: the gap reads as zeros, the size covers block 2's end.
    const std::string blockA(2048, 'a');
    const std::string blockC(2048, 'c');
    // Block 2 covers bytes 4096 to 6143, so this single write makes the file 6144 bytes long,
    // which is 3 * 2048.
    ASSERT_TRUE(file.WriteAt(2 * 2048, blockC.data(), blockC.size()));
    ASSERT_TRUE(file.WriteAt(0, blockA.data(), blockA.size()));
    uint64_t size = 0;
    ASSERT_TRUE(file.GetSize(size));
    EXPECT_EQ(size, 3u * 2048);
    EXPECT_EQ(Contents(path), blockA + std::string(2048, '\0') + blockC);

    std::vector<char> block(2048);
    ASSERT_TRUE(file.ReadAt(2 * 2048, block.data(), block.size()));
    EXPECT_EQ(std::string(block.begin(), block.end()), blockC);
    // From offset 4097 only 2047 of the 2048 bytes exist, and ReadAt counts a partial block as
    // failure. The next call starts exactly at the end, 6144.
    EXPECT_FALSE(file.ReadAt(2 * 2048 + 1, block.data(), block.size())); // runs past the end
    EXPECT_FALSE(file.ReadAt(3 * 2048, block.data(), block.size()));

    // Reopening for update keeps the content; Read moves the position and stops at the end.
    ASSERT_TRUE(file.Open(CSimpleFile::kModeReadWrite, path));
    // The position becomes 6144 - 100 = 6044, so the first Read gets the last 100 bytes and the
    // second finds nothing left.
    ASSERT_TRUE(file.Seek(-100, CSimpleFile::SeekFrom::End));
    EXPECT_EQ(file.Read(2048, block.data()), 100u);
    EXPECT_EQ(file.Read(2048, block.data()), 0u);
    EXPECT_EQ(file.GetPath(), path);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetPath(), "");
    EXPECT_FALSE(file.WriteAt(0, blockA.data(), 1));
}

TEST_F(FileUtilTest, AppendModeWritesAtTheEndAndCannotRead)
{
    const std::string path = PathOf("log.txt");
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the wrapper opens it.
        std::ofstream(path) << "first ";
    }
    CSimpleFile file;
    ASSERT_TRUE(file.Open(CSimpleFile::kModeAppend, path));
    ASSERT_TRUE(file.Write("second", 6));
    char buffer[8];
    EXPECT_EQ(file.Read(sizeof buffer, buffer), 0u);
    EXPECT_FALSE(file.ReadAt(0, buffer, 1));
    file.Close();
    EXPECT_EQ(Contents(path), "first second");

    // 7 is none of the mode constants. The next call has a valid mode but a missing parent folder,
    // which Open does not create.
    EXPECT_FALSE(file.Open(7, path));
    EXPECT_FALSE(file.Open(CSimpleFile::kModeAppend, PathOf("missing/x.txt")));
}

TEST_F(FileUtilTest, ReadModeNeverCreatesAndNeverWrites)
{
    // A file that vanished must stay gone: opening it for reading is a failure.
    CSimpleFile file;
    EXPECT_FALSE(file.Open(CSimpleFile::kModeRead, PathOf("gone.zip")));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(Util_PathExists(PathOf("gone.zip")));

    const std::string path = PathOf("package.zip");
    {
        std::ofstream(path) << "0123456789";
    }
    ASSERT_TRUE(file.Open(CSimpleFile::kModeRead, path));
    char buffer[4] = {};
    EXPECT_EQ(file.Read(sizeof buffer, buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // The earlier Read left the position at 4; ReadAt ignores it and takes bytes 6 to 9, ending
    // exactly at the end of the file.
    ASSERT_TRUE(file.ReadAt(6, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_FALSE(file.WriteAt(0, "xx", 2));
    EXPECT_FALSE(file.Write("xx", 2));
    EXPECT_FALSE(file.Truncate(0));
    file.Close();
    // Proves that the three refused calls changed nothing, beyond having returned false.
    EXPECT_EQ(Contents(path), "0123456789");
}

TEST_F(FileUtilTest, ReadAtMostCountsWhatTheFileHolds)
{
    const std::string path = PathOf("tail.dat");
    {
        // 100 bytes in two runs: a read at offset 60 must return only 'z', so data taken from the
        // wrong offset shows up.
        std::ofstream(path) << std::string(60, 'a') << std::string(40, 'z');
    }
    struct Case {
        uint64_t offset;
        size_t n;
        int64_t expected;
    };
    const Case cases[] = {
        {0, 60, 60},   // whole request inside the file
        {60, 64, 40},  // short at the end: only the tail
        {99, 64, 1},   // last byte
        {100, 64, 0},  // at the end
        {5000, 64, 0}, // past the end
        {10, 0, 0},    // nothing asked
    };
    for (int32_t mode : {CSimpleFile::kModeRead, CSimpleFile::kModeReadWrite}) {
        CSimpleFile file;
        ASSERT_TRUE(file.Open(mode, path));
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " offset " << c.offset);
            // '.' does not occur in the file, so any byte written beyond the returned count is
            // noticed.
            std::string buffer(64, '.');
            EXPECT_EQ(file.ReadAtMost(c.offset, buffer.data(), c.n), c.expected);
            // substr throws when its start lies beyond the string, so the offset is capped at the
            // length, 100. Offset 5000 becomes substr(100, 0), an empty string.
            const std::string want = Contents(path).substr(std::min<uint64_t>(c.offset, 100),
                                                           static_cast<size_t>(c.expected));
            EXPECT_EQ(buffer.substr(0, want.size()), want);
            // Bytes past the count are left as they were.
            EXPECT_EQ(buffer.substr(want.size()), std::string(64 - want.size(), '.'));
        }
    }

    // Failures are -1, never a count: closed, a mode that cannot read, an offset out of range.
    char byte = 0;
    CSimpleFile file;
    EXPECT_EQ(file.ReadAtMost(0, &byte, 1), -1);
    ASSERT_TRUE(file.Open(CSimpleFile::kModeAppend, path));
    EXPECT_EQ(file.ReadAtMost(0, &byte, 1), -1);
    ASSERT_TRUE(file.Open(CSimpleFile::kModeRead, path));
    // This offset is too large for a signed 64-bit file offset, so it has to be refused instead of
    // turning negative.
    EXPECT_EQ(file.ReadAtMost(UINT64_MAX - 1, &byte, 1), -1);
    EXPECT_EQ(file.ReadAtMost(0, nullptr, 1), -1);
}

TEST_F(FileUtilTest, ShareLocksTakenAtOpen)
{
    using Share = CSimpleFile::Share;
    const std::string path = PathOf("shared.dat");
    {
        std::ofstream(path) << "content";
    }
    struct Case {
        const char* name;
        int32_t firstMode;
        Share first;
        int32_t secondMode;
        Share second;
        bool secondOpens;
    };
    constexpr int32_t kRead = CSimpleFile::kModeRead;
    constexpr int32_t kReadWrite = CSimpleFile::kModeReadWrite;
    const Case cases[] = {
        {"readers share", kRead, Share::DenyWrite, kRead, Share::DenyWrite, true},
        {"a reader keeps a writer out", kRead, Share::DenyWrite, kReadWrite, Share::Exclusive,
         false},
        {"a writer keeps a reader out", kReadWrite, Share::Exclusive, kRead, Share::DenyWrite,
         false},
        {"a writer keeps a writer out", kReadWrite, Share::Exclusive, kReadWrite, Share::Exclusive,
         false},
        {"an unlocked opener holds nobody off", kReadWrite, Share::DenyNone, kReadWrite,
         Share::Exclusive, true},
        {"an unlocked opener is not held off", kReadWrite, Share::Exclusive, kRead, Share::DenyNone,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // flock locks belong to the open file description, so two separate openings conflict even
        // within one process. That is what lets one test play both sides.
        CSimpleFile first, second;
        ASSERT_TRUE(first.Open(c.firstMode, path, c.first));
        // This goes through the UTF-16 overload. Copying char by char into char16_t is a correct
        // conversion only for ASCII paths.
        EXPECT_EQ(second.Open(c.secondMode, std::u16string(path.begin(), path.end()), c.second),
                  c.secondOpens);
        EXPECT_EQ(second.IsOpen(), c.secondOpens);
        if (!c.secondOpens) {
            EXPECT_EQ(second.GetPath(), "");
            // Closing the holder releases its lock.
            first.Close();
            // The same object, mode and lock that just failed must now succeed, which shows that
            // the held lock was the cause and that a failed Open leaves the object usable.
            EXPECT_TRUE(second.Open(c.secondMode, path, c.second));
        }
    }
    EXPECT_EQ(Contents(path), "content");
}

TEST_F(FileUtilTest, RegularOnlyRefusesLinksAndSpecialFilesAndTouchesNothing)
{
    const std::string target = PathOf("target");
    std::ofstream(target, std::ios::binary) << "keep me";
    const std::string link = PathOf("link");
    const std::string dangling = PathOf("dangling");
    const std::string fifo = PathOf("fifo");
    const std::string folder = PathOf("folder");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The target does not exist, so an opening that creates files and follows links would make
    // "nowhere".
    ASSERT_EQ(symlink(PathOf("nowhere").c_str(), dangling.c_str()), 0);
    // A plain blocking open of a FIFO for reading waits for a writer, so this case also shows that
    // the refusal returns at once.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);

    CSimpleFile file;
    for (const std::string& path : {link, dangling, fifo, folder}) {
        SCOPED_TRACE(path);
        for (int32_t mode : {CSimpleFile::kModeRead, CSimpleFile::kModeReadWrite}) {
            EXPECT_FALSE(file.Open(mode, path, CSimpleFile::Share::Exclusive,
                                   CSimpleFile::Follow::RegularOnly));
            EXPECT_FALSE(file.IsOpen());
        }
    }
    EXPECT_EQ(Contents(target), "keep me");
    EXPECT_FALSE(fs::exists(PathOf("nowhere"))) << "created through a dangling link";

    // A link is followed as before unless asked not to.
    ASSERT_TRUE(file.Open(CSimpleFile::kModeRead, link));
    file.Close();
    // A regular file, new or existing, opens and is written as usual, created 0600.
    const std::string fresh = PathOf("fresh");
    ASSERT_TRUE(file.Open(CSimpleFile::kModeReadWrite, fresh, CSimpleFile::Share::Exclusive,
                          CSimpleFile::Follow::RegularOnly));
    EXPECT_TRUE(file.WriteAt(0, "abc", 3));
    file.Close();
    EXPECT_EQ(Contents(fresh), "abc");
    EXPECT_EQ(ModeOf(fresh), 0600u);
    // The second opening finds the file already there, so RegularOnly is covered both for creating
    // and for reopening, and the bytes written before must still be readable.
    ASSERT_TRUE(file.Open(CSimpleFile::kModeReadWrite, fresh, CSimpleFile::Share::DenyNone,
                          CSimpleFile::Follow::RegularOnly));
    char buffer[3] = {};
    EXPECT_TRUE(file.ReadAt(0, buffer, 3));
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

// A name given with a folder's descriptor is opened in that folder, whatever the working folder
// is, and a link planted under the name is still refused.
TEST_F(FileUtilTest, NameOpensInTheFolderGivenByItsDescriptor)
{
    fs::create_directory(PathOf("sub"));
    std::ofstream(PathOf("victim"), std::ios::binary) << "keep me";
    ASSERT_EQ(symlink(PathOf("victim").c_str(), PathOf("sub/planted").c_str()), 0);
    // O_DIRECTORY makes the open fail for anything but a folder. The test owns this descriptor and
    // closes it itself at the end.
    const int folder = ::open(PathOf("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);

    CSimpleFile file;
    ASSERT_TRUE(file.Open(CSimpleFile::kModeReadWrite, "part", CSimpleFile::Share::Exclusive,
                          CSimpleFile::Follow::RegularOnly, folder));
    EXPECT_TRUE(file.WriteAt(0, "abc", 3));
    file.Close();
    EXPECT_EQ(Contents(PathOf("sub/part")), "abc");
    // Had the descriptor been ignored, the relative name would have landed here.
    EXPECT_FALSE(fs::exists(fs::current_path() / "part"));

    // The link leads to an existing regular file, so the link itself is the only ground for
    // refusal.
    EXPECT_FALSE(file.Open(CSimpleFile::kModeReadWrite, "planted", CSimpleFile::Share::Exclusive,
                           CSimpleFile::Follow::RegularOnly, folder));
    EXPECT_EQ(Contents(PathOf("victim")), "keep me");
    ::close(folder);
}

TEST_F(FileUtilTest, EmptyFileCreatesOrTruncates)
{
    const std::string path = PathOf("state.dat");
    ASSERT_TRUE(Util_EmptyFile(path));
    // Needed beside the content check, because Contents gives "" for a missing file too.
    EXPECT_TRUE(Util_PathExists(path));
    EXPECT_EQ(Contents(path), "");
    {
        std::ofstream(path) << "content";
    }
    ASSERT_TRUE(Util_EmptyFile(std::u16string(path.begin(), path.end())));
    EXPECT_EQ(Contents(path), "");
    EXPECT_FALSE(Util_EmptyFile(PathOf("missing/state.dat")));
    EXPECT_FALSE(Util_PathExists(PathOf("nothing")));
}

TEST_F(FileUtilTest, DirectoryTreeKeepsOnlyTheLastFolderPrivateAndReportsFailure)
{
    // The folder asked for is the service's alone; parents the call makes stay passable, so
    // a sibling such as the update folder can be reached by its group. The umask does not
    // narrow them.
    const std::string leaf = PathOf("a/b/c");
    // Under this umask a requested 0755 would come out as 0755 & ~077 = 0700, so finding 0755 on
    // the parents shows that their mode was not narrowed.
    const mode_t umaskBefore = umask(077);
    ASSERT_TRUE(Util_CreateDirectoryTree(leaf + "/", true));
    umask(umaskBefore);
    EXPECT_EQ(ModeOf(PathOf("a")), 0755u);
    EXPECT_EQ(ModeOf(PathOf("a/b")), 0755u);
    EXPECT_EQ(ModeOf(leaf), 0700u);

    // An existing folder is left as it is.
    ASSERT_EQ(chmod(PathOf("a").c_str(), 0750), 0);
    ASSERT_TRUE(Util_CreateDirectoryTree(PathOf("a/b/d"), true));
    EXPECT_EQ(ModeOf(PathOf("a")), 0750u);
    EXPECT_TRUE(Util_CreateDirectoryTree(leaf, true));

    // A file in the way, or an empty path, is a failure.
    {
        std::ofstream(PathOf("file")) << "x";
    }
    // The name exists but is no folder, so existence alone is not success. The next path would
    // need a folder inside a regular file.
    EXPECT_FALSE(Util_CreateDirectoryTree(PathOf("file"), false));
    EXPECT_FALSE(Util_CreateDirectoryTree(PathOf("file/sub"), false));
    EXPECT_FALSE(Util_CreateDirectoryTree(std::string(), false));
}

// Only the last "/" counts: "a/b/" gives "a/b", so a trailing slash is not ignored here as it is
// when creating folders. "/f.txt" and "f.txt" both give an empty parent, so callers can't tell the
// root from no folder at all.
TEST(FileUtil, ParentFolder)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/a/f.txt", "/a"}, {"f.txt", ""}, {"/f.txt", ""}, {"a/b/", "a/b"}, {"", ""},
    };
    for (const auto& [path, parent] : cases) {
        EXPECT_EQ(Util_GetParentFolder(std::string_view(path)), parent) << path;
        EXPECT_EQ(Util_GetParentFolder(std::u16string(path.begin(), path.end())),
                  std::u16string(parent.begin(), parent.end()));
    }
}

} // namespace
