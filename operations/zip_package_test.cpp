#include "operations/zip_package.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>

#include "catalogue/package_growth.h"
#include "operations/operations_test_support.h"
#include "platform/utf16.h"

namespace
{

uint64_t CounterOf(const std::string& path)
{
    const size_t underscore = path.rfind('_');
    return std::stoull(path.substr(underscore + 1, path.size() - 4 - underscore - 1));
}

// A resume record of an earlier process may name a package that is gone since; a later process
// must not give a new package that name, or the resumed file would take it for its own.
TEST(PackageNames, ALaterProcessNamesNoPackageAsAnEarlierOneDid)
{
    // The later process runs this test again from its start: it finds the folder in its
    // environment.
    constexpr char kFolderVariable[] = "VELMO_PACKAGE_NAMES_FOLDER";
    std::string data;
    if (const char* inherited = std::getenv(kFolderVariable)) {
        data = inherited;
    } else {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmo-names-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        data = pattern;
        ::setenv(kFolderVariable, data.c_str(), 1);
    }
    const std::string answer = data + "/later.txt";

    // The later process: this test program started afresh, asked for the first name it gives.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::ofstream(answer)
                << velmo::platform::ToUtf8(Util_NextPackagePath(data, u"report.doc"));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string later;
    std::getline(std::ifstream(answer), later);

    // This process started first; the names it gives stay below the later one's.
    const std::string earlier = velmo::platform::ToUtf8(Util_NextPackagePath(data, u"report.doc"));
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.rfind(data + "/report_", 0), 0u) << later;
    EXPECT_LT(CounterOf(earlier), CounterOf(later)) << earlier << " / " << later;
    ::unsetenv(kFolderVariable);
    std::filesystem::remove_all(data);
}

