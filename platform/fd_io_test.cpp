#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velmo::platform {
namespace {

// A read past the file's end is short, and short is a failure.
TEST(FdIo, ReadAllAtTakesExactlyTheBytesAskedOrFails)
{
    char path[] = "/tmp/velmo-fd-io-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, std::string_view("0123456789")));
    char buffer[8] = {};
    EXPECT_TRUE(ReadAllAt(fd, buffer, 4, 3));
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_TRUE(ReadAllAt(fd, buffer, 0, 10));
    EXPECT_FALSE(ReadAllAt(fd, buffer, 8, 5)) << "only five bytes stand there";
    close(fd);
    unlink(path);
    EXPECT_FALSE(ReadAllAt(-1, buffer, 1, 0));
}

} // namespace
} // namespace velmo::platform
