// The real VelmoService while a second desktop program signs in during a backup and during a
// restore, each running and then paused: the run goes on undisturbed. The sign-in answers with
// the run's own figures (never behind what its progress already showed, never more done than
// its total), a paused run stays paused, and the run, resumed, ends whole: each file once in its
// history and counted complete (its packed bytes too), the restored files byte for byte.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/service_run_test_support.h"

namespace sign_in_mid_run_e2e
{

constexpr int kSmallFiles = 60;
constexpr size_t kLargeFileBytes = 1u << 20;
// Bytes per second: the small files take a few seconds, the large one several more.
constexpr int kBandwidth = 500000;
constexpr std::chrono::seconds kRunBound{240};
// Files done before the sign-in: enough that figures read before the last few were stored show.
constexpr uint32_t kDoneBeforeSignIn = 10;

// A run's figures: as its progress shows them, or as a sign-in answers with them.
struct Figures {
    uint32_t done = 0, total = 0;
    uint64_t doneSize = 0, totalSize = 0;
    // The progress's bytes of files whole (the part of the done size that never falls).
    uint64_t wholeSize = 0;
    uint64_t packedSize = 0; // a backup's packages of files whole
};

std::ostream& operator<<(std::ostream& out, const Figures& f)
{
    return out << f.done << "/" << f.total << " files, " << f.doneSize << "/" << f.totalSize
               << " bytes";
}

class SignInMidRun : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override { StartBusAndServer(kBandwidth); }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
    }

    void MakeTree() { ServiceRunTest::MakeTree(91, kSmallFiles, 65536, kLargeFileBytes, 4); }

    Figures Progress(bool backup)
    {
        const auto [hr, blob, a, b, c] = m_client->NotifyProgressCartInfo(backup ? 0 : 1);
        EXPECT_EQ(hr, S_OK);
        const CPropertyBag list = e2e::ListOf(blob);
        Figures f;
        if (backup) {
            uint64_t current = 0;
            list.GetU32(u"TOTALBACKUPCOMPLETEFILECOUNT", f.done);
            list.GetU32(u"TOTALBACKUPFILECOUNT", f.total);
            list.GetU64(u"TOTALBANKUPDONEFILESIZE", f.wholeSize);
            list.GetU64(u"CURBACKUPDONEFILESIZE", current);
            list.GetU64(u"TOTALBANCKUPFILESIZE", f.totalSize);
            list.GetU64(u"TOTALBACKUPDONEZIPFILESIZE", f.packedSize);
            f.doneSize = f.wholeSize + current;
        } else {
            list.GetU32(u"RESTORECOMPLETEFILECOUNT", f.done);
            list.GetU32(u"TOTALRESTOREFILECOUNT", f.total);
            list.GetU64(u"TOTALRESTOREDONEFILESIZE", f.doneSize);
            list.GetU64(u"TOTALRESTOREFILESIZE", f.totalSize);
            f.wholeSize = f.doneSize;
        }
        return f;
    }

    // A second desktop program signs in, as one started now does: the state code and figures
    // its sign-in result answers with, when it is first answered (as the program reads it) and
    // again once the sign-in's own work is surely done.
    struct Answer {
        int32_t code = -1;
        Figures first, again;
    };
    Answer SignInAgain()
    {
        const std::unique_ptr<e2e::ControlClient> other = e2e::ControlClient::Connect();
        EXPECT_EQ(other->SignIn(kEmail, kPassword, 30000, 1), std::make_tuple(S_OK, 1));
        const auto figures = [](const auto& record) {
            Figures f;
            f.done = std::get<12>(record);
            f.total = std::get<13>(record);
            f.doneSize = std::get<14>(record);
            f.totalSize = std::get<15>(record);
            return f;
        };
        Answer answer;
        const auto [hr, mask, record, flag] =
            e2e::UntilAnswered([&] { return other->GetSignInResult(); });
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(std::get<0>(record), 1.0) << "the second sign-in failed";
        answer.first = figures(record);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto [hrAgain, maskAgain, recordAgain, flagAgain] = other->GetSignInResult();
        EXPECT_EQ(hrAgain, S_OK);
        answer.code = std::get<6>(recordAgain);
        answer.again = figures(recordAgain);
        return answer;
    }

    // The state word the service announces for the kind (backup 1, restore 2: its word + 9).
    int64_t AnnouncedState(int kind)
    {
        const size_t mark = m_client->Signals().size();
        EXPECT_EQ(m_client->NotifyStatusChanged(kind), S_OK);
        int64_t state = -1;
        e2e::WaitUntil(
            [&] {
                const std::vector<int64_t> codes = m_client->StatusCodes(mark);
                if (!codes.empty())
                    state = codes.back();
                return state != -1;
            },
            e2e::kWaitBound);
        return state;
    }

    // The figures a sign-in answered with while the run ran: the run's own, between what its
    // progress showed before and after.
    static void ExpectBetween(const Figures& shown, const Figures& answered, const Figures& after)
    {
        SCOPED_TRACE(::testing::Message() << "shown before " << shown << ", answered "
                                          << answered << ", shown after " << after);
        EXPECT_GE(answered.done, shown.done) << "the sign-in's files done went back";
        EXPECT_LE(answered.done, after.done);
        EXPECT_GE(answered.total, shown.total);
        EXPECT_LE(answered.total, after.total);
        EXPECT_LE(answered.done, answered.total);
        EXPECT_GE(answered.doneSize, shown.wholeSize) << "the sign-in's bytes done went back";
        EXPECT_LE(answered.doneSize, answered.totalSize) << "more done than in all";
        EXPECT_GE(answered.totalSize, shown.totalSize);
        EXPECT_LE(answered.totalSize, after.totalSize);
    }

    // Signs in while the run is well under way.
    void SignInWhileRunning(bool backup, const std::set<std::string>& before)
    {
        ASSERT_TRUE(e2e::WaitUntil(
            [&] { return Progress(backup).done >= kDoneBeforeSignIn || Finished(backup, before); },
            kRunBound));
        const Figures shown = Progress(backup);
        ASSERT_FALSE(Finished(backup, before)) << "the run ended before the sign-in";
        const Answer answer = SignInAgain();
        const Figures after = Progress(backup);
        ASSERT_FALSE(Finished(backup, before)) << "the run ended during the sign-in";
        EXPECT_EQ(answer.code, backup ? 1 : 2) << "the sign-in's kind of run";
        ExpectBetween(shown, answer.first, after);
        ExpectBetween(shown, answer.again, after);
    }

    // Pauses the run, signs in: the run stays paused and the answer is its paused figures.
    void SignInWhilePaused(bool backup)
    {
        const int kind = backup ? 1 : 2;
        const int64_t paused = backup ? 9 : 18;
        if (backup)
            ASSERT_EQ(std::get<0>(m_client->StopBackup(0)), S_OK);
        else
            ASSERT_EQ(m_client->StartRestoreCmd(2), S_OK);
        ASSERT_TRUE(e2e::WaitUntil([&] { return AnnouncedState(kind) == paused; }, kRunBound))
            << "the run never paused";
        const Figures shown = Progress(backup);
        const Answer answer = SignInAgain();
        EXPECT_EQ(answer.code, backup ? 5 : 6) << "the sign-in's kind of run";
        EXPECT_EQ(AnnouncedState(kind), paused) << "the sign-in changed the paused run's state";
        for (const Figures& answered : {answer.first, answer.again}) {
            SCOPED_TRACE(::testing::Message() << "shown " << shown << ", answered " << answered);
            EXPECT_EQ(answered.done, shown.done);
            EXPECT_EQ(answered.total, shown.total);
            EXPECT_LE(answered.doneSize, answered.totalSize) << "more done than in all";
            EXPECT_EQ(answered.totalSize, shown.totalSize);
        }
    }

    // Resumes the paused run and waits for its end: its progress counts every file complete.
    void ResumeToTheEnd(bool backup, const std::set<std::string>& before)
    {
        if (backup)
            ASSERT_EQ(std::get<0>(m_client->StartBackUp(0, 0, 0)), S_OK);
        else
            ASSERT_EQ(m_client->StartRestoreCmd(3), S_OK);
        ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(backup, before); }, kRunBound))
            << "the resumed run did not end";
        const Figures ended = Progress(backup);
        EXPECT_EQ(ended.done, m_files.size()) << "files the ended run counts complete";
        EXPECT_EQ(ended.total, m_files.size()) << "files the ended run counts";
        EXPECT_EQ(ended.doneSize, ended.totalSize) << "bytes the ended run counts done";
        if (backup) {
            std::string guid;
            uint64_t packed = 0;
            for (const testserver::FileVersion& file : ServedFiles(guid))
                packed += file.assetSize;
            EXPECT_EQ(ended.packedSize, packed) << "packed bytes the ended run counts";
        }
        const std::vector<e2e::Segment> segments = SegmentsSince(before);
        EXPECT_EQ(segments.size(), 2u) << "the paused segment and the resumed one";
        ExpectHistory(backup, segments, backup ? "backup" : "restore");
    }
};

