// A user's cancel across a stop of the service: what the stores hold the moment the cancel is
// answered ends the run at the next start, and a kept report names only a run whose time reads.

#include "operations/backup_operation_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/time_util.h"
#include "operations/operations_test_support.h"
#include "server/protocol_ids.h"

namespace cancel_kept
{

// The times are read as the zone's wall clock: one with daylight saving, in its summer.
class ZoneScope
{
  public:
    explicit ZoneScope(const char* zone)
    {
        if (const char* before = std::getenv("TZ"))
            m_before = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope()
    {
        ::setenv("TZ", m_before.c_str(), 1);
        ::tzset();
    }

  private:
    std::string m_before = "UTC";
};

const std::u16string kPointText = u"2026-07-01 12:00:00";
const std::u16string kStartText = u"2026-07-01 12:00:05";

template <typename P> bool Eventually(P predicate)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One start of the service over a data folder: its stores and the backup manager over fakes.
struct ServiceStart {
    explicit ServiceStart(const std::string& folder)
        : persist(folder, folder + "/registry"), history(folder)
    {
        BackupOperationLinks links;
        links.persist = &persist;
        links.history = &history;
        links.localMachineGUID = [] { return std::u16string(u"GUID-1"); };
        BackupRunStages stages;
        stages.startScanning = [this] {
            ++scanStarts;
            return 1;
        };
        stages.scanState = [] { return 1u; }; // the scan runs until the test is over
        stages.clearCatalogue = [this] { ++catalogueClears; };
        // Holds the end of a cancel (before its resume values go) while set.
        stages.deletePackages = [this] {
            while (holdEnd)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        stages.runReport = [this](uint16_t id) {
            std::lock_guard<std::mutex> guard(lock);
            reports.push_back(id);
            return 1;
        };
        stages.firstRetryMs = 1;
        stages.maxRetryMs = 4;
        manager = std::make_unique<CBackupOperationManager>(events, links, stages);
    }
    ~ServiceStart()
    {
        holdEnd = false;
        manager->ShutDown();
    }
    std::vector<std::string> Statuses()
    {
        std::vector<std::string> out;
        for (const std::string& e : events.Take())
            if (e.rfind("status 1 ", 0) == 0)
                out.push_back(e.substr(9));
        return out;
    }
    std::vector<uint16_t> Reports()
    {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }

    PersistManager persist;
    CHistoryManager history;
    RecordingEvents events;
    std::atomic<int> scanStarts{0};
    std::atomic<int> catalogueClears{0};
    std::atomic<bool> holdEnd{false};
    std::mutex lock;
    std::vector<uint16_t> reports;
    std::unique_ptr<CBackupOperationManager> manager;
};

// The cancel is answered while the run still ends (its end held), and the service is killed
// then: a copy of the data folder is what the next start finds. That start ends the run as
// the cancel would have: 6, 7, 0, its history segment cancelled, its catalogue cleared and
// resume values gone, its report made; the run is not started again.
TEST(CancelKeptTest, ACancelAnsweredBeforeAKillEndsTheRunAtTheNextStart)
{
    ZoneScope zone("Europe/Berlin");
    const auto point = static_cast<uint64_t>(*Util_TextToTime64(kPointText));
    const auto start = static_cast<uint64_t>(*Util_TextToTime64(kStartText));
    TempFolder folder;
    TempFolder killed;
    {
        ServiceStart first(folder.Path());
        ASSERT_EQ(first.manager->StartUp(), 1);
        ASSERT_EQ(first.manager->StartBackupOperation(), 1);
        first.manager->SetStartTime(start);
        first.manager->SetRestorePointTime(point);
        first.manager->SetBackupFolderInfo();
        first.holdEnd = true;
        first.manager->StartBackupCmd(kBackupCmdCancel);
        std::filesystem::copy(folder.Path(), killed.Path(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }

    ServiceStart next(killed.Path());
    ASSERT_EQ(next.manager->StartUp(), 1);
    EXPECT_EQ(next.Statuses(), (std::vector<std::string>{"6", "7", "0"}));
    EXPECT_EQ(next.manager->GetBackupStatus(), BACKUP_STANDING_BY);
    EXPECT_EQ(next.scanStarts.load(), 0);
    EXPECT_EQ(next.catalogueClears.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(next.persist.BackupPersistPath()));
    {
        PersistManager stored(killed.Path(), killed.Path() + "/registry");
        stored.ReadStatusRegister();
        std::lock_guard<CECMutex> guard(stored.GetPersistLock());
        EXPECT_EQ(stored.Values().CurrentStatus, 0u) << "the run would resume";
    }
    std::vector<CSummaryFileData> segments;
    next.history.ReadSummaryData(segments);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].m_strTimeKey, kStartText);
    EXPECT_EQ(segments[0].m_strRunKey, kPointText);
    EXPECT_EQ(segments[0].m_dwStatus, 2u) << "user cancelled";
    EXPECT_TRUE(Eventually([&] { return next.persist.ReadCancelReports().empty(); }))
        << "the report was not made";
    EXPECT_EQ(next.Reports(), std::vector<uint16_t>{PROTOCOL_ID_BACKINGCANCEL});
}

// A kept report whose time does not read names no run: it is refused here, and no other run's
// time (the current one's) is reported cancelled in its place. The server named refuses every
// connection, so a report that went out would come back as not reached.
TEST(CancelKeptTest, AKeptTimeThatDoesNotReadIsRefusedWithoutAReport)
{
    TempFolder folder;
    PersistManager persist(folder.Path(), folder.Path() + "/registry");
    CHistoryManager history(folder.Path());
    RecordingEvents events;
    BackupOperationLinks links;
    links.persist = &persist;
    links.history = &history;
    links.serverName = [] { return std::u16string(u"127.0.0.1:1"); };
    CBackupOperationManager manager(events, links);
    manager.SetRestorePointTime(1767225600);
    EXPECT_EQ(manager.Util_UploadCancel(7, u"0123456789abcdef", 0, u"2026-01-01", u"GUID-1"), 0);
}

} // namespace cancel_kept
