// The real VelmoService against a loopback server that answers, but not as hoped: HTTP 403
// for ever, HTTP 503 for two minutes, an unchanged-file list refused with block result 0 (and
// one refused once, sent afresh), and replies enciphered under another session's key. A server that
// is away (503) is waited for: nothing fails, and the event log and the progress snapshot the
// desktop program reads say that the service waits. A definite answer ends the wait: each request
// is tried a few times, then its file or the run fails, and the run ends by itself, "Incompleted",
// with a failed history row and an event-log line for what the server did not take or give.
//
// VELMO_E2E_503_SECONDS sets the length of the 503 answers (120 by default).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/service_run_test_support.h"

namespace
{

using AnswerClock = e2e::RunClock;

constexpr int kAnswersSmallFiles = 6;
constexpr size_t kAnswersLargeBytes = 6u << 20;
constexpr int kAnswersBandwidth = 2000000; // bytes per second: the large file takes a few seconds
// A run that ends on the server's refusals: a few short tries per step, on a loaded machine.
constexpr std::chrono::seconds kRefusedRunBound{150};

const char kWaitBegins[] = "The server cannot be reached: the service waits for it";
const char kWaitEnds[] = "The server answers again: the service goes on.";

class ServerAnswers : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override
    {
        StartBusAndServer(kAnswersBandwidth);
        MakeTree(67, kAnswersSmallFiles, 30000, kAnswersLargeBytes, 2);
        ASSERT_EQ(StartSignedIn(), 0);
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
    }

    void AddFaults(const std::vector<std::string>& rules)
    {
        for (const std::string& text : rules) {
            std::string error;
            const auto rule = testserver::ParseFaultRule(text, &error);
            ASSERT_TRUE(rule) << error;
            m_server->Server().Faults().Add(*rule);
        }
    }

    // The event log's lines that hold text.
    std::vector<std::string> EventLines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream events(e2e::ReadText(m_folder / "events"));
        for (std::string line; std::getline(events, line);)
            if (line.find(text) != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // Starts a backup of the tree and waits for it to end by itself; its new history rows.
    std::vector<e2e::Segment> BackupToItsEnd(std::chrono::seconds bound,
                                             const std::function<void()>& whileRunning = {})
    {
        const std::set<std::string> before = SegmentKeys();
        StartBackup();
        const bool ended = e2e::WaitUntil(
            [&] {
                if (whileRunning)
                    whileRunning();
                return Finished(true, before);
            },
            bound);
        EXPECT_TRUE(ended) << "the backup did not end within " << bound.count() << " s";
        return SegmentsSince(before);
    }

    // The rows of a run: name, and whether it failed.
    std::map<std::string, bool> Rows(const e2e::Segment& segment, bool backup = true)
    {
        std::map<std::string, bool> rows;
        const auto [hr, mask, count, details] = e2e::UntilAnswered(
            [&] { return m_client->QueryHistoryDetail(segment.key, backup); });
        EXPECT_EQ(hr, S_OK);
        for (const auto& detail : details)
            rows[std::get<1>(detail)] = std::get<5>(detail) != 0;
        return rows;
    }
};

// HTTP 403 for ever, to the transfers alone (every file's creation and blocks, and the done
// report) or to every request (the folder list first): the run ends by itself within a few
// minutes, "Incompleted", with a failed row for each file the server did not take, or for the
// selected folder when the server refused the run as a whole, and an event-log line for each.
TEST_F(ServerAnswers, ForbiddenForEverEndsTheRunIncompleteWithRows)
{
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        bool filesTried; // the files' uploads were refused, rather than the run's folder list
    };
    const Case cases[] = {
        {"the transfers",
         {"204:refuse=403:count=1000000", "205:refuse=403:count=1000000",
          "206:refuse=403:count=1000000"},
         true},
        {"every request", {"*:refuse=403:count=1000000"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server->Server().Faults().Clear();
        AddFaults(c.faults);
        const auto began = AnswerClock::now();
        const std::vector<e2e::Segment> segments = BackupToItsEnd(kRefusedRunBound);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].status, 4u) << "Incompleted";
        const std::map<std::string, bool> rows = Rows(segments[0]);
        if (c.filesTried) {
            EXPECT_EQ(rows.size(), m_files.size() + 1) << "a row per file and the folder's";
            for (const e2e::TreeFile& file : m_files) {
                EXPECT_TRUE(rows.count(file.name) && rows.at(file.name)) << file.name;
                EXPECT_EQ(EventLines("Not backed up: " + file.path +
                                     ": the server did not take its upload")
                              .size(),
                          1u)
                    << file.name;
            }
            EXPECT_EQ(EventLines("the server refused the report that the backup is done").size(),
                      1u);
        } else {
            EXPECT_EQ(rows, (std::map<std::string, bool>{{"tree", true}}));
            EXPECT_EQ(EventLines("Not backed up: " + (m_folder / "tree") +
                                 ": the server refused the backup's folder list")
                          .size(),
                      1u);
        }
        std::cerr << c.name << ": refused run ended after " << e2e::SecondsSince(began) << " s\n";
    }
    EXPECT_TRUE(EventLines(kWaitBegins).empty()) << "a refusal is not an absence";
}

