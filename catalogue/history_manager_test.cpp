#include "catalogue/history_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "catalogue/resume_files_test_bytes.h"
#include "foundation/thread_lib_test_support.h"

namespace
{

using namespace framedbytes;
namespace fs = std::filesystem;

// Summary block as the history stores it, built from the field layout.
Bytes SummaryBlock(uint32_t id, const std::u16string& timeKey, const std::u16string& runKey,
                   uint32_t kind, uint32_t elapsed, uint32_t files, uint32_t details, uint64_t size,
                   uint32_t firstDetail, uint32_t status)
{
    return Block({F32(id), FText(timeKey), FText(runKey), F32(kind), F32(elapsed), F32(files),
                  F32(details), F64(size), F32(firstDetail), F32(status)});
}

CSummaryFileData Summary(uint32_t id, const std::u16string& timeKey, const std::u16string& runKey,
                         uint32_t kind, uint32_t status)
{
    CSummaryFileData s;
    s.m_dwSummaryID = id;
    s.m_strTimeKey = timeKey;
    s.m_strRunKey = runKey;
    s.m_dwKind = kind;
    s.m_dwStatus = status;
    return s;
}

CHistoryFileData Detail(const std::u16string& name,
                        const std::u16string& time = u"2026-12-14 09:00:00")
{
    CHistoryFileData d;
    d.m_strFolder = u"/home/ann";
    d.m_strFileName = name;
    d.m_ullFileSize = 100;
    d.m_strTime = time;
    return d;
}

class HistoryTest : public ThreadTableTest
{
  protected:
    void SetUp() override
    {
        ThreadTableTest::SetUp();
        folder_ = ::testing::TempDir() + "history_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
    }
    void TearDown() override
    {
        history_.reset();
        fs::remove_all(folder_);
        ThreadTableTest::TearDown();
    }
    CHistoryManager& History()
    {
        if (!history_)
            history_ = std::make_unique<CHistoryManager>(folder_, [this] { return tick_; });
        return *history_;
    }
    std::string File(const char* name) const { return folder_ + "/history/" + name; }

    // Writes one segment: its summary (elapsed = given ms), then its details.
    void WriteSegment(CSummaryFileData s, uint32_t elapsedMs, int details, bool backup)
    {
        CHistoryManager& h = History();
        s.m_dwSummaryID = h.GetSummaryRecordCount();
        s.m_dwFirstDetail = backup ? h.GetBackupRecordCount() : h.GetRestoreRecordCount();
        s.m_dwElapsed = tick_;
        ASSERT_NE(h.WriteSummaryData(s, CHistoryManager::kWriteInsert), -1);
        for (int i = 0; i < details; ++i) {
            ASSERT_NE(h.WriteDetailData(s.m_dwSummaryID, backup ? 1 : 0,
                                        Detail(u"f" + std::u16string(1, char16_t(u'0' + i)))),
                      -1);
            s.m_dwDetailCount++;
            s.m_dwFileCount++;
            s.m_ullSize += 100;
        }
        tick_ += elapsedMs;
        s.m_dwElapsed = tick_ - elapsedMs;
        ASSERT_NE(h.WriteSummaryData(s, CHistoryManager::kWriteModify), -1);
    }

