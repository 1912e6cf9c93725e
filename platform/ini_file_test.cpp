/*
 * Checks the settings format on three levels: parsing and number reading on text in memory, reads
 * and writes on a real file, and two threads writing at once. The file tests compare the raw bytes
 * after a write, because a lookup alone would not show a lost comment, a changed line break or a
 * misplaced key. Each of them works in a folder of its own.
 */
#include "platform/ini_file.h"
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace velmo::platform
{
namespace
{

namespace fs = std::filesystem;

// SetUp makes the folder but not the file, so a test that skips Put starts with a missing file.
class IniFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and the test's name keep runs going on at the same time out of each
        // other's folders.
        m_folder = fs::temp_directory_path() /
                   ("velmo-ini-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left a folder under a reused process id.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        m_path = (m_folder / "Options.ini").string();
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Replaces the whole file. The stream closes at the end of the function, so the bytes are
    // written out before the test goes on.
    void Put(const std::string& bytes) const
    {
        std::ofstream out(m_path, std::ios::binary);
        out << bytes;
    }
    std::string Bytes() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    fs::path m_folder;
    std::string m_path;
};

TEST(IniDocument, LookupRules)
{
    // "[Broken" has no "]" and is an ordinary line, so "x" belongs to the second "[secheduling]"
    // and a lookup, which stops at the first, misses it. "top" stands before any header and
    // belongs to no section.
    auto doc = IniDocument::Parse("\xEF\xBB\xBF"
                                  "top=outside any section\r\n"
                                  "[Secheduling]\r\n"
                                  "  EnableSecheduled =  TRUE  \r\n"
                                  "SecheduleTime=\r\n"
                                  "not a key line\r\n"
                                  "EnableSecheduled=second is ignored\r\n"
                                  "[ Advanced ]\r\n"
                                  "Domain=corp\r\n"
                                  "Path=a=b\r\n"
                                  "[secheduling]\r\n"
                                  "Later=only in the second section\r\n"
                                  "[Broken\r\n"
                                  "x=in the second section\r\n");
    struct Case {
        std::u16string section, key;
        std::optional<std::u16string> value;
    } cases[] = {
        {u"secheduling", u"enablesecheduled", u"TRUE"}, // case and blanks do not matter
        {u"Secheduling", u"SecheduleTime", u""},        // present but empty
        {u"Secheduling", u"Missing", std::nullopt},
        {u"Secheduling", u"not a key line", std::nullopt},
        {u"Secheduling", u"Later", std::nullopt}, // the first matching section wins
        {u"Advanced", u"Domain ", u"corp"},       // the key "Domain " finds "Domain"
        {u"Advanced", u"Path", u"a=b"},
        {u"Nowhere", u"top", std::nullopt},
        {u"secheduling", u"x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(doc.Get(c.section, c.key), c.value) << ToUtf8(c.section) << "/" << ToUtf8(c.key);
}

TEST(IniDocument, TextToIntReadsLeadingDigits)
{
    // 4294967295 is 2^32 - 1, which has all 32 bits set and so reads as -1. "09" shows that a
    // leading zero does not mean octal.
    struct Case {
        std::u16string text;
        std::int32_t value;
    } cases[] = {
        {u"42", 42},
        {u"  7x", 7},
        {u"-3", -3},
        {u"+5", 5},
        {u"abc", 0},
        {u"", 0},
        {u"2147483647", 2147483647},
        {u"4294967295", -1},
        {u"09", 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IniTextToInt(c.text), c.value) << ToUtf8(c.text);
}

TEST_F(IniFileTest, MissingFileAndEmptyValues)
{
    EXPECT_EQ(ReadIniString(m_path, u"A", u"k", u"dflt"), u"dflt");
    EXPECT_EQ(ReadIniInt(m_path, u"A", u"k", 9), 9);
    // "k" is present but empty, which the text and number readers treat differently; "n" has
    // digits followed by letters.
    Put("[A]\nk=\nn= 12abc\n");
    EXPECT_EQ(ReadIniString(m_path, u"A", u"k", u"dflt"), u"");
    EXPECT_EQ(ReadIniInt(m_path, u"A", u"k", 9), 9); // empty counts as missing for numbers
    EXPECT_EQ(ReadIniInt(m_path, u"A", u"n", 9), 12);
}

TEST_F(IniFileTest, WritesKeepOtherLinesAndFollowTheFileLayout)
{
    Put("; installed defaults\r\n"
        "[Advanced]\r\n"
        "SkipLockedFile = TRUE\r\n"
        "Password=old\r\n"
        "\r\n"
        "[Performance]\r\n"
        "AlwaysThrottle=FALSE\r\n");
    // Each call rewrites the result of the one before. The first finds its key in another case and
    // keeps the file's spelling, though the blanks around "=" go. UserName lands below Password,
    // above the blank line, and moves up when Password is deleted. The last call needs a new
    // section, which comes after a blank line.
    ASSERT_TRUE(WriteIniString(m_path, u"advanced", u"SKIPLOCKEDFILE", u"FALSE"));
    ASSERT_TRUE(WriteIniString(m_path, u"Advanced", u"UserName", u"bob"));
    ASSERT_TRUE(WriteIniString(m_path, u"Advanced", u"Password", std::nullopt));
    ASSERT_TRUE(WriteIniString(m_path, u"Secheduling", u"EveryDays", u"3"));
    EXPECT_EQ(Bytes(), "; installed defaults\r\n"
                       "[Advanced]\r\n"
                       "SkipLockedFile=FALSE\r\n"
                       "UserName=bob\r\n"
                       "\r\n"
                       "[Performance]\r\n"
                       "AlwaysThrottle=FALSE\r\n"
                       "\r\n"
                       "[Secheduling]\r\n"
                       "EveryDays=3\r\n");
    // Put creates the file with the process's default mode, so 0600 must come from the rewrites.
    EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(IniFileTest, LineBreaksCannotAddKeysOrSections)
{
    Put("[Advanced]\nProxyAddress=proxy\n");
    // The first value would add a section and the second a key if written as they are. The length
    // 3 on the last keeps its NUL, where the literal alone would end at "x".
    const std::u16string bad[] = {u"x\n[Evil]\nk=v", u"x\rEnableProxy=FALSE",
                                  std::u16string(u"x\0y", 3)};
    for (const auto& value : bad) {
        std::string error;
        EXPECT_FALSE(WriteIniString(m_path, u"Advanced", u"ProxyAddress", value, &error));
        EXPECT_FALSE(error.empty());
    }
    // Names are checked as well, and a refused batch writes nothing.
    EXPECT_FALSE(WriteIniString(m_path, u"A]\n[B", u"k", u"v"));
    EXPECT_FALSE(WriteIniString(m_path, u"Advanced", u"k=v", u"v"));
    EXPECT_FALSE(WriteIniString(m_path, u"Advanced", u"", u"v"));
    // The first change is acceptable by itself; only the second holds a line break. "fine" must
    // therefore not reach the file either.
    EXPECT_FALSE(WriteIniChanges(
        m_path, {{u"Advanced", u"ProxyAddress", u"fine"}, {u"Advanced", u"Password", u"a\nb"}}));
    EXPECT_EQ(Bytes(), "[Advanced]\nProxyAddress=proxy\n");
}

// Every write replaces the whole file, so a writer working from a stale copy would wipe out the
// other's latest key. The prefixes 'a' and 'b' keep the keys apart, so all 400 must be there at
// the end.
TEST_F(IniFileTest, ConcurrentWritersLoseNoUpdate)
{
    auto writer = [this](char16_t name) {
        for (int i = 0; i < 200; ++i) {
            std::u16string key = name + ToUtf16(std::to_string(i));
            // A failed ASSERT leaves only this lambda: that writer stops, while the other thread
            // and the checks below still run.
            ASSERT_TRUE(WriteIniString(m_path, u"Load", key, ToUtf16(std::to_string(i))));
        }
    };
    std::thread first(writer, u'a');
    std::thread second(writer, u'b');
    first.join();
    second.join();
    auto doc = LoadIniFile(m_path);
    for (char16_t name : {u'a', u'b'}) {
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(doc.Get(u"Load", name + ToUtf16(std::to_string(i))),
                      ToUtf16(std::to_string(i)));
    }
}

} // namespace
} // namespace velmo::platform