void Put16(std::string& out, uint32_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

void Put32(std::string& out, uint32_t value)
{
    Put16(out, value & 0xffff);
    Put16(out, value >> 16);
}

uint32_t Get32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// Every byte of a package outside its enciphered data, as the zip layout gives it for one entry
// under the traditional cipher with the CRC in a trailing descriptor: the local header, and the
// descriptor, the central record (made on Unix, mode 0100666) and the end record.
struct GoldenLayout {
    std::string head;
    std::string tail; // descriptor, central record, end record
};

GoldenLayout LayoutOf(const std::string& name, const std::string& content, uint16_t method,
                      uint16_t flags, uint32_t packedSize, uint16_t dosTime, uint16_t dosDate)
{
    const uint32_t crc = static_cast<uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    const uint32_t size = static_cast<uint32_t>(content.size());
    GoldenLayout layout;
    std::string& head = layout.head;
    Put32(head, 0x04034b50);
    Put16(head, 20);
    Put16(head, flags);
    Put16(head, method);
    Put16(head, dosTime);
    Put16(head, dosDate);
    Put32(head, crc);
    Put32(head, packedSize);
    Put32(head, size);
    Put16(head, static_cast<uint32_t>(name.size()));
    Put16(head, 0);
    head += name;
    std::string& tail = layout.tail;
    Put32(tail, 0x08074b50);
    Put32(tail, crc);
    Put32(tail, packedSize);
    Put32(tail, size);
    std::string central;
    Put32(central, 0x02014b50);
    Put16(central, 0x033f);
    central += head.substr(4, 26);
    Put16(central, 0); // comment
    Put16(central, 0); // disk
    Put16(central, 0); // internal attributes
    Put32(central, 0100666u << 16);
    Put32(central, 0); // local header offset
    central += name;
    tail += central;
    const uint32_t centralAt = static_cast<uint32_t>(head.size() + packedSize + 16);
    Put32(tail, 0x06054b50);
    Put32(tail, 0);
    Put16(tail, 1);
    Put16(tail, 1);
    Put32(tail, static_cast<uint32_t>(central.size()));
    Put32(tail, centralAt);
    Put16(tail, 0);
    return layout;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// 2026-03-14 15:09:26 UTC: DOS time 15:09:26, date 2026-03-14.
constexpr uint16_t kDosTime = (15 << 11) | (9 << 5) | (26 / 2);
constexpr uint16_t kDosDate = ((2026 - 1980) << 9) | (3 << 5) | 14;

void SetKnownTime(const std::string& path)
{
    const timespec times[2] = {{1773500966, 0}, {1773500966, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string Noise(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string noise(size, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    return noise;
}

// The layout is that of the packages stored on the server so far; outside tools and earlier
// versions read them.
TEST(ZipPackage, ThePackageLayoutAroundTheCipheredDataIsTheStoredOne)
{
    TempFolder folder;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string noise = Noise(300 * 1024, 3);
    std::string prose;
    while (prose.size() < 200 * 1024)
        prose += "every version of the folder. " + std::to_string(prose.size() % 89) + "\n";
    struct Case {
        std::string name;
        std::string content;
        uint16_t method;
        uint16_t flags;
    };
    const std::vector<Case> cases = {
        {"noise.bin", noise, 0, 0x0009},
        {"prose.txt", prose, 8, 0x0009},
        {"Zürich.txt", prose.substr(0, 5000), 8, 0x0809},
        {"empty", "", 0, 0x0009},
    };
    MyZipProgress progress;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder.Write("src/" + c.name, c.content);
        SetKnownTime(source);
        const ZipPackageResult packed =
            ZipFileWithPassword(folder.Path() + "/data", velmo::platform::ToUtf16(c.name),
                                velmo::platform::ToUtf16(source), u"pw", progress);
        ASSERT_EQ(packed.value, kZipSucceeded);
        const std::string bytes = ReadAll(velmo::platform::ToUtf8(packed.packagePath));
        ASSERT_GT(bytes.size(), 30 + c.name.size());
        // Stored: the content behind the 12-byte cipher header; deflated: as the header says.
        const uint32_t packedSize =
            c.method == 0 ? static_cast<uint32_t>(c.content.size()) + 12 : Get32(bytes, 18);
        const GoldenLayout layout =
            LayoutOf(c.name, c.content, c.method, c.flags, packedSize, kDosTime, kDosDate);
        ASSERT_EQ(bytes.size(), layout.head.size() + packedSize + layout.tail.size());
        EXPECT_EQ(bytes.substr(0, layout.head.size()), layout.head);
        EXPECT_EQ(bytes.substr(layout.head.size() + packedSize), layout.tail);
        EXPECT_EQ(packed.packageSize, bytes.size());
        EXPECT_TRUE(Util_IsWholePackage(velmo::platform::ToUtf8(packed.packagePath)));
    }
    ::unsetenv("TZ");
    ::tzset();
}

// A file to be stored goes on while its package is written: it is described at once as the
// whole package will be (its size, the file's digest) with its first bytes final, then grows to
// the layout above, which outside tools read; a package cut short anywhere, or whose end is
// damaged, is not whole.
TEST(ZipPackage, AStoredFileGoesOnWhileItsPackageIsWritten)
{
    TempFolder folder;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string content = Noise(700 * 1024 + 77, 8);
    const std::string source = folder.Write("src/film.bin", content);
    SetKnownTime(source);
    MyZipProgress progress;
    ZipPackageResult described;
    std::shared_ptr<PackageGrowth> growth;
    size_t writtenAtHandOver = 0;
    const ZipPackageResult packed = ZipFileWithPassword(
        folder.Path() + "/data", u"film.bin", velmo::platform::ToUtf16(source), u"pw", progress,
        u"/", false, kZipPackageLimit,
        [&](const ZipPackageResult& what, const std::shared_ptr<PackageGrowth>& grows) {
            described = what;
            growth = grows;
            writtenAtHandOver = ReadAll(velmo::platform::ToUtf8(what.packagePath)).size();
            return true;
        });
    ::unsetenv("TZ");
    ::tzset();
    ASSERT_EQ(packed.value, kZipSucceeded);
    EXPECT_TRUE(packed.handedOver);
    ASSERT_NE(growth, nullptr);
    EXPECT_EQ(growth->Current(), PackageGrowth::State::Whole);
    const std::string path = velmo::platform::ToUtf8(packed.packagePath);
    const std::string bytes = ReadAll(path);
    const GoldenLayout layout = LayoutOf("film.bin", content, 0, 0x0009,
                                         static_cast<uint32_t>(content.size()) + 12, kDosTime,
                                         kDosDate);
    EXPECT_EQ(writtenAtHandOver, layout.head.size() + 12) << "the local header and cipher header";
    ASSERT_EQ(bytes.size(), layout.head.size() + content.size() + 12 + layout.tail.size());
    EXPECT_EQ(bytes.substr(0, layout.head.size()), layout.head);
    EXPECT_EQ(bytes.substr(bytes.size() - layout.tail.size()), layout.tail);
    EXPECT_EQ(described.packagePath, packed.packagePath);
    EXPECT_EQ(described.packageSize, bytes.size());
    EXPECT_EQ(growth->Size(), bytes.size());
    EXPECT_EQ(described.signature, packed.signature);
    EXPECT_EQ(velmo::platform::ToUtf8(packed.signature), Md5sum(source));
    EXPECT_EQ(CommandOutput("unzip -p -P pw '" + path + "'"), content);

    EXPECT_TRUE(Util_IsWholePackage(path));
    for (const size_t cut : {size_t{0}, size_t{29}, layout.head.size() + 12, bytes.size() / 2,
                             bytes.size() - layout.tail.size(), bytes.size() - 22,
                             bytes.size() - 1}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                       static_cast<long>(cut));
        EXPECT_FALSE(Util_IsWholePackage(path)) << "cut at " << cut;
    }
    std::string damaged = bytes;
    damaged[damaged.size() - 6] ^= 0x40; // the central directory's offset
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(damaged.data(),
                                                                   static_cast<long>(damaged.size()));
    EXPECT_FALSE(Util_IsWholePackage(path));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes << "more";
    EXPECT_FALSE(Util_IsWholePackage(path));
}

// The file written between the two reads, or a stop meanwhile: the package fails (or stops)
// after it went on, its growth says so, and it is removed.
TEST(ZipPackage, APackageThatWentOnFailsWhenItsFileChangesOrAStopComes)
{
    TempFolder folder;
    const std::string content = Noise(500 * 1024, 9);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "changed");
        const std::string source = folder.Write("src/busy.bin", content);
        MyZipProgress progress;
        std::shared_ptr<PackageGrowth> growth;
        const ZipPackageResult packed = ZipFileWithPassword(
            folder.Path() + "/data", u"busy.bin", velmo::platform::ToUtf16(source), u"pw",
            progress, u"/", false, kZipPackageLimit,
            [&](const ZipPackageResult&, const std::shared_ptr<PackageGrowth>& grows) {
                growth = grows;
                if (stop) {
                    progress.SetAbort(true);
                } else {
                    std::fstream file(source, std::ios::binary | std::ios::in | std::ios::out);
                    file.seekp(1000);
                    file.put('x');
                }
                return true;
            });
        EXPECT_TRUE(packed.handedOver);
        EXPECT_NE(packed.value, kZipSucceeded);
        if (!stop) {
            EXPECT_EQ(packed.value, kZipSourceChanged);
        }
        ASSERT_NE(growth, nullptr);
        EXPECT_EQ(growth->Current(),
                  stop ? PackageGrowth::State::Stopped : PackageGrowth::State::Failed);
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path() + "/data"));
    }
}

} // namespace