    std::string folder_;
    uint32_t tick_ = 50000;
    std::unique_ptr<CHistoryManager> history_;
};

TEST_F(HistoryTest, FirstSummaryLandsInBlockZeroWithTheFieldLayout)
{
    std::vector<CSummaryFileData> all;
    EXPECT_EQ(History().ReadSummaryData(all), 0);
    ASSERT_EQ(History().GetSummaryRecordCount(), 1u);

    CSummaryFileData s = Summary(1, u"2026-12-14 09:00:00", u"run-1", 0, 1);
    s.m_dwFileCount = 3;
    s.m_dwDetailCount = 3;
    s.m_ullSize = 0x100000000ull + 5;
    s.m_dwFirstDetail = 7;
    s.m_dwElapsed = tick_ - 1500; // started 1500 ms ago
    EXPECT_EQ(History().WriteSummaryData(s, CHistoryManager::kWriteInsert), 1);
    EXPECT_EQ(s.m_dwElapsed, 1500u);

    EXPECT_EQ(ReadFile(File("Summary.dat")), SummaryBlock(1, u"2026-12-14 09:00:00", u"run-1", 0,
                                                          1500, 3, 3, 0x100000000ull + 5, 7, 1));
}

TEST_F(HistoryTest, PausedAndResumedRunShowsItsTotalsOnTheFinishedSegment)
{
    struct Case {
        uint32_t kind;
        uint64_t finishedSize;
    };
    for (const Case c : {Case{0, 500}, Case{2, 200}}) {
        SCOPED_TRACE(c.kind);
        History().ClearAllHistory();
        const bool backup = c.kind != kRunKindRestore;
        WriteSegment(Summary(0, u"A", u"run", c.kind, 1), 1000, 3, backup);
        WriteSegment(Summary(0, u"B", u"run", c.kind, 3), 500, 2, backup);

        std::vector<CSummaryFileData> all;
        ASSERT_EQ(History().ReadSummaryData(all), 2);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].m_dwElapsed, 1000u);
        EXPECT_EQ(all[0].m_dwFileCount, 3u);
        EXPECT_EQ(all[0].m_ullSize, 300u);
        EXPECT_EQ(all[1].m_dwElapsed, 1500u);
        EXPECT_EQ(all[1].m_dwFileCount, 5u);
        EXPECT_EQ(all[1].m_ullSize, c.finishedSize);
        // The kept summaries are those of the file.
        EXPECT_EQ(History().FindSummaryData(u"B")->m_dwElapsed, 500u);

        // Details of a finished segment cover its whole run; a paused one has none to show.
        std::vector<CHistoryFileData> details;
        EXPECT_EQ(History().ReadDetailData(u"B", backup ? 1 : 0, 1, details), 5);
        EXPECT_EQ(details[3].m_dwRecordID, 4u);
        EXPECT_EQ(History().ReadDetailData(u"A", backup ? 1 : 0, 0, details), 0);
    }
}

TEST_F(HistoryTest, WritesThatMustFail)
{
    WriteSegment(Summary(0, u"A", u"run", 0, 3), 10, 1, true);
    auto again = Summary(History().GetSummaryRecordCount(), u"A", u"run", 0, 3);
    EXPECT_EQ(History().WriteSummaryData(again, CHistoryManager::kWriteInsert), -1);
    auto missing = Summary(2, u"Z", u"run", 0, 3);
    EXPECT_EQ(History().WriteSummaryData(missing, CHistoryManager::kWriteModify), -1);
    auto huge = Summary(2, u"H", std::u16string(1000, u'r'), 0, 3);
    EXPECT_EQ(History().WriteSummaryData(huge, CHistoryManager::kWriteInsert), -1);
    EXPECT_EQ(fs::file_size(File("Summary.dat")), 2048u);
    // Details go only to the summary written last.
    EXPECT_EQ(History().WriteDetailData(5, 1, Detail(u"x")), -1);
}

TEST_F(HistoryTest, NewSummaryWithAStaleOrTooLargeIdIsRefused)
{
    // Two segments took the same id (the second asked before the first was written), and one
    // kept an id from before the history was cleared.
    WriteSegment(Summary(0, u"A", u"run-a", 0, 3), 10, 1, true);
    const Bytes before = ReadFile(File("Summary.dat"));
    auto stale = Summary(1, u"B", u"run-b", 0, 0);
    stale.m_dwElapsed = tick_;
    EXPECT_EQ(History().WriteSummaryData(stale, CHistoryManager::kWriteInsert), -1);
    auto beyond = Summary(5, u"C", u"run-c", 0, 0);
    beyond.m_dwElapsed = tick_;
    EXPECT_EQ(History().WriteSummaryData(beyond, 2), -1);
    EXPECT_EQ(ReadFile(File("Summary.dat")), before);

    history_.reset();
    std::vector<CSummaryFileData> all;
    ASSERT_EQ(History().ReadSummaryData(all), 1);
    EXPECT_EQ(all[0].m_strTimeKey, u"A");
}

