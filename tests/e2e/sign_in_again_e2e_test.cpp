// The real VelmoService started while the loopback server (its own process) is away, and no
// desktop program signs in: once the server is back, the service signs in by itself with the
// stored account, the cancel report a stopped service kept goes out, and the backup the
// schedule holds due runs to its end. The schedule's times are the wall clock of a zone with
// daylight saving, in the service and here.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/run_records.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/service_run_test_support.h"

namespace sign_in_again_e2e
{

constexpr int kSmallFiles = 10;
constexpr size_t kLargeFileBytes = 12u << 20;
constexpr int kBandwidth = 6000000; // bytes per second: the large file takes several seconds
constexpr char kZone[] = "Europe/Berlin";
// The service's schedule looks every 30 s and takes a due time on its second look.
constexpr std::chrono::seconds kOnItsOwnBound{240};
// The kept report goes out once signed in; it waited a pause of up to 30 s of its own before.
constexpr std::chrono::seconds kReportAfterSignIn{5};

const char kSignInWaits[] = "The service could not sign in: the server cannot be reached.";
const char kSignedIn[] = "The service signed in: the server answers again.";

class SignInAgain : public e2e::ServerProcessRunTest
{
  protected:
    void SetUp() override
    {
        m_moreEnvironment["TZ"] = kZone;
        PrepareServerProcess(kBandwidth);
    }

    // A daily schedule whose occurrence came a minute ago: its time of day on the zone's wall
    // clock, the stored moment as the service keeps moments (the UTC calendar fields read as
    // the zone's).
    void ScheduleDueNow()
    {
        const char* before = std::getenv("TZ");
        const std::string kept = before != nullptr ? before : "UTC";
        ::setenv("TZ", kZone, 1);
        ::tzset();
        const std::time_t due = std::time(nullptr) - 60;
        std::tm wall{};
        ::localtime_r(&due, &wall);
        std::tm utc{};
        ::gmtime_r(&due, &utc);
        utc.tm_isdst = -1;
        const std::time_t stored = std::mktime(&utc);
        ::setenv("TZ", kept.c_str(), 1);
        ::tzset();
        char timeOfDay[16];
        std::strftime(timeOfDay, sizeof timeOfDay, "%H:%M:%S", &wall);
        std::ofstream(m_folder / "program/Options.ini")
            << "[Secheduling]\nEnableSecheduled=TRUE\nSecheduleTime=" << timeOfDay
            << "\nSecheduleFlag=0\nNextScheduleDateTime=" << stored
            << "\nLatestRunDataTime=" << stored - 86400 << "\n[DailySechedule]\nEveryDays=1\n";
    }
};

TEST_F(SignInAgain, AStartWithTheServerAwaySignsInOnceItIsBackAndGoesOnAlone)
{
    // A signed-in service cancels a backup while the server is away, and is stopped: its
    // cancel report stays kept.
    BackupMidwayThroughTheLargeFile(75, kSmallFiles, kLargeFileBytes, 2);
    ASSERT_FALSE(HasFatalFailure());
    m_process->Stop();
    ASSERT_EQ(std::get<0>(m_client->StopBackup(1)), S_OK);
    ASSERT_TRUE(
        e2e::WaitUntil([&] { return !KeptCancelReports().empty(); }, std::chrono::seconds(60)))
        << "no cancel report was kept";
    Stop(SIGTERM);

    // The next start finds the server away, and no desktop program signs in; a stop while it
    // waits to sign in again ends it as any stop does. (Ready at once: its sign-in goes on
    // behind the control interface.)
    ScheduleDueNow();
    ASSERT_TRUE(StartService());
    EXPECT_TRUE(e2e::WaitUntil([&] { return EventCount(kSignInWaits) == 1; }, e2e::kWaitBound))
        << "the failed sign-in was not told";
    Stop(SIGTERM);
    ASSERT_TRUE(StartService());
    EXPECT_TRUE(e2e::WaitUntil([&] { return EventCount(kSignInWaits) == 2; }, e2e::kWaitBound));
    const std::set<std::string> before = SegmentKeys();

    // The server comes back: the service signs in by itself, reports the cancel and runs the
    // scheduled backup to its end.
    ServeFromProcess();
    ASSERT_FALSE(HasFatalFailure());
    const auto back = e2e::RunClock::now();
    bool scheduledRan = false;
    std::optional<double> signedInAt, reportedAt;
    EXPECT_TRUE(e2e::WaitUntil(
        [&] {
            if (!signedInAt && EventCount(kSignedIn) > 0)
                signedInAt = e2e::SecondsSince(back);
            if (!reportedAt && KeptCancelReports().empty())
                reportedAt = e2e::SecondsSince(back);
            for (const e2e::Segment& segment : SegmentsSince(before))
                scheduledRan = scheduledRan ||
                               (segment.kind == kRunKindScheduledBackup && segment.status == 3);
            return scheduledRan && reportedAt;
        },
        kOnItsOwnBound, std::chrono::milliseconds(100)))
        << "signed in: " << EventCount(kSignedIn) << ", scheduled backup ended: " << scheduledRan
        << ", reports still kept: " << KeptCancelReports();
    EXPECT_EQ(EventCount(kSignedIn), 1u);
    ASSERT_TRUE(signedInAt && reportedAt);
    // The report waited for the session, not for a pause of its own after it.
    EXPECT_LT(*reportedAt - *signedInAt, kReportAfterSignIn.count())
        << "the kept report went out " << *reportedAt - *signedInAt << " s after the sign-in";
    std::cerr << "signed in " << *signedInAt << " s after the server's return, the kept report "
              << "went out " << *reportedAt << " s after it, and the scheduled backup ended "
              << e2e::SecondsSince(back) << " s after it\n";
    Stop(SIGTERM);

    // The server holds no partial upload, and the scheduled backup's point lists every file.
    m_process.reset();
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    ExpectEveryFileServed();
    testserver::BackupStore& store = m_server->Server().Store();
    std::lock_guard<std::mutex> guard(store.Mutex());
    for (const testserver::Machine* machine : store.MachinesOf(kEmail))
        EXPECT_TRUE(store.UploadsOf(machine->guid).empty()) << "partial uploads left";
}

} // namespace sign_in_again_e2e
