/*
 * Opens paths below a base folder in a real tree under /tmp and checks what comes back. The
 * fixture builds the base, a folder beside it that must stay untouched, and links from one into
 * the other; each test works from a descriptor of the base. A successful open is judged by inode,
 * content or mode, a refused one by -1 and mostly by errno as well. errno is cleared before the
 * calls whose code is compared, so a leftover value cannot pass for the expected one.
 */
#include "platform/path_beneath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::platform
{
namespace
{

namespace fs = std::filesystem;

// The mask can only be read by setting it, so it is 0 for a moment and then put back; a file
// created by another thread in between would get a wider mode.
mode_t CurrentUmask()
{
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// base/a/b/file.txt, base/a/link -> outside, base/a/flink -> outside/secret,
// base/a/dangling -> outside/new; outside/secret lies outside base.
class PathBeneath : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmo_beneath_XXXXXX";
        // mkdtemp writes the final name into tmpl, which is why tmpl is a writable array and root_
        // is set only after the call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        base_ = root_ / "base";
        outside_ = root_ / "outside";
        fs::create_directories(base_ / "a" / "b");
        fs::create_directories(outside_);
        std::ofstream(base_ / "a" / "b" / "file.txt") << "inside";
        std::ofstream(outside_ / "secret") << "secret";
        fs::create_directory_symlink(outside_, base_ / "a" / "link");
        fs::create_symlink(outside_ / "secret", base_ / "a" / "flink");
        // The target does not exist, so an O_CREAT open that followed this link would make
        // outside/new, which a test looks for.
        fs::create_symlink(outside_ / "new", base_ / "a" / "dangling");
        baseFd_ = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(baseFd_, 0);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when the descriptor may still be
        // -1.
        if (baseFd_ >= 0)
            ::close(baseFd_);
        fs::remove_all(root_);
    }

    static ino_t Inode(int fd)
    {
        struct stat st {
        };
        EXPECT_EQ(::fstat(fd, &st), 0);
        return st.st_ino;
    }
    // lstat does not follow a final link, so a link never passes here for the folder or file it
    // points to.
    static ino_t Inode(const fs::path& p)
    {
        struct stat st {
        };
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_ino;
    }

    fs::path root_, base_, outside_;
    int baseFd_ = -1;
};

TEST_F(PathBeneath, OpensFoldersAndFilesBelowTheBase)
{
    int dir = OpenDirBeneath(baseFd_, "a/b");
    ASSERT_GE(dir, 0);
    EXPECT_EQ(Inode(dir), Inode(base_ / "a" / "b"));
    EXPECT_TRUE(::fcntl(dir, F_GETFD) & FD_CLOEXEC);
    ::close(dir);

    // The empty path is the base itself, as a descriptor of its own.
    int self = OpenDirBeneath(baseFd_, "");
    ASSERT_GE(self, 0);
    // A separate descriptor lets the caller close the result without losing the base.
    EXPECT_NE(self, baseFd_);
    EXPECT_EQ(Inode(self), Inode(base_));
    ::close(self);

    int file = OpenFileBeneath(baseFd_, "a/b/file.txt", O_RDONLY);
    ASSERT_GE(file, 0);
    char buf[16] = {};
    EXPECT_EQ(::read(file, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "inside");
    EXPECT_TRUE(::fcntl(file, F_GETFD) & FD_CLOEXEC);
    ::close(file);
    // The one-call open gives the same file.
    int once = OpenBeneathAtOnce(baseFd_, "a/b/file.txt", O_RDONLY);
    ASSERT_GE(once, 0);
    EXPECT_EQ(Inode(once), Inode(base_ / "a" / "b" / "file.txt"));
    EXPECT_TRUE(::fcntl(once, F_GETFD) & FD_CLOEXEC);
    ::close(once);
    // Only -1 is checked: the header leaves naming the reason to the walk that callers fall back
    // on.
    EXPECT_EQ(OpenBeneathAtOnce(baseFd_, "a/flink", O_RDONLY), -1);

    // O_CREAT skips the one-call open, so this takes the walk and the final openat, which gets the
    // mode.
    int created = OpenFileBeneath(baseFd_, "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(created, 0);
    ::close(created);
    struct stat st {
    };
    ASSERT_EQ(::stat((base_ / "a" / "new.txt").c_str(), &st), 0);
    // The kernel takes the mask off the requested mode: 0640 under a mask of 077 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~CurrentUmask());
}

TEST_F(PathBeneath, RefusesLinksAndBadComponents)
{
    // file selects OpenFileBeneath over OpenDirBeneath; flags matter only for the former.
    struct Case {
        const char* rel;
        bool file;
        int flags;
        int err;
    } cases[] = {
        // A link anywhere below the base is never followed.
        {"a/link", false, 0, ELOOP},
        {"a/link/secret", true, O_RDONLY, ELOOP},
        {"a/flink", true, O_RDONLY, ELOOP},
        {"a/flink", true, O_WRONLY | O_TRUNC, ELOOP},
        {"a/dangling", true, O_WRONLY | O_CREAT, ELOOP},
        {"a/flink", true, O_PATH, ELOOP},
        // Components that could climb out or hide a second meaning.
        {"..", false, 0, EINVAL},
        {"a/../..", false, 0, EINVAL},
        {".", false, 0, EINVAL},
        {"a//b", false, 0, EINVAL},
        {"/a", false, 0, EINVAL},
        {"a/b/", false, 0, EINVAL},
        {"", true, O_RDONLY, EINVAL},
        {"../outside/secret", true, O_RDONLY, EINVAL},
        // Ordinary failures keep their own codes.
        {"a/missing", false, 0, ENOENT},
        {"a/b/file.txt/x", true, O_RDONLY, ENOTDIR},
        {"a/b/file.txt", false, 0, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        errno = 0;
        int fd = c.file ? OpenFileBeneath(baseFd_, c.rel, c.flags, 0600)
                        : OpenDirBeneath(baseFd_, c.rel);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.err);
        if (fd >= 0)
            ::close(fd);
    }
    // Nothing outside was created or cut.
    EXPECT_FALSE(fs::exists(outside_ / "new"));
    // The O_TRUNC case on a/flink would have left 0 bytes here had the link been followed.
    EXPECT_EQ(fs::file_size(outside_ / "secret"), 6u);
    errno = 0;
    EXPECT_EQ(OpenDirBeneath(-1, "a"), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(PathBeneath, TopFolderMayBeReachedThroughALink)
{
    fs::create_directory_symlink(base_, root_ / "chosen");
    int top = OpenDirFollowingTop((root_ / "chosen").string());
    ASSERT_GE(top, 0);
    EXPECT_EQ(Inode(top), Inode(base_));
    // Below the chosen folder, links are refused again.
    errno = 0;
    EXPECT_EQ(OpenDirBeneath(top, "a/link"), -1);
    EXPECT_EQ(errno, ELOOP);
    ::close(top);

    errno = 0;
    // O_DIRECTORY makes the open of a plain file fail instead of returning a descriptor.
    EXPECT_EQ(OpenDirFollowingTop((base_ / "a" / "b" / "file.txt").string()), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

// A folder swapped for a link after the walk began is not entered: the descriptor already
// held still names the folder, and a fresh walk refuses the link.
TEST_F(PathBeneath, FolderSwappedForALinkIsNotEntered)
{
    int a = OpenDirBeneath(baseFd_, "a");
    ASSERT_GE(a, 0);
    fs::rename(base_ / "a" / "b", base_ / "a" / "b.old");
    fs::create_directory_symlink(outside_, base_ / "a" / "b");
    errno = 0;
    // outside/secret exists, so following the new link would succeed; -1 therefore shows that the
    // link itself was refused.
    EXPECT_EQ(OpenFileBeneath(a, "b/secret", O_RDONLY), -1);
    EXPECT_EQ(errno, ELOOP);
    ::close(a);
}

} // namespace
} // namespace velmo::platform
