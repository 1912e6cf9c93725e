/*
 * Runs the logging classes against real files in a temporary folder that the fixture makes and
 * deletes for each test. Events built by Event() pass through an appender's threshold, its filter
 * chain and its layout, and the tests then compare the resulting file text in full, banners
 * included. The fixture also fixes the time zone, so formatted times can be written as plain text.
 * Files are often read while their appender is still open, so a line must have reached the file by
 * the time Write returns.
 */
#include "foundation/log_appender.h"
#include "foundation/log_layout.h"
#include "foundation/log_logger.h"
#include "foundation/log_priority.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// 67 asterisks, written out so the expectation does not come from the code under test.
const std::string kStars = "*******************************************************************";
// Must stay below kStars: strings at namespace scope in one source file are initialised in the
// order they are defined.
const std::string kBanner = kStars + "BEGIN      CATEGORY      LOG" + kStars + "\n";

// Binary mode keeps every byte as written. A file that cannot be opened reads as empty text, just
// like an empty file.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parameters come in a different order from the fields of LogEvent, where message precedes
// thread. The default time is 2009-02-13 23:31:30 UTC, which is 18:31:30 in the fixture's zone.
LogEvent Event(int priority, const std::string& thread, const std::string& message,
               std::int64_t time = 1234567890)
{
    return LogEvent{"CATEGORY", message, thread, priority, time};
}

class LogLibraryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time out of each other's folder.
        dir_ = fs::path(::testing::TempDir()) / ("log_library_" + std::to_string(getpid()));
        // A process id can be used again, so leftovers of an earlier run are cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        base_ = (dir_ / "fulllog").string();
        // Local time five hours behind UTC, no daylight saving.
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? tz : "";
        setenv("TZ", "EST5", 1);
        // Applies the new TZ value; reentrant time conversions need not read the variable
        // themselves.
        tzset();
    }
    void TearDown() override
    {
        setenv("TZ", savedTz_.c_str(), 1);
        tzset();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::string base_;
    std::string savedTz_;
};

// Checks the table in both directions, then values just outside 0 to 5 and texts that differ from
// a stored name only in spelling or case.
TEST(PriorityTest, NamesKeepTheirSpellings)
{
    const char* names[] = {"SYSTEM CRITICAL", "ERROR", "WARNNING",
                           "INFOMATION",      "DEBUG", "UNKNOWN"};
    for (int v = 0; v < 6; ++v) {
        EXPECT_EQ(Priority::GetPriorityName(v), names[v]);
        EXPECT_EQ(Priority::GetPriorityValue(names[v]), v);
    }
    EXPECT_EQ(Priority::GetPriorityName(6), "");
    EXPECT_EQ(Priority::GetPriorityName(-1), "");
    // The usual spelling is not in the table, so it gets the same value as a text nobody knows.
    EXPECT_EQ(Priority::GetPriorityValue("WARNING"), 5);
    EXPECT_EQ(Priority::GetPriorityValue("error"), 5);
}

TEST_F(LogLibraryTest, EachOpeningWritesOneBannerAndTruncateModeStartsAfresh)
{
    const fs::path file = base_ + ".log";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // an appender opens it.
    std::ofstream(file) << "kept line\n";
    // Each pass destroys its appender before the next one opens the file, so the second banner
    // comes from a second opening.
    for (int i = 0; i < 2; ++i) {
        FileAppender appender("CATEGORY", base_, 0600, true);
        EXPECT_TRUE(appender.IsOpen());
        EXPECT_TRUE(appender.GetAppendMode());
    }
    EXPECT_EQ(ReadFile(file), "kept line\n" + kBanner + kBanner);

    {
        // Opening without append mode drops the kept line and both earlier banners, then writes
        // one new banner.
        FileAppender appender("CATEGORY", base_, 0600, false);
        EXPECT_FALSE(appender.GetAppendMode());
    }
    EXPECT_EQ(ReadFile(file), kBanner);
}

TEST_F(LogLibraryTest, PatternLinesPassThresholdAndThreadNameFilter)
{
    FileAppender appender("CATEGORY", base_, 0600, false);
    appender.SetLayout(std::make_unique<PatternLayout>());
    auto filter = std::make_unique<CThreadNameFilter>();
    filter->SetName("FULL");
    appender.SetFilter(std::move(filter));

    // The threshold is still the default 3: Information equals it and passes, while Debug (4) and
    // Unknown (5) are dropped although their thread name matches.
    appender.Write(Event(Priority::Information, "FULL", "kept"));
    // 4102444800 is 2100-01-01 00:00:00 UTC, five hours earlier in local time. It exceeds
    // 2147483647, so the time must not pass through a signed 32-bit value.
    appender.Write(Event(Priority::SystemCritical, "FULL", "after 2038", 4102444800LL));
    appender.Write(Event(Priority::Debug, "FULL", "too detailed"));
    appender.Write(Event(Priority::Unknown, "FULL", "too detailed"));
    appender.Write(Event(Priority::Error, "BACKUP", "other thread"));
    // The name must match as a whole; starting with the filter's name is not enough.
    appender.Write(Event(Priority::Error, "FULLX", "other thread"));

    // Priority names are padded to 16 characters: INFOMATION gets six spaces and SYSTEM CRITICAL
    // gets one.
    EXPECT_EQ(ReadFile(base_ + ".log"),
              kBanner + "[2009-02-13 18:31:30   INFOMATION      ] kept\n"
                        "[2099-12-31 19:00:00   SYSTEM CRITICAL ] after 2038\n");
}

