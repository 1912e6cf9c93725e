#include "operations/package_entry_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include "operations/operations_test_support.h"
#include "operations/zip_package.h"
#include "platform/utf16.h"

namespace
{

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Text(size_t size)
{
    static const char* const kWords[] = {"folder ", "backup ", "restore ", "stone\n", "river "};
    std::mt19937 random(7);
    std::string text;
    while (text.size() < size)
        text += kWords[random() % 5];
    text.resize(size);
    return text;
}

std::string Noise(size_t size)
{
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Reads the package's first entry in pieces of the given size; nullopt when it cannot be opened
// or a read fails.
std::optional<std::string> ReadEntry(const std::string& package, const std::string& password,
                                     size_t piece)
{
    int error = 0;
    zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr)
        return std::nullopt;
    std::optional<std::string> result;
    {
        PackageEntryReader reader;
        if (reader.Open(archive, 0, password)) {
            std::string plain;
            std::vector<char> buffer(piece);
            int64_t got = 0;
            while ((got = reader.Read(buffer.data(), buffer.size())) > 0)
                plain.append(buffer.data(), static_cast<size_t>(got));
            if (got == 0)
                result = std::move(plain);
        }
    }
    zip_discard(archive);
    return result;
}

// A package's first entry open for reading; the reader goes before its archive.
struct OpenEntry {
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive{nullptr, zip_discard};
    PackageEntryReader reader;
    bool open = false;
    explicit OpenEntry(const std::string& package)
    {
        int error = 0;
        archive.reset(zip_open(package.c_str(), ZIP_RDONLY, &error));
        open = archive != nullptr && reader.Open(archive.get(), 0, "pw");
    }
};

class PackageEntryReaderTest : public ::testing::Test
{
  protected:
    std::string Source(const std::string& content)
    {
        return m_root.Write("src/entry.bin", content);
    }

    // A package made by Info-ZIP's zip: its check byte is the CRC's high byte, or, when the
    // entry comes from standard input, the DOS time's.
    std::string InfoZip(const std::string& content, const std::string& options)
    {
        const std::string source = Source(content);
        const std::string package = m_root.Path() + "/infozip.zip";
        std::filesystem::remove(package);
        const std::string command =
            options == "stdin"
                ? "zip -q -P 'pw' '" + package + "' - < '" + source + "'"
                : "zip -q -j " + options + " -P 'pw' '" + package + "' '" + source + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return package;
    }

