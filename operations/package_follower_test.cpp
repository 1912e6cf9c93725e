#include "operations/package_follower.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "operations/file_access.h"
#include "operations/operations_test_support.h"
#include "operations/restore_placing.h"
#include "operations/zip_package.h"
#include "platform/utf16.h"

namespace
{

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Text(size_t size)
{
    static const char* const kWords[] = {"folder ", "backup ", "restore ", "stone\n", "river "};
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += kWords[(i * 7 + i / 3) % 5];
    text.resize(size);
    return text;
}

std::u16string Md5Of(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_md5(), nullptr);
    return Util_DigestText(md, length);
}

// What a new file without a name holds, read through the descriptor's link.
std::string Held(const OwnedFd& file)
{
    return ReadFile("/proc/self/fd/" + std::to_string(file.Get()));
}

class PackageFollowerTest : public ::testing::Test
{
  protected:
    // A package of content made by our own writer (stored when it does not shrink) or by
    // Info-ZIP with the options ("stdin": from standard input, its check byte the time's).
    std::string Package(const std::string& content, const std::string& maker)
    {
        const std::string source = m_root.Write("src/entry.bin", content);
        const std::string package = m_root.Path() + "/package.zip";
        std::filesystem::remove(package);
        if (maker == "ours" || maker == "ours, sizes unsaid") {
            const std::string data = m_root.Path() + "/data";
            std::filesystem::create_directories(data);
            MyZipProgress progress;
            const ZipPackageResult packed =
                ZipFileWithPassword(data, u"entry.bin", ToUtf16(source), u"pw", progress);
            EXPECT_EQ(packed.value, kZipSucceeded);
            std::filesystem::rename(ToUtf8(packed.packagePath), package);
        } else {
            const std::string command =
                maker == "stdin"
                    ? "zip -q -P 'pw' '" + package + "' - < '" + source + "'"
                    : "zip -q -j " + maker + " -P 'pw' '" + package + "' '" + source + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
        std::string bytes = ReadFile(package);
        // As a writer that cannot seek back leaves it: the sizes only in the trailing
        // descriptor (and the directory).
        if (maker == "ours, sizes unsaid") {
            EXPECT_EQ(bytes[6] & 0x08, 0x08);
            std::fill(bytes.begin() + 14, bytes.begin() + 26, '\0');
        }
        return bytes;
    }

    PlacingRequest Request(uint64_t listedSize, const std::string& password = "pw")
    {
        std::filesystem::create_directories(m_root.Path() + "/target");
        PlacingRequest request;
        request.root = ToUtf16(m_root.Path());
        request.caller = geteuid();
        request.targetPath = ToUtf16(m_root.Path() + "/target/file.bin");
        request.zipPassword = ToUtf16(password);
        request.fileSize = listedSize;
        return request;
    }

    // Follows the package as a download writes it, block by block, from a thread of its own;
    // the download ends short after cutAt bytes when cutAt is given.
    std::optional<PackageFollower::Unpacked> Follow(const std::string& package,
                                                    const PlacingRequest& request,
                                                    std::optional<size_t> cutAt = std::nullopt)
    {
        const std::string path = m_root.Path() + "/target/file.bin.Velmo";
        {
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                << std::string(package.size(), '\0');
        }
        OwnedFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        auto written = std::make_shared<WrittenPackage>();
        std::shared_ptr<PackageFollower> follower = PackageFollower::Start(
            request, OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), written);
        EXPECT_TRUE(follower);
        std::thread download([&] {
            const size_t end = cutAt.value_or(package.size());
            for (size_t at = 0; at < end; at += 40960) {
                const size_t length = std::min<size_t>(40960, end - at);
                EXPECT_EQ(::pwrite(writer.Get(), package.data() + at, length,
                                   static_cast<off_t>(at)),
                          static_cast<ssize_t>(length));
                written->Grew(at + length);
            }
            written->Ended(!cutAt.has_value());
        });
        std::optional<PackageFollower::Unpacked> unpacked = follower->Take();
        download.join();
        return unpacked;
    }

    // The files in the target's folder, by name.
    std::set<std::string> Names()
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_root.Path() + "/target"))
            names.insert(entry.path().filename().string());
        return names;
    }

    TempFolder m_root;
};

// The entry comes out whole, as each writer packed it, with its size, CRC and MD5.
TEST_F(PackageFollowerTest, UnpacksWhatEachWriterPackedAsItComes)
{
    struct Case {
        const char* what;
        std::string content;
        std::string maker;
    };
    const std::vector<Case> cases = {
        {"our writer, deflated", Text(3 << 20), "ours"},
        {"our writer, stored", RandomBytes(2 << 20, 5), "ours"},
        {"Info-ZIP, deflated", Text(1 << 20), "-6"},
        {"Info-ZIP, stored", RandomBytes(1 << 20, 6), "-0"},
        {"Info-ZIP from standard input", Text(1 << 20), "stdin"},
        {"deflated, its sizes only after the data", Text(1 << 20), "ours, sizes unsaid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string package = Package(c.content, c.maker);
        std::optional<PackageFollower::Unpacked> unpacked =
            Follow(package, Request(c.content.size()));
        ASSERT_TRUE(unpacked.has_value());
        EXPECT_EQ(unpacked->size, c.content.size());
        EXPECT_EQ(unpacked->digest, Md5Of(c.content));
        EXPECT_EQ(unpacked->crc, crc32(0, reinterpret_cast<const Bytef*>(c.content.data()),
                                       static_cast<uInt>(c.content.size())));
        EXPECT_TRUE(Held(unpacked->file) == c.content);
        // Nothing of it has a name.
        EXPECT_EQ(Names(), std::set<std::string>{"file.bin.Velmo"});
    }
}

// Whatever the follower cannot take whole gives nothing and leaves nothing: a download that
// ends short, a wrong password, another listed size, a stored entry whose end the header does
// not tell, damaged bytes (the MD5 is the placing's to check).
TEST_F(PackageFollowerTest, WhatItCannotTakeWholeGivesNothing)
{
    const std::string content = Text(1 << 20);
    const std::string deflated = Package(content, "-6");
    EXPECT_FALSE(Follow(deflated, Request(content.size()), deflated.size() / 2));
    EXPECT_FALSE(Follow(deflated, Request(content.size(), "other")));
    EXPECT_FALSE(Follow(deflated, Request(content.size() + 1)));
    EXPECT_FALSE(Follow(Package(RandomBytes(1 << 20, 7), "ours, sizes unsaid"), Request(1 << 20)));
    std::string damaged = deflated;
    damaged[damaged.size() / 2] ^= 0x20;
    std::optional<PackageFollower::Unpacked> unpacked = Follow(damaged, Request(content.size()));
    EXPECT_TRUE(!unpacked || unpacked->digest != Md5Of(content));
    EXPECT_EQ(Names(), std::set<std::string>{"file.bin.Velmo"});
}

// A stop ends the follower's wait for a download that stalls.
TEST_F(PackageFollowerTest, AStopEndsTheWaitAtOnce)
{
    const std::string package = Package(Text(1 << 20), "-6");
    const std::string path = m_root.Path() + "/target/file.bin.Velmo";
    std::filesystem::create_directories(m_root.Path() + "/target");
    std::ofstream(path, std::ios::binary) << package.substr(0, 40960);
    auto written = std::make_shared<WrittenPackage>();
    written->Grew(40960);
    std::shared_ptr<PackageFollower> follower = PackageFollower::Start(
        Request(1 << 20), OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), written);
    ASSERT_TRUE(follower);
    follower->Stop();
    EXPECT_FALSE(follower->Take());
}

} // namespace
