#include "operations/zip_package.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>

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
// under the traditional cipher with the CRC in a trailing descriptor: the local header, the
// descriptor, the central record (made on Unix, mode 0100666) and the end record. The layout is
// that of the packages stored on the server so far; outside tools and earlier versions read them.
TEST(ZipPackage, ThePackageLayoutAroundTheCipheredDataIsTheStoredOne)
{
    TempFolder folder;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::mt19937 random(3);
    std::string noise(300 * 1024, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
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
        // 2026-03-14 15:09:26 UTC: DOS time 15:09:26, date 2026-03-14.
        const timespec times[2] = {{1773500966, 0}, {1773500966, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        const uint16_t dosTime = (15 << 11) | (9 << 5) | (26 / 2);
        const uint16_t dosDate = ((2026 - 1980) << 9) | (3 << 5) | 14;
        const ZipPackageResult packed =
            ZipFileWithPassword(folder.Path() + "/data", velmo::platform::ToUtf16(c.name),
                                velmo::platform::ToUtf16(source), u"pw", progress);
        ASSERT_EQ(packed.value, kZipSucceeded);
        std::ifstream in(velmo::platform::ToUtf8(packed.packagePath), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        const size_t nameSize = c.name.size();
        ASSERT_GT(bytes.size(), 30 + nameSize);
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.content.data()),
                                        static_cast<uInt>(c.content.size())));
        const uint32_t size = static_cast<uint32_t>(c.content.size());
        // Stored: the content behind the 12-byte cipher header; deflated: as the header says.
        const uint32_t packedSize = c.method == 0 ? size + 12 : Get32(bytes, 18);
        std::string head;
        Put32(head, 0x04034b50);
        Put16(head, 20);
        Put16(head, c.flags);
        Put16(head, c.method);
        Put16(head, dosTime);
        Put16(head, dosDate);
        Put32(head, crc);
        Put32(head, packedSize);
        Put32(head, size);
        Put16(head, static_cast<uint32_t>(nameSize));
        Put16(head, 0);
        head += c.name;
        std::string tail;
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
        central += c.name;
        const uint32_t centralAt = static_cast<uint32_t>(head.size() + packedSize + tail.size());
        std::string end;
        Put32(end, 0x06054b50);
        Put32(end, 0);
        Put16(end, 1);
        Put16(end, 1);
        Put32(end, static_cast<uint32_t>(central.size()));
        Put32(end, centralAt);
        Put16(end, 0);
        ASSERT_EQ(bytes.size(), centralAt + central.size() + end.size());
        EXPECT_EQ(bytes.substr(0, head.size()), head);
        EXPECT_EQ(bytes.substr(head.size() + packedSize), tail + central + end);
        EXPECT_EQ(packed.packageSize, bytes.size());
    }
    ::unsetenv("TZ");
    ::tzset();
}

} // namespace
