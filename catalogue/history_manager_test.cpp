#include "catalogue/history_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "catalogue/resume_files_test_bytes.h"
#include "foundation/thread_lib_test_support.h"
#include "platform/utf16.h"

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

// Detail block as the history stores it.
Bytes DetailBlock(uint32_t recordId, uint32_t summaryId, const std::u16string& name,
                  const std::u16string& time = u"2026-12-14 09:00:00")
{
    return Block({F32(recordId), F32(summaryId), FText(u"/home/ann"), FText(name), F64(100),
                  FText(time), F32(0), F32(0)});
}

// Peak resident memory of the process so far, in KiB.
long PeakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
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

    // A crafted history of one run: summaries (ids 1..n, or all 1) that each claim every detail
    // from block 0, over a Backup.dat whose detail k belongs to summary (k mod owners) + 1.
    void WriteCraftedHistory(uint32_t summaries, bool soundIds, uint32_t details, uint32_t owners)
    {
        fs::create_directories(folder_ + "/history");
        Bytes bytes;
        bytes.reserve(size_t{summaries} * 2048);
        for (uint32_t k = 0; k < summaries; ++k) {
            char key[32];
            std::snprintf(key, sizeof key, "K%06u", k);
            std::u16string timeKey(key, key + std::char_traits<char>::length(key));
            Append(bytes, SummaryBlock(soundIds ? k + 1 : 1, timeKey, u"run", 0, 10, details,
                                       details, 100, 0, 3));
        }
        WriteFile(File("Summary.dat"), bytes);
        bytes.clear();
        bytes.reserve(size_t{details} * 2048);
        for (uint32_t k = 0; k < details; ++k)
            Append(bytes, DetailBlock(k + 1, k % owners + 1, u"f"));
        WriteFile(File("Backup.dat"), bytes);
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

// A file whose path does not fit the 2,048-byte record keeps its row: the folder is shown by
// its end, the name whole.
TEST_F(HistoryTest, APathPastTheRecordKeepsItsRowWithTheFoldersEnd)
{
    WriteSegment(Summary(0, u"A", u"run", 0, 3), 10, 0, true);
    const uint32_t id = History().FindSummaryData(u"A")->m_dwSummaryID;
    CHistoryFileData detail = Detail(u"name.txt");
    detail.m_strFolder = u"/home/u/" + std::u16string(1000, u'd') + u"/end";
    EXPECT_EQ(History().WriteDetailData(id, 1, detail), 1);
    std::vector<CHistoryFileData> details;
    auto s = *History().FindSummaryData(u"A");
    s.m_dwDetailCount = 1;
    s.m_dwFileCount = 1;
    ASSERT_NE(History().WriteSummaryData(s, CHistoryManager::kWriteModify), -1);
    ASSERT_EQ(History().ReadDetailData(u"A", 1, 1, details), 1);
    EXPECT_EQ(details[0].m_strFileName, u"name.txt");
    EXPECT_EQ(details[0].m_strFolder.front(), u'\u2026');
    EXPECT_EQ(details[0].m_strFolder.substr(details[0].m_strFolder.size() - 4), u"/end");
    EXPECT_LT(details[0].m_strFolder.size(), detail.m_strFolder.size());
}

// A folder of characters outside the BMP (surrogate pairs in UTF-16), long enough that the
// end kept for its record would start on the low half of a pair: the cut moves to the
// character's start, so the stored folder is whole characters, and the row is still found.
TEST_F(HistoryTest, AFoldersEndIsCutOnACharacterBoundary)
{
    WriteSegment(Summary(0, u"A", u"run", 0, 0), 10, 0, true);
    const uint32_t id = History().FindSummaryData(u"A")->m_dwSummaryID;
    std::u16string faces;
    for (int i = 0; i < 700; ++i)
        faces += u"\U0001F600"; // D83D DE00
    struct Case {
        const char* name;
        std::u16string folder;
        size_t keptUnits; // after the leading "\u2026"
    };
    const Case cases[] = {
        // 1,404 units: the last 600 would start on the low half of a pair.
        {"cut inside a pair", u"/" + faces + u"/en", 599},
        // 1,405 units: the last 600 start on a high half, a whole character.
        {"cut between pairs", u"/" + faces + u"/end", 600},
    };
    HistoryRunRows rows(1);
    ASSERT_FALSE(rows.Holds(History(), u"A", u"/home/ann", u"none")); // the run's rows, read
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHistoryFileData detail = Detail(u"face.txt");
        detail.m_strFolder = c.folder;
        const int32_t record = History().WriteDetailData(id, 1, detail);
        ASSERT_GT(record, 0);
        auto s = *History().FindSummaryData(u"A");
        ++s.m_dwDetailCount;
        ++s.m_dwFileCount;
        ASSERT_NE(History().WriteSummaryData(s, CHistoryManager::kWriteModify), -1);
        std::vector<CHistoryFileData> details;
        ASSERT_GT(History().ReadDetailData(u"A", 1, 0, details), 0);
        const std::u16string stored = details.back().m_strFolder;
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored.front(), u'\u2026');
        EXPECT_TRUE(velmo::platform::IsWellFormed(stored));
        EXPECT_TRUE(stored.substr(1) == c.folder.substr(c.folder.size() - c.keptUnits))
            << stored.size() << " units stored";
        rows.Add(c.folder, detail.m_strFileName, static_cast<uint32_t>(record));
        EXPECT_TRUE(rows.Holds(History(), u"A", c.folder, detail.m_strFileName));
    }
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

