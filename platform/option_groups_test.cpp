/*
 * Checks the option group readers and writers against real files in a temporary folder. Each test
 * gets its own folder from the fixture, places raw bytes with Put or writes through the writers,
 * and then compares either the records read back or the exact bytes on disk. ReadAll flattens the
 * three groups into one map, so a test can check a single field by name or all of them at once.
 * The time zone and the current time are fixed, which keeps the default schedule time predictable.
 */
#include "platform/option_groups.h"

#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

// Gives each test an empty folder and a path for Options.ini. The file itself isn't created, so a
// test that never calls Put sees a missing file.
class OptionGroupsTest : public ::testing::Test
{
  protected:
    // The zone must be UTC before anything is read, because the default schedule time is a local
    // time. On a machine in another zone the expected 22:13:20 would not match.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The process id and the test name together keep tests that run in parallel processes out
        // of each other's folders.
        m_folder = fs::temp_directory_path() /
                   ("velmo-options-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an aborted run could still be here; its old
        // Options.ini would spoil the missing-file test.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        m_path = (m_folder / "Options.ini").string();
    }
    void TearDown() override { fs::remove_all(m_folder); }

    void Put(const std::string& bytes) const
    {
        // Replaces the whole file and writes the bytes unaltered, so line ends and spaces reach
        // the parser just as the test spells them.
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Bytes() const
    {
        // A file that can't be opened gives an empty text, not an error, so a comparison with
        // expected content then fails.
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    fs::path m_folder;
    std::string m_path;
};

// 2023-11-14 22:13:20 UTC: the schedule time's default is its time of day.
constexpr std::time_t kNow = 1700000000;

// Every field of the three groups by name, numbers as decimal text.
std::map<std::string, std::string> ReadAll(const std::string& path)
{
    // The three groups share no field name, so one flat map can hold them without a key being
    // lost.
    SchedulingOptionsData s;
    PerformanceOptionsData p;
    AdvancedOptionsData a;
    // Passing the fixed time overrides the default argument, which would otherwise read the clock
    // and make the result vary from run to run.
    ReadOptionSchedulingData(path, s, kNow);
    ReadOptionPerformanceData(path, p);
    ReadOptionAdvancedData(path, a);
    auto n = [](std::int32_t v) { return std::to_string(v); };
    return {
        {"EnableSecheduled", n(s.EnableSecheduled)},
        {"SecheduleTime", ToUtf8(s.SecheduleTime)},
        {"SecheduleFlag", n(s.SecheduleFlag)},
        {"EveryDays", ToUtf8(s.EveryDays)},
        {"EveryWeekday", n(s.EveryWeekday)},
        {"EveryWeeks", ToUtf8(s.EveryWeeks)},
        {"DayOfWeek", n(s.DayOfWeek)},
        {"MonthScheduleWay", n(s.MonthScheduleWay)},
        {"DayEveryMonth", ToUtf8(s.DayEveryMonth)},
        {"DayOfMonth", ToUtf8(s.DayOfMonth)},
        {"WeekEveryMonths", ToUtf8(s.WeekEveryMonths)},
        {"WeekDayOfMonth", n(s.WeekDayOfMonth)},
        {"WeekOfMonth", n(s.WeekOfMonth)},
        {"EnableBackupThrottling", n(p.EnableBackupThrottling)},
        {"EnableRestoreThrottling", n(p.EnableRestoreThrottling)},
        {"BackupBandWidth", n(p.BackupBandWidth)},
        {"RestoreBandWidth", n(p.RestoreBandWidth)},
        {"StartTime", ToUtf8(p.StartTime)},
        {"EndTime", ToUtf8(p.EndTime)},
        {"AlwaysThrottle", n(p.AlwaysThrottle)},
        {"ShowStatusBackupDone", n(a.ShowStatusBackupDone)},
        {"BckupOpenFile", n(a.BckupOpenFile)},
        {"ShowProtectedSysFiles", n(a.ShowProtectedSysFiles)},
        {"SkipLockedFile", n(a.SkipLockedFile)},
        {"CheckForUpdate", n(a.CheckForUpdate)},
        {"RestoreInOneFolder", n(a.RestoreInOneFolder)},
        {"EnableProxy", n(a.EnableProxy)},
        {"ProxyLoginFlag", n(a.ProxyLoginFlag)},
        {"ProxyAddress", ToUtf8(a.ProxyAddress)},
        {"ProxyPort", ToUtf8(a.ProxyPort)},
        {"UserName", ToUtf8(a.UserName)},
        {"Password", ToUtf8(a.Password)},
    };
}

// Compares the complete map, so a changed default in any of the listed fields shows up here, not
// just in the fields a test happens to name.
TEST_F(OptionGroupsTest, MissingFileReadsAsDefaults)
{
    // The bandwidths show the converted default, 1048576 bytes shifted down to 1024. SecheduleTime
    // is the time of day of kNow, and the performance times already carry the fixed date.
    const std::map<std::string, std::string> defaults = {
        {"EnableSecheduled", "0"},
        {"SecheduleTime", "22:13:20"},
        {"SecheduleFlag", "0"},
        {"EveryDays", "1"},
        {"EveryWeekday", "0"},
        {"EveryWeeks", "1"},
        {"DayOfWeek", "0"},
        {"MonthScheduleWay", "0"},
        {"DayEveryMonth", "1"},
        {"DayOfMonth", "1"},
        {"WeekEveryMonths", "1"},
        {"WeekDayOfMonth", "1"},
        {"WeekOfMonth", "1"},
        {"EnableBackupThrottling", "0"},
        {"EnableRestoreThrottling", "0"},
        {"BackupBandWidth", "1024"},
        {"RestoreBandWidth", "1024"},
        {"StartTime", "2011-01-05 09:00:00"},
        {"EndTime", "2011-01-05 17:00:00"},
        {"AlwaysThrottle", "0"},
        {"ShowStatusBackupDone", "0"},
        {"BckupOpenFile", "0"},
        {"ShowProtectedSysFiles", "0"},
        {"SkipLockedFile", "0"},
        {"CheckForUpdate", "0"},
        {"RestoreInOneFolder", "0"},
        {"EnableProxy", "0"},
        {"ProxyLoginFlag", "0"},
        {"ProxyAddress", ""},
        {"ProxyPort", ""},
        {"UserName", "User"},
        {"Password", ""},
    };
    EXPECT_EQ(ReadAll(m_path), defaults);
}

// Each row holds a small file, the field to look at and its expected value. Rows sit on both sides
// of a limit where there is one: EveryDays 30 and 31, WeekOfMonth 4 and 5. Negative numbers are
// included because they are compared as unsigned. The proxy rows show that "false", "TURE" and an
// empty value all count as set, while spaces around "FALSE" are dropped before the comparison. The
// lower-case row shows that section and key names match regardless of case.
TEST_F(OptionGroupsTest, StoredValuesWithTheirClampsAndFlagRule)
{
    struct Case {
        const char* ini;
        const char* field;
        std::string expected;
    } cases[] = {
        {"[Performance]\nBackupBandWidth=0\n", "BackupBandWidth", "1024"},
        {"[Performance]\nBackupBandWidth=2048\n", "BackupBandWidth", "2"},
        {"[Performance]\nRestoreBandWidth=-1024\n", "RestoreBandWidth", "4194303"},
        {"[Performance]\nBackupBandWidth=\n", "BackupBandWidth", "1024"},
        {"[Performance]\nStartTime=\n", "StartTime", "2011-01-05 09:00:00"},
        {"[Performance]\nEndTime=18:30:00\n", "EndTime", "2011-01-05 18:30:00"},
        {"[DailySechedule]\nEveryDays=31\n", "EveryDays", "1"},
        {"[DailySechedule]\nEveryDays=0\n", "EveryDays", "1"},
        {"[DailySechedule]\nEveryDays=-2\n", "EveryDays", "1"},
        {"[DailySechedule]\nEveryDays=30\n", "EveryDays", "30"},
        {"[DailySechedule]\nEveryDays=7 days\n", "EveryDays", "7"},
        {"[MonthlySechedule]\nWeekOfMonth=5\n", "WeekOfMonth", "0"},
        {"[MonthlySechedule]\nWeekOfMonth=-1\n", "WeekOfMonth", "0"},
        {"[MonthlySechedule]\nWeekOfMonth=4\n", "WeekOfMonth", "4"},
        {"[MonthlySechedule]\nDayOfMonth=\n", "DayOfMonth", "1"},
        {"[WeeklySechedule]\nEveryWeeks=3\n", "EveryWeeks", "3"},
        {"[Secheduling]\nSecheduleTime=\n", "SecheduleTime", "22:13:20"},
        {"[Secheduling]\nSecheduleTime=07:00:00\n", "SecheduleTime", "07:00:00"},
        {"[secheduling]\nenablesecheduled=TRUE\n", "EnableSecheduled", "1"},
        {"[Advanced]\nEnableProxy=false\n", "EnableProxy", "1"},
        {"[Advanced]\nEnableProxy=TURE\n", "EnableProxy", "1"},
        {"[Advanced]\nEnableProxy=\n", "EnableProxy", "1"},
        {"[Advanced]\nEnableProxy=FALSE\n", "EnableProxy", "0"},
        {"[Advanced]\nEnableProxy = FALSE \n", "EnableProxy", "0"},
        {"[Advanced]\nUserName=\n", "UserName", ""},
        {"[Advanced]\nUserName= alice \n", "UserName", "alice"},
    };
    // Put truncates the file, so no setting carries over from the row before. The INI text is
    // added to the failure message because the rows share one assertion.
    for (const auto& c : cases) {
        Put(c.ini);
        // With at(), a field name misspelt in the table throws, where operator[] would quietly
        // compare against an empty text.
        EXPECT_EQ(ReadAll(m_path).at(c.field), c.expected) << c.ini;
    }
}

// The 300 letters are plain ASCII, so characters and UTF-16 units agree and the cut falls at
// exactly 255. The case of a surrogate pair on the limit isn't covered here.
TEST_F(OptionGroupsTest, LongTextsAreCutAt255Characters)
{
    Put("[Advanced]\nProxyAddress=" + std::string(300, 'a') + "\n");
    EXPECT_EQ(ReadAll(m_path).at("ProxyAddress"), std::string(255, 'a'));
}

// Follows one set of records through a first write, a read and a second write. The expected bytes
// are spelt out in full, so a change in key order, spelling, blank lines or file mode makes the
// test fail.
TEST_F(OptionGroupsTest, WrittenFileMatchesGoldenBytes)
{
    // The values lie inside the readers' limits, so the scheduling group must come back identical
    // further down.
    SchedulingOptionsData s;
    s.EnableSecheduled = 1;
    s.SecheduleTime = u"21:30:00";
    s.SecheduleFlag = 2;
    s.EveryDays = u"3";
    s.EveryWeekday = 0;
    s.EveryWeeks = u"1";
    s.DayOfWeek = 5;
    s.MonthScheduleWay = 1;
    s.DayEveryMonth = u"2";
    s.DayOfMonth = u"15";
    s.WeekEveryMonths = u"1";
    s.WeekDayOfMonth = 3;
    s.WeekOfMonth = 4;
    // The initialisers follow the order of the record's fields, not that of the file. Moving a
    // field in the struct would silently give these values to other options.
    PerformanceOptionsData p{1, 0, 2097152, 0, u"08:00:00", u"18:00:00", 0};
    AdvancedOptionsData a{1, 0, 0, 1, 1, 0, 1, 0, u"proxy.example.org", u"3128", u"", u"s3cret"};
    // The three writes go to the same file, so each later one also has to keep the sections
    // already there. ASSERT stops the test at the first failed write, since the comparisons below
    // would then mean nothing.
    ASSERT_TRUE(WriteOptionSchedulingData(m_path, s));
    ASSERT_TRUE(WriteOptionPerformanceData(m_path, p));
    ASSERT_TRUE(WriteOptionAdvancedData(m_path, a));

    // Advanced flags go out in the file's traditional order (CheckForUpdate before
    // SkipLockedFile) and the proxy flags spelt "TURE".
    const std::string golden = "[Secheduling]\n"
                               "EnableSecheduled=TRUE\n"
                               "SecheduleTime=21:30:00\n"
                               "SecheduleFlag=2\n"
                               "\n"
                               "[DailySechedule]\n"
                               "EveryDays=3\n"
                               "EveryWeekday=0\n"
                               "\n"
                               "[WeeklySechedule]\n"
                               "EveryWeeks=1\n"
                               "DayOfWeek=5\n"
                               "\n"
                               "[MonthlySechedule]\n"
                               "MonthScheduleWay=1\n"
                               "DayEveryMonth=2\n"
                               "DayOfMonth=15\n"
                               "WeekEveryMonths=1\n"
                               "WeekDayOfMonth=3\n"
                               "WeekOfMonth=4\n"
                               "\n"
                               "[Performance]\n"
                               "EnableBackupThrottling=TRUE\n"
                               "EnableRestoreThrottling=FALSE\n"
                               "BackupBandWidth=2097152\n"
                               "RestoreBandWidth=0\n"
                               "AlwaysThrottle=FALSE\n"
                               "StartTime=08:00:00\n"
                               "EndTime=18:00:00\n"
                               "\n"
                               "[Advanced]\n"
                               "ShowStatusBackupDone=TRUE\n"
                               "BckupOpenFile=FALSE\n"
                               "ShowProtectedSysFiles=FALSE\n"
                               "CheckForUpdate=TRUE\n"
                               "SkipLockedFile=TRUE\n"
                               "RestoreInOneFolder=FALSE\n"
                               "EnableProxy=TURE\n"
                               "ProxyLoginFlag=FALSE\n"
                               "ProxyAddress=proxy.example.org\n"
                               "ProxyPort=3128\n"
                               "UserName=\n"
                               "Password=s3cret\n";
    EXPECT_EQ(Bytes(), golden);
    // Only the owner may read or write the file, which holds the proxy password. The mask leaves
    // the nine read, write and execute bits, so special mode bits play no part.
    EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Reading back: bandwidths in kilobytes, times behind the fixed date, flags 0 or 1.
    SchedulingOptionsData s2;
    PerformanceOptionsData p2;
    AdvancedOptionsData a2;
    ReadOptionSchedulingData(m_path, s2, kNow);
    ReadOptionPerformanceData(m_path, p2);
    ReadOptionAdvancedData(m_path, a2);
    EXPECT_EQ(s2, s);
    // This group alone isn't compared with what was written: 2097152 comes back as 2048, the
    // stored 0 as 1024, and both times gain the fixed date.
    EXPECT_EQ(p2, (PerformanceOptionsData{1, 0, 2048, 1024, u"2011-01-05 08:00:00",
                                          u"2011-01-05 18:00:00", 0}));
    // Equality here also shows that the empty UserName stays empty instead of turning into "User",
    // and that "TURE" reads as 1.
    EXPECT_EQ(a2, a);

    // A second write changes values in place.
    s.EveryDays = u"5";
    // Writes the entire scheduling group again although one field changed. The other sections must
    // survive byte for byte, with no key added twice.
    ASSERT_TRUE(WriteOptionSchedulingData(m_path, s));
    std::string expected = golden;
    // 11 is the length of "EveryDays=3". The text occurs once in the expected bytes, so nothing
    // else is replaced.
    expected.replace(expected.find("EveryDays=3"), 11, "EveryDays=5");
    EXPECT_EQ(Bytes(), expected);
}

// A line break inside a value would end its line and let the rest be read as further sections or
// keys. The test tries one in an address, in a password and in a time.
TEST_F(OptionGroupsTest, TextWithALineBreakIsRefusedAndNothingWritten)
{
    Put("[Advanced]\nEnableProxy=FALSE\n");
    AdvancedOptionsData a;
    // Stored as it stands, this address would open a second section and switch the schedule on.
    a.ProxyAddress = u"proxy\n[Secheduling]\nEnableSecheduled=TRUE";
    std::string error;
    EXPECT_FALSE(WriteOptionAdvancedData(m_path, a, &error));
    // The message has to name the field, so that the caller can tell which text was refused.
    EXPECT_NE(error.find("ProxyAddress"), std::string::npos) << error;

    // The address is made valid again, so the next refusal can come only from the password.
    a.ProxyAddress = u"proxy";
    a.Password = u"pw\r\nEnableProxy=TRUE";
    EXPECT_FALSE(WriteOptionAdvancedData(m_path, a, &error));
    // The message may say that the password was refused but must not repeat its text, since error
    // messages tend to end up in logs.
    EXPECT_EQ(error.find("pw"), std::string::npos) << "the password must not be shown";

    PerformanceOptionsData p;
    p.StartTime = u"09:00:00\n";
    // Leaves out the error pointer, so the refusal is also exercised with its null default.
    EXPECT_FALSE(WriteOptionPerformanceData(m_path, p));
    // One comparison at the end covers all three refused writes: had any of them stored even its
    // valid fields, the bytes would differ.
    EXPECT_EQ(Bytes(), "[Advanced]\nEnableProxy=FALSE\n");
}

} // namespace