// A restore whose downloads the server forbids (HTTP 403 for ever) ends by itself within a few
// minutes: every file fails with its row and an event-log line, and nothing is left behind.
TEST_F(ServerAnswers, ForbiddenDownloadsFailTheirFilesAndTheRestoreEnds)
{
    const std::vector<e2e::Segment> backup = BackupToItsEnd(kRefusedRunBound);
    ASSERT_EQ(backup.size(), 1u);
    ASSERT_EQ(backup[0].status, 3u);
    AddFaults({"211:refuse=403:count=1000000"});
    const std::set<std::string> before = SegmentKeys();
    const std::string restored = m_folder / "restored";
    StartRestore(restored);
    ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(false, before); }, kRefusedRunBound))
        << "the restore did not end";
    const std::vector<e2e::Segment> segments = SegmentsSince(before);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].status, 4u) << "Incompleted";
    const std::map<std::string, bool> rows = Rows(segments[0], false);
    EXPECT_EQ(rows.size(), m_files.size());
    for (const e2e::TreeFile& file : m_files) {
        EXPECT_TRUE(rows.count(file.name) && rows.at(file.name)) << file.name;
        EXPECT_EQ(EventLines("Not restored: " + file.path + ": the server did not give it").size(),
                  1u)
            << file.name;
    }
    EXPECT_TRUE(e2e::FilesUnder(restored).empty()) << "files left in the chosen folder";
}

// HTTP 503 to every request for two minutes, from the middle of the large file's upload: the
// service waits, no file fails, the backup ends by itself once the server answers again, and
// the user can tell: one event-log line when the wait begins and one when it ends, and the
// snapshot the desktop program reads says "waiting" meanwhile, and no longer after.
TEST_F(ServerAnswers, ServiceUnavailableForTwoMinutesIsWaitedOut)
{
    std::chrono::seconds unavailable{120};
    if (const char* seconds = std::getenv("VELMO_E2E_503_SECONDS"))
        unavailable = std::chrono::seconds(std::max(1L, std::strtol(seconds, nullptr, 10)));
    bool added = false;
    bool sawWaiting = false;
    uint32_t mostFailed = 0;
    AnswerClock::time_point from;
    const std::vector<e2e::Segment> segments =
        BackupToItsEnd(unavailable + std::chrono::seconds(150), [&] {
            if (const auto counters = Counters(true))
                mostFailed = std::max(mostFailed, std::get<1>(*counters));
            if (!added) {
                const auto [received, blocks] = UploadReceived(m_files.back().path);
                if (blocks > 0 && received * 4 >= blocks) {
                    AddFaults({"*:refuse=503:for=" + std::to_string(unavailable.count() * 1000)});
                    from = AnswerClock::now();
                    added = true;
                }
            }
            sawWaiting = sawWaiting || SnapshotSaysWaiting();
        });
    ASSERT_TRUE(added) << "the backup ended before the large file was a quarter sent";
    EXPECT_GE(AnswerClock::now() - from, unavailable) << "the run ended while the server refused";
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].status, 3u) << "Completed";
    EXPECT_EQ(mostFailed, 0u) << "files counted failed";
    ExpectHistory(true, segments, "backup");
    ExpectEveryFileServed();
    EXPECT_TRUE(sawWaiting) << "the progress snapshot never said the service waits";
    EXPECT_FALSE(SnapshotSaysWaiting()) << "still waiting after the run's end";
    EXPECT_EQ(EventLines(kWaitBegins).size(), 1u);
    EXPECT_EQ(EventLines(kWaitEnds).size(), 1u);
}

// An unchanged-file list that the server answers with block result 0 for ever is not sent for
// ever: the second backup, whose files are all unchanged, ends by itself, "Incompleted", the
// folder's row and event-log line saying why.
TEST_F(ServerAnswers, AnUnchangedListRefusedWithResultZeroEndsTheRun)
{
    std::vector<e2e::Segment> first = BackupToItsEnd(kRefusedRunBound);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 3u);
    AddFaults({"219:code=0:count=1000000"});
    const std::vector<e2e::Segment> second = BackupToItsEnd(kRefusedRunBound);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].status, 4u) << "Incompleted";
    EXPECT_EQ(Rows(second[0]), (std::map<std::string, bool>{{"tree", true}}));
    EXPECT_EQ(EventLines("the server refused the list of its unchanged files").size(), 1u);
}

// An unchanged-file list whose first block the server answers as if it had lost its place in
// the send (block result 1 where the list's last block needs 2), once: the list is sent afresh
// from its first block and taken, and the second backup is complete.
TEST_F(ServerAnswers, AnUnchangedListRefusedOnceIsSentAfreshAndTaken)
{
    std::vector<e2e::Segment> first = BackupToItsEnd(kRefusedRunBound);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 3u);
    AddFaults({"219:code=1:count=1"});
    const std::vector<e2e::Segment> second = BackupToItsEnd(kRefusedRunBound);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].status, 3u) << "Completed";
    EXPECT_TRUE(m_server->Server().Faults().Empty()) << "the refusal was never met";
    EXPECT_TRUE(EventLines("the server refused the list of its unchanged files").empty());
}

// Replies enciphered under another session's key: a few are tried again and the run goes on
// (the done report's third try is taken); when every reply is, it counts as a refusal and the
// run ends by itself, "Incompleted".
TEST_F(ServerAnswers, RepliesUnderAnotherKeyAreRefusalsWhenTheyGoOn)
{
    AddFaults({"206:rekey=1:count=2"});
    const std::vector<e2e::Segment> first = BackupToItsEnd(kRefusedRunBound);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, 3u) << "Completed";
    ExpectHistory(true, first, "backup");

    m_server->Server().Faults().Clear();
    std::ofstream(m_files.front().path, std::ios::app) << "changed";
    AddFaults({"*:rekey=1:count=1000000"});
    const std::vector<e2e::Segment> second = BackupToItsEnd(kRefusedRunBound);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].status, 4u) << "Incompleted";
    EXPECT_EQ(Rows(second[0]), (std::map<std::string, bool>{{"tree", true}}));
    EXPECT_TRUE(EventLines(kWaitBegins).empty()) << "an answer is not an absence";
}

} // namespace