    TempFolder m_root;
};

TEST_F(PackageEntryReaderTest, ReadsWhatOtherWritersPacked)
{
    struct Case {
        const char* what;
        std::string content;
        std::string maker; // Info-ZIP options, "ours" or "python"
    };
    const std::vector<Case> cases = {
        {"deflated text over several raw pieces", Text(700 * 1024), "-6"},
        {"stored noise", Noise(300 * 1024), "-0"},
        {"deflated noise", Noise(100 * 1024), "-9"},
        {"one byte", "x", "-6"},
        {"empty", "", "-6"},
        {"from standard input, the check byte from the time", Text(90 * 1024), "stdin"},
        {"our own writer", Text(500 * 1024), "ours"},
        {"our own writer, stored", Noise(400 * 1024), "ours"},
        {"no password, deflated", Text(80 * 1024), "python"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string package;
        if (c.maker == "ours") {
            const std::string data = m_root.Path() + "/data";
            std::filesystem::create_directories(data);
            MyZipProgress progress;
            const ZipPackageResult packed = ZipFileWithPassword(
                data, u"entry.bin", velmo::platform::ToUtf16(Source(c.content)), u"pw", progress);
            ASSERT_EQ(packed.value, kZipSucceeded);
            package = velmo::platform::ToUtf8(packed.packagePath);
        } else if (c.maker == "python") {
            Source(c.content);
            package = m_root.Path() + "/python.zip";
            const std::string command = "python3 -c \"import zipfile; zipfile.ZipFile('" + package +
                                        "','w',zipfile.ZIP_DEFLATED).write('" + m_root.Path() +
                                        "/src/entry.bin','e')\"";
            ASSERT_EQ(std::system(command.c_str()), 0);
        } else {
            package = InfoZip(c.content, c.maker);
        }
        for (const size_t piece : {size_t{1000}, size_t{65536}}) {
            const std::optional<std::string> plain = ReadEntry(package, "pw", piece);
            ASSERT_TRUE(plain.has_value()) << piece;
            EXPECT_TRUE(*plain == c.content) << piece << ": " << plain->size() << " bytes";
        }
    }
}

// A package made on a computer in one zone is read on one in another, as a restore from
// another computer of the account is. The check byte holds the writer's local time; the reader
// turns the entry's time through its own zone, where that wall time may not exist (the hour a
// daylight-saving clock skips).
TEST_F(PackageEntryReaderTest, PackagesFromAnotherZoneAreRead)
{
    const char* const before = std::getenv("TZ");
    const std::string saved = before == nullptr ? "" : before;
    const auto zone = [](const char* name) {
        ::setenv("TZ", name, 1);
        ::tzset();
    };
    const std::string data = m_root.Path() + "/data";
    std::filesystem::create_directories(data);
    const std::string content = Text(50 * 1024);
    // 2026-03-29 02:30 and 2026-07-01 12:00 in UTC; the first is in Berlin's skipped hour.
    for (const time_t written : {time_t{1774751400}, time_t{1782907200}}) {
        SCOPED_TRACE(written);
        const std::string source = Source(content);
        const struct timespec times[2] = {{written, 0}, {written, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        zone("UTC");
        MyZipProgress progress;
        const ZipPackageResult packed = ZipFileWithPassword(
            data, u"entry.bin", velmo::platform::ToUtf16(source), u"pw", progress);
        ASSERT_EQ(packed.value, kZipSucceeded);
        zone("Europe/Berlin");
        const std::optional<std::string> plain =
            ReadEntry(velmo::platform::ToUtf8(packed.packagePath), "pw", 65536);
        zone(before == nullptr ? "UTC" : saved.c_str());
        ASSERT_TRUE(plain.has_value());
        EXPECT_TRUE(*plain == content);
    }
    if (before == nullptr)
        ::unsetenv("TZ");
    ::tzset();
}

// A wrong password is refused when the package is opened, or, the one time in 256 its check
// byte happens to pass, by the bytes that follow; damaged bytes fail the read, never give
// other bytes.
TEST_F(PackageEntryReaderTest, WrongPasswordsAndDamageFail)
{
    for (const char* options : {"-6", "-0"}) {
        SCOPED_TRACE(options);
        const std::string package = InfoZip(Text(200 * 1024), options);
        for (const char* password : {"", "pW", "pw ", "other"})
            EXPECT_FALSE(ReadEntry(package, password, 65536).has_value()) << password;

        const std::string good = ReadFile(package);
        // A byte of the entry's data, past its name and cipher header, flipped.
        for (const size_t offset : {size_t{100}, good.size() / 2}) {
            std::string bad = good;
            bad[offset] = static_cast<char>(bad[offset] ^ 0x20);
            WriteFile(package, bad);
            EXPECT_FALSE(ReadEntry(package, "pw", 65536).has_value()) << offset;
        }
        // The thread's inflate stream, left halfway by the damaged entry, serves the next.
        WriteFile(package, good);
        EXPECT_TRUE(ReadEntry(package, "pw", 65536) == Text(200 * 1024));
    }
}

// Two entries read together give each its own bytes, whatever their methods and sizes, and
// one that fails does not take the other with it.
TEST_F(PackageEntryReaderTest, TwoEntriesReadTogetherEachGiveTheirOwnBytes)
{
    struct Side {
        std::string content;
        std::string options;
        bool damaged = false;
    };
    const std::vector<std::pair<Side, Side>> cases = {
        {{Text(300 * 1024), "-6"}, {Text(200 * 1024 + 7), "-6"}},
        {{Noise(250 * 1024), "-0"}, {Text(400 * 1024), "-6"}},
        {{Noise(70 * 1024), "-0"}, {Noise(300 * 1024 + 1), "-0"}},
        {{"", "-6"}, {Noise(90 * 1024), "-9"}},
        {{Text(300 * 1024), "-6", true}, {Noise(200 * 1024), "-0"}},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        const Side sides[2] = {cases[n].first, cases[n].second};
        std::string packages[2];
        for (int i = 0; i < 2; ++i) {
            packages[i] = m_root.Path() + "/pair" + std::to_string(i) + ".zip";
            std::filesystem::rename(InfoZip(sides[i].content, sides[i].options), packages[i]);
            if (sides[i].damaged) {
                std::string bytes = ReadFile(packages[i]);
                bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
                WriteFile(packages[i], bytes);
            }
        }
        OpenEntry first(packages[0]);
        OpenEntry second(packages[1]);
        ASSERT_TRUE(first.open && second.open);
        std::string plain[2];
        bool failed[2] = {false, false};
        bool ended[2] = {false, false};
        std::vector<char> buffers[2] = {std::vector<char>(40000), std::vector<char>(65536)};
        while (!(ended[0] || failed[0]) || !(ended[1] || failed[1])) {
            int64_t got[2] = {0, 0};
            PackageEntryReader::ReadBoth(first.reader, buffers[0].data(), buffers[0].size(), got[0],
                                         second.reader, buffers[1].data(), buffers[1].size(),
                                         got[1]);
            for (int i = 0; i < 2; ++i) {
                if (got[i] < 0)
                    failed[i] = true;
                else if (got[i] == 0)
                    ended[i] = !failed[i];
                else
                    plain[i].append(buffers[i].data(), static_cast<size_t>(got[i]));
            }
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(failed[i], sides[i].damaged) << i;
            if (!sides[i].damaged) {
                EXPECT_TRUE(plain[i] == sides[i].content) << i << ": " << plain[i].size();
            }
        }
    }
}

} // namespace