// The detail and summary files stay open between rows: each row must still be in the file as
// its name shows it, and a change made to the file by name (torn by another writer, removed)
// must be seen by the next row as an open for every row saw it.
TEST_F(HistoryTest, RowsWrittenThroughTheKeptFilesAreTheFilesByName)
{
    CHistoryManager& h = History();
    CSummaryFileData s = Summary(h.GetSummaryRecordCount(), u"A", u"run", 0, 0);
    ASSERT_NE(h.WriteSummaryData(s, CHistoryManager::kWriteInsert), -1);
    Bytes expected;
    for (uint32_t id : {1u, 2u}) {
        ASSERT_EQ(h.WriteDetailData(1, 1, Detail(u"f" + std::u16string(1, u'0' + id))), int(id));
        const Bytes block = DetailBlock(id, 1, u"f" + std::u16string(1, u'0' + id));
        expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_EQ(ReadFile(File("Backup.dat")), expected);
        s.m_dwFileCount = id;
        s.m_dwElapsed = tick_;
        ASSERT_NE(h.WriteSummaryData(s, CHistoryManager::kWriteModify), -1);
        EXPECT_EQ(ReadFile(File("Summary.dat")),
                  SummaryBlock(1, u"A", u"run", 0, 0, id, 0, 0, 0, 0));
    }

    // Torn by another writer: the next row goes over the torn block.
    Bytes torn = expected;
    torn.resize(torn.size() + 700, 0x41);
    WriteFile(File("Backup.dat"), torn);
    ASSERT_EQ(h.WriteDetailData(1, 1, Detail(u"f3")), 3);
    const Bytes third = DetailBlock(3, 1, u"f3");
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(ReadFile(File("Backup.dat")), expected);

    // Removed by name: the next row starts the file again, as before.
    fs::remove(File("Backup.dat"));
    ASSERT_EQ(h.WriteDetailData(1, 1, Detail(u"f4")), 1);
    EXPECT_EQ(ReadFile(File("Backup.dat")), DetailBlock(1, 1, u"f4"));

    // Cleared: the next run's rows go to new files.
    h.ClearAllHistory();
    s = Summary(h.GetSummaryRecordCount(), u"B", u"run-b", 0, 0);
    ASSERT_EQ(s.m_dwSummaryID, 1u);
    ASSERT_NE(h.WriteSummaryData(s, CHistoryManager::kWriteInsert), -1);
    ASSERT_EQ(h.WriteDetailData(1, 0, Detail(u"r1")), 1);
    EXPECT_EQ(ReadFile(File("Restore.dat")), DetailBlock(1, 1, u"r1"));
    EXPECT_EQ(fs::file_size(File("Summary.dat")), 2048u);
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

TEST_F(HistoryTest, EmptyKeysAreRefusedAndWriteNothing)
{
    WriteSegment(Summary(0, u"A", u"run", 0, 0), 10, 1, true);
    const Bytes summaries = ReadFile(File("Summary.dat"));
    const Bytes details = ReadFile(File("Backup.dat"));

    for (uint32_t mode : {CHistoryManager::kWriteInsert, 2u}) {
        auto keyless = Summary(History().GetSummaryRecordCount(), u"", u"run", 0, 0);
        keyless.m_dwElapsed = tick_;
        EXPECT_EQ(History().WriteSummaryData(keyless, mode), -1);
    }
    EXPECT_EQ(History().WriteDetailData(1, 1, Detail(u"x", u"")), -1);
    EXPECT_EQ(ReadFile(File("Summary.dat")), summaries);
    EXPECT_EQ(ReadFile(File("Backup.dat")), details);

    // Nothing read back as corrupt: the history is still there.
    history_.reset();
    std::vector<CSummaryFileData> all;
    EXPECT_EQ(History().ReadSummaryData(all), 1);
    std::vector<CHistoryFileData> read;
    EXPECT_EQ(History().ReadDetailData(u"A", 1, 0, read), 1);
}

TEST_F(HistoryTest, SummaryOutOfItsPlaceIsCorruptHistory)
{
    // 100 summaries that all say they are summary 1 and claim the same 5000 details: read as
    // they stand, one query would hand out 500,000 records.
    int reports = 0;
    History().SetCorruptionHandler([&] { ++reports; });
    WriteCraftedHistory(100, false, 5000, 1);
    int blocks = 0;
    History().SetDetailReadHook([&] { ++blocks; });
    std::vector<CSummaryFileData> all;
    EXPECT_EQ(History().ReadSummaryData(all), -1);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(fs::exists(File("Backup.dat")));
    std::vector<CHistoryFileData> details;
    EXPECT_EQ(History().ReadDetailData(u"K000099", 1, 1, details), -1);
    EXPECT_TRUE(details.empty());
    EXPECT_EQ(blocks, 0) << "no detail read"; // the time is measured in bench/history_bench
}

TEST_F(HistoryTest, OverlappingDetailRangesAreReadOnce)
{
    // 400 sound summaries of one run, each claiming all 20,000 details of a 40 MB Backup.dat:
    // every detail block is read once and handed to its own summary only.
    WriteCraftedHistory(400, true, 20000, 400);
    std::vector<CSummaryFileData> all;
    ASSERT_EQ(History().ReadSummaryData(all), 400);

    int blocks = 0;
    History().SetDetailReadHook([&] { ++blocks; });
    const long peakBefore = PeakKiB();
    std::vector<CHistoryFileData> details;
    EXPECT_EQ(History().ReadDetailData(u"K000399", 1, 1, details), 20000);
    EXPECT_EQ(blocks, 20000);
    // A loose bound; the time and the exact figure are measured in bench/history_bench.
    EXPECT_LT(PeakKiB() - peakBefore, 256 * 1024);
    ASSERT_EQ(details.size(), 20000u);
    // Summary order, then file order: summary 1 owns blocks 0, 400, 800, ...
    EXPECT_EQ(details[0].m_dwRecordID, 1u);
    EXPECT_EQ(details[1].m_dwRecordID, 401u);
    EXPECT_EQ(details[50].m_dwRecordID, 2u);
}

TEST_F(HistoryTest, StopEndsAQueryOfALargeHistoryAndFreesNothingUnderIt)
{
    // One finished segment with 20,000 details (40 MB), read at 1 ms a block: the read alone
    // would outlast every bound of the stop.
    WriteCraftedHistory(1, true, 20000, 1);
    std::atomic<int> blocks{0};
    std::atomic<bool> reading{false};
    History().SetDetailReadHook([&] {
        reading = true;
        ++blocks;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(History().StartQueryHistoryRecords());
    int32_t count = 0;
    std::vector<CHistoryQueryRecord> records;
    EXPECT_EQ(History().QueryHistoryRecords(u"K000000", 1, count, records), 0);
    ASSERT_TRUE(Eventually([&] { return reading.load(); }));

    // How long the stop takes is measured in bench/history_bench.
    History().StopQueryHistoryRecords();
    EXPECT_LT(blocks.load(), 20000);
    EXPECT_EQ(EventLog().find("still running"), std::string::npos);
    // The manager goes while nothing of its thread is left (ASan checks the rest).
    history_.reset();
}

TEST_F(HistoryTest, StartWaitsOutAThreadAnEarlierStopGaveUpOn)
{
    WriteSegment(Summary(0, u"A", u"run", 0, 3), 10, 2, true);
    history_ = std::make_unique<CHistoryManager>(folder_, [this] { return tick_; }, 300);
    TestGate gate(false);
    History().SetDetailReadHook([&] { gate.Pass(); });
    ASSERT_TRUE(History().StartQueryHistoryRecords());
    int32_t count = 0;
    std::vector<CHistoryQueryRecord> records;
    History().QueryHistoryRecords(u"A", 1, count, records);
    const uint32_t stuck = gate.WaitHeld();
    ASSERT_NE(stuck, 0u);

    // The stop gives up on the thread held in its read; a start must not revive it.
    History().StopQueryHistoryRecords();
    ASSERT_TRUE(ThreadLib::FindThread(stuck));
    EXPECT_FALSE(History().StartQueryHistoryRecords());

    gate.Open();
    EXPECT_TRUE(Eventually([&] { return !ThreadLib::FindThread(stuck); }));
    History().SetDetailReadHook({});
    ASSERT_TRUE(History().StartQueryHistoryRecords());
    EXPECT_EQ(History().QueryHistoryRecords(u"A", 1, count, records), 0);
    ASSERT_TRUE(Eventually([&] { return History().QueryHistoryRecords(u"A", 1, count, records); }));
    EXPECT_EQ(count, 2);
}

uint64_t SameRowHash(const std::u16string&, const std::u16string&)
{
    return 42;
}

// Every file's hash is the same: each is told apart by its row read back, so no file loses its
// row. The run's rows of an earlier segment count, and a long folder kept by its end is found.
TEST_F(HistoryTest, RunRowsTellApartFilesWhoseHashesMeet)
{
    WriteSegment(Summary(0, u"A", u"run", 0, 0), 10, 2, true); // f0 and f1 in /home/ann
    WriteSegment(Summary(0, u"B", u"run", 0, 0), 10, 0, true);
    CHistoryManager& h = History();
    const uint32_t segment = h.FindSummaryData(u"B")->m_dwSummaryID;
    for (HistoryRunRows::RowHash hash : {HistoryRunRows::RowHash{nullptr}, &SameRowHash}) {
        HistoryRunRows rows(1, hash);
        EXPECT_TRUE(rows.Holds(h, u"B", u"/home/ann", u"f0"));
        EXPECT_TRUE(rows.Holds(h, u"B", u"/home/ann", u"f1"));
        EXPECT_FALSE(rows.Holds(h, u"B", u"/home/bob", u"f0"));

        CHistoryFileData row = Detail(u"f2");
        row.m_strFolder = u"/home/" + std::u16string(1000, u'd');
        ASSERT_FALSE(rows.Holds(h, u"B", row.m_strFolder, row.m_strFileName));
        const int32_t record = h.WriteDetailData(segment, 1, row);
        ASSERT_GT(record, 0);
        rows.Add(row.m_strFolder, row.m_strFileName, static_cast<uint32_t>(record));
        EXPECT_TRUE(rows.Holds(h, u"B", row.m_strFolder, row.m_strFileName));
        EXPECT_FALSE(rows.Holds(h, u"B", row.m_strFolder + u"x", row.m_strFileName));
        EXPECT_FALSE(rows.Holds(h, u"B", u"/home/ann", u"f2"));
    }
}

} // namespace