TEST_F(HistoryTest, TornLastBlockShiftsNoLaterRecord)
{
    WriteSegment(Summary(0, u"A", u"run-a", 0, 3), 10, 2, true);
    WriteSegment(Summary(0, u"B", u"run-b", 0, 3), 10, 1, true);
    // A crash tore the third summary and a third detail record half way.
    for (const char* name : {"Summary.dat", "Backup.dat"}) {
        Bytes bytes = ReadFile(File(name));
        bytes.resize(bytes.size() + 1000, 0x41);
        WriteFile(File(name), bytes);
    }
    history_.reset();
    std::vector<CSummaryFileData> all;
    ASSERT_EQ(History().ReadSummaryData(all), 2);
    EXPECT_EQ(History().GetSummaryRecordCount(), 3u);
    EXPECT_EQ(History().GetBackupRecordCount(), 3u);

    WriteSegment(Summary(0, u"C", u"run-c", 0, 3), 10, 1, true);
    EXPECT_EQ(fs::file_size(File("Summary.dat")), 3 * 2048u);
    EXPECT_EQ(fs::file_size(File("Backup.dat")), 4 * 2048u);
    ASSERT_EQ(History().ReadSummaryData(all), 3);
    std::vector<CHistoryFileData> details;
    EXPECT_EQ(History().ReadDetailData(u"A", 1, 1, details), 2);
    ASSERT_EQ(History().ReadDetailData(u"C", 1, 1, details), 1);
    EXPECT_EQ(details[0].m_dwRecordID, 4u);
}

TEST_F(HistoryTest, CorruptRecordsDeleteTheHistory)
{
    int reports = 0;
    for (int which : {0, 1}) {
        SCOPED_TRACE(which);
        History().SetCorruptionHandler([&] { ++reports; });
        WriteSegment(Summary(0, u"A", u"run", 0, 3), 10, 1, true);
        if (which == 0) {
            // A summary without its time key.
            WriteFile(File("Summary.dat"), SummaryBlock(1, u"", u"run", 0, 1, 1, 1, 1, 0, 3));
            std::vector<CSummaryFileData> all;
            EXPECT_EQ(History().ReadSummaryData(all), -1);
            EXPECT_TRUE(all.empty());
        } else {
            // A detail whose text runs past the end of its block.
            WriteFile(File("Backup.dat"), Block({F32(1), F32(1), Framed(testbytes::Le32(4000))}));
            std::vector<CHistoryFileData> details;
            EXPECT_EQ(History().ReadDetailData(u"A", 1, 1, details), -1);
        }
        EXPECT_FALSE(fs::exists(File("Summary.dat")));
        EXPECT_FALSE(fs::exists(File("Backup.dat")));
        EXPECT_FALSE(History().FindSummaryData(u"A"));
        EXPECT_EQ(reports, which + 1);
    }
}

TEST_F(HistoryTest, DetailQueryRunsOnItsThreadAndStopWakesIt)
{
    WriteSegment(Summary(0, u"A", u"run", 0, 3), 10, 2, true);
    History().StartQueryHistoryRecords();
    int32_t count = 7;
    std::vector<CHistoryQueryRecord> records;
    EXPECT_EQ(History().QueryHistoryRecords(u"A", 1, count, records), 0);
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(Eventually([&] { return History().QueryHistoryRecords(u"A", 1, count, records); }));
    EXPECT_EQ(count, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].m_strFileName, u"f1");
    EXPECT_EQ(records[1].m_ullFileSize, 100u);
    // Delivered: asking again starts a new query.
    EXPECT_EQ(History().QueryHistoryRecords(u"A", 1, count, records), 0);
    ASSERT_TRUE(Eventually([&] { return History().QueryHistoryRecords(u"A", 1, count, records); }));

    // A read that fails is delivered as count -1 with no records.
    fs::remove_all(folder_ + "/history");
    fs::create_directories(File("Backup.dat")); // a folder cannot be opened as the file
    EXPECT_EQ(History().QueryHistoryRecords(u"A", 1, count, records), 0);
    ASSERT_TRUE(Eventually([&] { return History().QueryHistoryRecords(u"A", 1, count, records); }));
    EXPECT_EQ(count, -1);
    EXPECT_TRUE(records.empty());

    // The idle thread wakes for the stop and ends on its own.
    History().StopQueryHistoryRecords();
    EXPECT_TRUE(History().IsQueryThreadQuit());
    EXPECT_EQ(EventLog().find("still running"), std::string::npos);
}

} // namespace