TEST_F(LogLibraryTest, BasicLayoutAndNeutralFiltersAskTheRestOfTheChain)
{
    // Has no opinion on any event, so the decision moves on to the next filter, if there is one.
    struct PassOn : CFilter {
        int Decide(const LogEvent&) const override { return CFilter::Neutral; }
    };
    FileAppender appender("CATEGORY", base_, 0600, false); // BasicLayout until another is set
    auto chain = std::make_unique<PassOn>();
    chain->SetNext(std::make_unique<CThreadNameFilter>("FULL"));
    appender.SetFilter(std::move(chain));
    appender.Write(Event(Priority::Error, "BACKUP", "denied by the second filter"));
    appender.Write(Event(Priority::Error, "FULL", "accepted"));
    // Replaces the whole earlier chain; had the name filter remained, the thread "ANY" would be
    // denied.
    appender.SetFilter(std::make_unique<PassOn>()); // a chain of neutrals lets events through
    appender.Write(Event(Priority::Error, "ANY", "neutral"));
    // This layout prints the time as raw seconds and shows neither the thread name nor the
    // priority.
    EXPECT_EQ(ReadFile(base_ + ".log"),
              kBanner + "1234567890  CATEGORY:  accepted\n1234567890  CATEGORY:  neutral\n");
}

TEST_F(LogLibraryTest, WithoutAFileNothingIsWritten)
{
    // With an empty base name there is nothing to open, now or later, and Write must simply
    // return.
    FileAppender unnamed("CATEGORY", "", 0600, true);
    EXPECT_FALSE(unnamed.IsOpen());
    EXPECT_FALSE(unnamed.Reopen());
    unnamed.Write(Event(Priority::Error, "", "lost"));

    // The parent folder "no" does not exist. The empty folder checked below shows that the
    // appender creates neither it nor a file.
    FileAppender missingFolder("CATEGORY", (dir_ / "no" / "such").string(), 0600, true);
    EXPECT_FALSE(missingFolder.IsOpen());
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LogLibraryTest, ReopenRefusesASymlinkAndKeepsTheOpenFile)
{
    const fs::path file = base_ + ".log";
    const fs::path moved = dir_ / "moved.log";
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "";
    FileAppender appender("CATEGORY", base_, 0600, true);
    // Renaming does not disturb an open file: the appender goes on writing to it under its new
    // name, while the old path becomes free for the link.
    fs::rename(file, moved);
    fs::create_symlink(victim, file);

    EXPECT_FALSE(appender.Reopen());
    appender.Write(Event(Priority::Error, "", "still here"));
    // The single banner shows that a refused reopening adds none, and the line after it shows that
    // the earlier file is still in use.
    EXPECT_EQ(ReadFile(moved), kBanner + "1234567890  CATEGORY:  still here\n");
    EXPECT_EQ(ReadFile(victim), "");

    // With the link gone the path is free again, so reopening creates a new file that starts with
    // its own banner.
    fs::remove(file);
    EXPECT_TRUE(appender.Reopen());
    EXPECT_EQ(ReadFile(file), kBanner);
}

TEST_F(LogLibraryTest, LinesOfSeveralThreadsDoNotInterleave)
{
    FileAppender appender("CATEGORY", base_, 0600, false);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    // Long lines make it more likely that a line written in pieces is caught with another thread's
    // text inside it.
    const std::string message(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kLines; ++i)
                appender.Write(Event(Priority::Error, "", message));
        });
    for (auto& t : threads)
        t.join();
    // Read only after all threads are joined, so the file is complete.
    std::istringstream lines(ReadFile(base_ + ".log"));
    std::string line;
    std::getline(lines, line); // banner
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line, "1234567890  CATEGORY:  " + message);
        ++count;
    }
    // Comparing each line finds mixed text; the total of 4 * 200 = 800 also finds lost or extra
    // lines.
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogLibraryTest, LoggerOwnsItsAppenders)
{
    Logger logger("CATEGORY");
    EXPECT_EQ(logger.GetPriority(), 3);
    // Ignored, which is why the count below is 2 and not 3.
    logger.AddAppender(nullptr);
    logger.AddAppender(std::make_unique<FileAppender>("CATEGORY", base_, 0600, true));
    // A second object on the same path is a separate appender. Both open the file in append mode,
    // so it ends up with two banners.
    logger.AddAppender(std::make_unique<FileAppender>("CATEGORY", base_, 0600, true));
    EXPECT_EQ(logger.GetAppenderCount(), 2u);
    logger.RemoveAllAppenders();
    EXPECT_EQ(logger.GetAppenderCount(), 0u);
    EXPECT_EQ(ReadFile(base_ + ".log"), kBanner + kBanner);
    // A new file gets the permission mode given to the appender.
    EXPECT_EQ(fs::status(base_ + ".log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(TimeStampComponentTest, OnlyTheDateTimeFormatKeepsTheDate)
{
    // Time 0 in UTC is midnight on 1970-01-01, which makes a missing date easy to see in the
    // expected texts.
    LogEvent e = Event(0, "", "", 0);
    setenv("TZ", "UTC", 1);
    tzset();
    // An empty format acts like the full date and time format; the third case shows that another
    // format yields the time alone, not its own pattern.
    struct Case {
        const char* format;
        const char* expected;
    } cases[] = {
        {"", "1970-01-01 00:00:00   "},
        {"%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00   "},
        {"%d.%m.%Y", "00:00:00   "},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        PatternLayout::TimeStampComponent(c.format).Append(out, e);
        // The format is added to the message so that a failure names its case.
        EXPECT_EQ(out.str(), c.expected) << c.format;
    }
}

} // namespace
