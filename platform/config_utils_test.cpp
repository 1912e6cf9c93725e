/*
 * Checks the configuration functions against real files and the real environment. Tests that touch
 * the store or Options.ini share a fixture that gives each a folder of its own and points the
 * program there through two environment variables; the Berlin tests set the time zone instead.
 * Several tests depend on the order of their steps: a value is read so that it is cached, changed
 * in the file and asked for again. Environment and time zone belong to the whole process, so these
 * tests cannot run side by side within one.
 */
#include "platform/config_utils.h"

#include "platform/atomic_file.h"
#include "platform/ini_file.h"
#include "platform/utf16.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmo::platform
{
namespace
{

namespace fs = std::filesystem;

class ConfigUtilsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel runs of the program apart. The folder is
        // cleared first in case an earlier run with the same id left files behind.
        m_folder = fs::temp_directory_path() /
                   ("velmo-config-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        // Only the path is set; the file appears with the first access to the store, which
        // UninstallValuesAreBuildSettings relies on.
        m_registry = (m_folder / "registry").string();
        ::setenv("VELMO_REGISTRY", m_registry.c_str(), 1);
        ::setenv("VELMO_PROGRAM_DIR", m_folder.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("VELMO_REGISTRY");
        ::unsetenv("VELMO_PROGRAM_DIR");
        fs::remove_all(m_folder);
    }

    fs::path m_folder;
    std::string m_registry;
};

TEST_F(ConfigUtilsTest, RegistryValuesThroughTheUtilFunctions)
{
    EXPECT_EQ(Util_WriteRegString(u" abc \t", u"UserName", u"SOFTWARE\\Velmo\\SignIn"), 1);
    EXPECT_EQ(Util_ReadRegString(u"UserName", u"SOFTWARE\\Velmo\\SignIn"), u"abc");
    EXPECT_EQ(Util_GetSignInUserName(), u"abc");
    // The length is given because the literal would otherwise end at its NUL and lose the tail.
    // The lower-case key must lead to the same entry that Util_GetLocalMachineGUID reads under its
    // mixed-case name.
    EXPECT_EQ(Util_WriteRegString(std::u16string(u" G-1 \0tail", 10), u"LocalMachineGUID",
                                  u"software\\velmo\\signin"),
              1);
    EXPECT_EQ(Util_GetLocalMachineGUID(), u"G-1");
    // Kept between writes, followed after one.
    EXPECT_EQ(Util_WriteRegString(u"G-2", u"LocalMachineGUID", u"SOFTWARE\\Velmo\\SignIn"), 1);
    EXPECT_EQ(Util_GetLocalMachineGUID(), u"G-2");
    EXPECT_EQ(Util_GetLocalMachineGUID(), u"G-2");

    EXPECT_EQ(Util_WriteRegDword(2, u"SOFTWARE\\Velmo\\Status", u"CurrentStatus"), 1);
    EXPECT_EQ(Util_ReadRegDword(u"SOFTWARE\\Velmo\\Status", u"CurrentStatus"), 2u);
    // A value of the other type reads as empty or 0.
    EXPECT_EQ(Util_ReadRegString(u"CurrentStatus", u"SOFTWARE\\Velmo\\Status"), u"");
    EXPECT_EQ(Util_ReadRegDword(u"SOFTWARE\\Velmo\\SignIn", u"UserName"), 0u);

    // Reading under a key that does not exist creates the key.
    EXPECT_EQ(Util_ReadRegDword(u"SOFTWARE\\Velmo\\Config", u"Nothing"), 0u);
    // Parsed straight from the file, because asking through a Util function would itself create
    // the key.
    auto doc = RegistryDocument::Parse(*ReadWholeFile(m_registry, 1 << 20), nullptr);
    ASSERT_TRUE(doc);
    EXPECT_NE(doc->FindKey("SOFTWARE\\Velmo\\Config"), nullptr);

    // A store that cannot be written gives 0, never a crash.
    ::setenv("VELMO_REGISTRY", (m_folder / "registry" / "below-a-file").c_str(), 1);
    // The registry path is a plain file by now, so nothing can be created below it.
    EXPECT_EQ(Util_WriteRegDword(1, u"SOFTWARE\\Velmo\\Status", u"CurrentStatus"), 0);
    EXPECT_EQ(Util_ReadRegString(u"UserName", u"SOFTWARE\\Velmo\\SignIn"), u"");
}

TEST_F(ConfigUtilsTest, UninstallValuesAreBuildSettings)
{
    EXPECT_FALSE(BuiltInSettings().displayVersion.empty());
    EXPECT_EQ(Util_ReadRegString(u"DisplayVersion", kUninstallKey),
              BuiltInSettings().displayVersion);
    EXPECT_EQ(Util_GetDisplayVersion(), BuiltInSettings().displayVersion);
    // The value name matches in any case, and the folder comes from the variable set by the
    // fixture. With that variable gone, the compiled-in folder is returned.
    EXPECT_EQ(Util_ReadRegString(u"install_dir", kUninstallKey), ToUtf16(m_folder.string()));
    ::unsetenv("VELMO_PROGRAM_DIR");
    EXPECT_EQ(Util_GetInstallDir(), BuiltInSettings().installDir);
    EXPECT_EQ(Util_WriteRegString(u"9.9.9", u"DisplayVersion", kUninstallKey), 0);
    // Even a read under a missing key would have created the file, so its absence shows that
    // neither the reads nor the refused write reached the store.
    EXPECT_FALSE(fs::exists(m_registry));
}

TEST_F(ConfigUtilsTest, ServerNameDefaultIsStoredOnceThenCached)
{
    BuildSettings settings{u"1.2.3", u"/opt/velmo", u"api.test", u"www.test"};
    ConfigCache cache([this] { return m_registry; }, settings);
    RegistryStore store(m_registry);
    EXPECT_EQ(cache.GetServerWebName(), u""); // no default of its own, and not cached
    EXPECT_EQ(cache.GetServerName(), u"api.test");
    EXPECT_EQ(ReadRegString(store, u"ServerName", u"SOFTWARE\\Velmo\\Server"), u"api.test");
    EXPECT_EQ(ReadRegString(store, u"ServerWebName", u"SOFTWARE\\Velmo\\Server"), u"www.test");
    EXPECT_EQ(ReadRegDword(store, u"SOFTWARE\\Velmo\\Backup", u"Backup"), 0u);
    // The first call found nothing and kept nothing, so this one reads again and finds the default
    // that GetServerName stored meanwhile.
    EXPECT_EQ(cache.GetServerWebName(), u"www.test");

    // Goes to the store past the cache, which keeps the name it has; the fresh cache at the end
    // finds this value.
    WriteRegString(store, u"127.0.0.1:8443", u"ServerName", u"SOFTWARE\\Velmo\\Server");
    EXPECT_EQ(cache.GetServerName(), u"api.test"); // the registry is not read again

    // Pointed at another store, the cache reads that one once.
    const std::string other = m_registry + ".other";
    std::string named = other;
    ConfigCache moved([&named] { return named; }, settings);
    WriteRegString(RegistryStore(other), u"10.0.0.1:443", u"ServerName",
                   u"SOFTWARE\\Velmo\\Server");
    EXPECT_EQ(moved.GetServerName(), u"10.0.0.1:443");
    named = m_registry;
    EXPECT_EQ(moved.GetServerName(), u"127.0.0.1:8443");
    EXPECT_EQ(moved.GetServerWebName(), u"www.test");
    fs::remove(other);

    ConfigCache fresh([this] { return m_registry; }, settings);
    EXPECT_EQ(fresh.GetServerName(), u"127.0.0.1:8443");
    EXPECT_EQ(fresh.GetClientVersion(), u"1.0.0");
    EXPECT_EQ(fresh.GetDisplayVersion(), u"1.2.3");
    EXPECT_FALSE(fresh.GetComputerName().empty());
}

// Four threads make 20 rounds each on one cache, so the first fill and later reads can overlap.
// Whichever thread comes first stores the default, and the others must see the same name.
TEST_F(ConfigUtilsTest, CachesAreSafeFromManyThreads)
{
    BuildSettings settings{u"1.2.3", u"/opt/velmo", u"api.test", u"www.test"};
    ConfigCache cache([this] { return m_registry; }, settings);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_EQ(cache.GetServerName(), u"api.test");
                EXPECT_FALSE(cache.GetComputerName().empty());
                EXPECT_EQ(cache.GetSystemCharset().empty(), false);
                EXPECT_EQ(Util_CreateGuidString().size(), 36u);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

// Empty pieces are dropped, but a piece that is no number counts as 0: "10.x.7" gives 10 * 1000000
// + 0 * 10000 + 7, while "1.2" has too few parts.
TEST(ConfigUtils, VersionNumbers)
{
    struct Case {
        std::u16string text;
        std::uint32_t number;
    } cases[] = {
        {u"1.2.3", 1020003},   {u"1.2", 0}, {u"1.2.3.4", 1020003}, {u"1..2.3", 1020003},
        {u"10.x.7", 10000007}, {u"", 0},    {u"4.0.397", 4000397},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util_VersionToNumber(c.text), c.number) << ToUtf8(c.text);
}

TEST(ConfigUtils, CharsetAndModulePath)
{
    EXPECT_EQ(SystemCharsetForLocale("zh_CN.UTF-8"), u"GB2312");
    EXPECT_EQ(SystemCharsetForLocale("en_US.UTF-8"), u"ANSI");
    EXPECT_EQ(SystemCharsetForLocale(""), u"ANSI");

    std::string folder = "/opt/velmo";
    EXPECT_TRUE(NormalizeModulePath(folder));
    EXPECT_EQ(folder, "/opt/velmo/");
    EXPECT_TRUE(NormalizeModulePath(folder));
    EXPECT_EQ(folder, "/opt/velmo/");
    std::string empty;
    EXPECT_FALSE(NormalizeModulePath(empty));
}

TEST(ConfigUtils, GuidTextsAreUpperCaseVersion4AndNew)
{
    // The third group starts with 4 because the version fills the high half of byte 6. The fourth
    // starts with 8, 9, A or B because the top two bits of byte 8 are fixed to 10.
    const auto form = ::testing::MatchesRegex(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::u16string first = Util_CreateGuidString();
    std::u16string second = Util_CreateGuidString();
    EXPECT_THAT(ToUtf8(first), form);
    EXPECT_THAT(ToUtf8(second), form);
    EXPECT_NE(first, second);
}

TEST_F(ConfigUtilsTest, SkipLockedFileDefaultsToSet)
{
    EXPECT_EQ(Util_IsSkipLockedFile(), 1);
    std::ofstream(m_folder / "Options.ini") << "[Advanced]\nSkipLockedFile=FALSE\n";
    EXPECT_EQ(Util_IsSkipLockedFile(), 0);
    // Rewritten in place with the same length, so neither inode nor size tells the two files
    // apart. The comparison minds case, so lower-case "false" leaves the option set.
    std::ofstream(m_folder / "Options.ini") << "[Advanced]\nSkipLockedFile=false\n";
    EXPECT_EQ(Util_IsSkipLockedFile(), 1);
}

// Read for every file a backup packs; a change made through the option writer (a new file
// renamed into place) counts from the next file on.
TEST_F(ConfigUtilsTest, BackupOpenFileFollowsEveryWrite)
{
    const std::string ini = (m_folder / "Options.ini").string();
    EXPECT_EQ(Util_IsBackupOpenFile(), 0); // no file
    // Only the exact text FALSE or a missing key gives 0; an empty text counts as set. The last
    // case puts the key back after its removal.
    const struct {
        std::optional<std::u16string_view> text; // nullopt: the key removed
        int expected;
    } cases[] = {{u"TRUE", 1},  {u"FALSE", 0},     {u"", 1},
                 {u"false", 1}, {std::nullopt, 0}, {u"TRUE", 1}};
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteIniString(ini, u"Advanced", u"BckupOpenFile", c.text));
        // Asked twice: the second answer comes from what the first read.
        EXPECT_EQ(Util_IsBackupOpenFile(), c.expected) << ToUtf8(c.text.value_or(u"(none)"));
        EXPECT_EQ(Util_IsBackupOpenFile(), c.expected) << ToUtf8(c.text.value_or(u"(none)"));
    }
}

// localtime_r need not look at TZ again by itself, so each change is followed by tzset. Afterwards
// the zone is UTC, whatever it was before the test.
class BerlinTime : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// Seconds since 1970 of a calendar time counted as UTC.
std::int64_t At(int year, int month, int day, int hour, int minute)
{
    // tm counts years from 1900 and months from 0, so March 2024 is 124 and 2. timegm ignores the
    // time zone, which keeps the expected values independent of the offsets under test.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<std::int64_t>(::timegm(&tm));
}

TEST_F(BerlinTime, ConversionsAcrossDaylightSavingChanges)
{
    // Clocks went forward 2024-03-31 01:00 UTC (02:00 -> 03:00 local) and back
    // 2024-10-27 01:00 UTC (03:00 -> 02:00 local).
    struct Case {
        std::int64_t utc;
        std::int64_t local;
    } cases[] = {
        {At(2024, 3, 31, 0, 59), At(2024, 3, 31, 1, 59)},   // winter time, +1
        {At(2024, 3, 31, 1, 0), At(2024, 3, 31, 3, 0)},     // summer time, +2
        {At(2024, 10, 27, 0, 59), At(2024, 10, 27, 2, 59)}, // still summer time
        {At(2024, 10, 27, 1, 0), At(2024, 10, 27, 2, 0)},   // winter time again
        {At(2024, 10, 27, 1, 30), At(2024, 10, 27, 2, 30)},
        {At(2040, 7, 1, 12, 0), At(2040, 7, 1, 14, 0)}, // beyond 32-bit times
        {At(1960, 1, 1, 12, 0), At(1960, 1, 1, 13, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Util_UtcToLocalTime(c.utc), c.local) << c.utc;
    }
    // Back again; a local time that occurs twice gives the earlier moment.
    EXPECT_EQ(Util_LocalToUtcTime(At(2024, 3, 31, 1, 59)), At(2024, 3, 31, 0, 59));
    EXPECT_EQ(Util_LocalToUtcTime(At(2024, 3, 31, 3, 0)), At(2024, 3, 31, 1, 0));
    EXPECT_EQ(Util_LocalToUtcTime(At(2024, 10, 27, 2, 30)), At(2024, 10, 27, 0, 30));
    // This time occurs once: 01:00 UTC, reached with +2, already has +1 in force, so only 02:00
    // UTC stands.
    EXPECT_EQ(Util_LocalToUtcTime(At(2024, 10, 27, 3, 0)), At(2024, 10, 27, 2, 0));
    EXPECT_EQ(Util_LocalToUtcTime(At(2040, 7, 1, 14, 0)), At(2040, 7, 1, 12, 0));
    // 02:30 never happened on 2024-03-31: it counts as summer time.
    EXPECT_EQ(Util_LocalToUtcTime(At(2024, 3, 31, 2, 30)), At(2024, 3, 31, 0, 30));
}

TEST_F(BerlinTime, OutOfRangeTimesFailInsteadOfGivingNow)
{
    // Half the range passes the one-day guard in Util_LocalToUtcTime, so here the failure has to
    // come from localtime_r, whose year no longer fits an int.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    EXPECT_EQ(Util_UtcToLocalTime(huge), std::nullopt);
    EXPECT_EQ(Util_LocalToUtcTime(huge), std::nullopt);
    // The very ends of the range must not overflow on the way (UBSan stops the test if so).
    for (std::int64_t edge :
         {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        // localtime_r fails first, so the offset is not added.
        EXPECT_EQ(Util_UtcToLocalTime(edge), std::nullopt);
        // Here the guard returns before a day is added or taken away.
        EXPECT_EQ(Util_LocalToUtcTime(edge), std::nullopt);
    }
}

} // namespace
} // namespace velmo::platform