TEST_F(SignInMidRun, ABackupGoesOnUndisturbed)
{
    MakeTree();
    ASSERT_EQ(StartSignedIn(), 0);
    const std::set<std::string> before = SegmentKeys();
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    SignInWhileRunning(true, before);
    ASSERT_FALSE(HasFatalFailure());
    SignInWhilePaused(true);
    ASSERT_FALSE(HasFatalFailure());
    ResumeToTheEnd(true, before);
    ExpectEveryFileServed();
    Stop(SIGTERM);
}

TEST_F(SignInMidRun, ARestoreGoesOnUndisturbed)
{
    MakeTree();
    ASSERT_EQ(StartSignedIn(), 0);
    const std::set<std::string> beforeBackup = SegmentKeys();
    StartBackup();
    ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(true, beforeBackup); }, kRunBound))
        << "the backup never ended";

    const std::set<std::string> before = SegmentKeys();
    const std::string restored = m_folder / "restored";
    StartRestore(restored);
    ASSERT_FALSE(HasFatalFailure());
    SignInWhileRunning(false, before);
    ASSERT_FALSE(HasFatalFailure());
    SignInWhilePaused(false);
    ASSERT_FALSE(HasFatalFailure());
    ResumeToTheEnd(false, before);
    ExpectExactly(restored, Originals(), "the chosen folder");
    Stop(SIGTERM);
}

} // namespace sign_in_mid_run_e2e
