// The journal's record format, read back after the damage a crash or a full disk leaves.
#include "tools/testserver/state_journal.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <unistd.h>

namespace testserver
{
namespace
{

namespace fs = std::filesystem;

class Journal : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side out of each other's folder.
        folder_ = fs::temp_directory_path() / ("velmo-journal-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string Bytes(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void Write(const fs::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    fs::path folder_;
};

// CRC-32 values from Python's zlib.crc32.
TEST_F(Journal, RecordsAreNumberedLengthAndCrcFramed)
{
    {
        StateJournal journal(folder_);
        ASSERT_TRUE(journal.StartSegment(7));
        ASSERT_TRUE(journal.Append(7, "hello"));
        ASSERT_TRUE(journal.Append(8, "<a/>"));
        // 13 + 6 bytes for the first record and 13 + 5 for the second, line ends included.
        EXPECT_EQ(journal.SegmentBytes(), 37u);
    }
    EXPECT_EQ(Bytes(folder_ / "journal-7.log"), "7 5 3610a686\nhello\n8 4 01d11cd4\n<a/>\n");
    EXPECT_EQ(fs::status(folder_ / "journal-7.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Journal, ATornOrDamagedRecordEndsItsSegment)
{
    // The second record's header starts at byte 19 and its text at byte 32, of 37 in all; the cuts
    // at 22 and 33 fall just past these.
    const std::string whole = "1 5 3610a686\nhello\n2 4 01d11cd4\n<a/>\n";
    const struct {
        const char* what;
        std::string bytes;
        // Records expected back. A change in the first text gives 0 although the second record is
        // whole, because reading stops at the first failure and does not search for a later
        // header.
        size_t kept;
    } cases[] = {
        {"whole", whole, 2},
        {"cut in the header", whole.substr(0, 22), 1},
        {"cut in the text", whole.substr(0, 33), 1},
        {"last line end missing", whole.substr(0, whole.size() - 1), 1},
        {"text changed", "1 5 3610a686\nhellO\n2 4 01d11cd4\n<a/>\n", 0},
        {"length past the end", "1 5 3610a686\nhello\n2 99 01d11cd4\n<a/>\n", 1},
        {"header garbage", "1 5 3610a686\nhello\n2 4 01d11cd4x\n<a/>\n", 1},
    };
    for (const auto& c : cases) {
        // Truncates, so each case replaces the file of the one before.
        Write(folder_ / "journal-1.log", c.bytes);
        const auto records = StateJournal(folder_).ReadAll();
        ASSERT_EQ(records.size(), c.kept) << c.what;
        if (c.kept > 0) {
            EXPECT_EQ(records[0].number, 1u);
            EXPECT_EQ(records[0].text, "hello");
        }
    }
}

TEST_F(Journal, SegmentsReadInOrderOfTheirFirstRecordAndANewOneStartsEmpty)
{
    // Numeric order is wanted: sorted as text, journal-10.log would come before journal-9.log. The
    // file with x in place of a number must be skipped by reading and, further down, by removal.
    Write(folder_ / "journal-10.log", "10 4 01d11cd4\n<a/>\n");
    Write(folder_ / "journal-9.log", "9 5 3610a686\nhello\n");
    Write(folder_ / "journal-x.log", "garbage");
    auto records = StateJournal(folder_).ReadAll();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].number, 9u);
    EXPECT_EQ(records[1].number, 10u);
    {
        // Record 10 was never taken up (say it was torn): the new segment 10 replaces it.
        StateJournal journal(folder_);
        // Empties the file written above, so the old text of record 10 cannot come back beside the
        // new one.
        ASSERT_TRUE(journal.StartSegment(10));
        EXPECT_EQ(journal.SegmentBytes(), 0u);
        ASSERT_TRUE(journal.Append(10, "hello"));
    }
    records = StateJournal(folder_).ReadAll();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].number, 10u);
    EXPECT_EQ(records[1].text, "hello");
    // The bound is exclusive: the segment that starts at 10 stays.
    StateJournal::RemoveSegmentsBefore(folder_, 10);
    EXPECT_FALSE(fs::exists(folder_ / "journal-9.log"));
    EXPECT_TRUE(fs::exists(folder_ / "journal-10.log"));
    EXPECT_TRUE(fs::exists(folder_ / "journal-x.log"));
}

} // namespace
} // namespace testserver
