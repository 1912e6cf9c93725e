// Fetching a restore point's files page by page, as the "Insert Files" thread does.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <QtTest/QtTest>

#include "desktop/pages/restore_file_query.h"
#include "desktop/pages/restore_files_fake.h"

using namespace velmo::desktop;

namespace
{

struct QueryFixture {
    RestoreFilesService service;
    QueryFixture() { service.fileSize = uint64_t(5) << 30; }
    std::vector<CRestoreBackupFileItem> rows;
    std::atomic<int> sleeps{0};
    std::mutex waitsLock;
    std::vector<int> waits;
    int pagesWanted = 1000;
    std::atomic<int> losses{0};
    FileQueryHooks hooks{[this] { return pagesWanted-- > 0; },
                         [this](int ms) {
                             ++sleeps;
                             std::lock_guard<std::mutex> lock(waitsLock);
                             waits.push_back(ms);
                         },
                         [this](std::vector<CRestoreBackupFileItem> page) {
                             rows.insert(rows.end(), page.begin(), page.end());
                         },
                         [this](const ServiceResult& r) { losses += r.Lost() ? 1 : 0; },
                         {}};
};

} // namespace

class RestoreFileQueryTest : public QObject
{
    Q_OBJECT

  private slots:
    void twoHundredFiftyFilesInThreePages()
    {
        QueryFixture f;
        // A time in the hour repeated when summer time ends in Berlin: asked for unchanged.
        const uint64_t time = 1729990800; // 2024-10-27 01:00 UTC, 02:00 CET = 02:00 CEST + 1 h
        f.service.ScriptHr("GetFilesListForOneTimestamp", {kS_FALSE, kS_FALSE});
        QCOMPARE(int(QueryFileList(f.service, u"{G}", time, 250, f.hooks)),
                 int(FileQueryEnd::Done));
        QCOMPARE(f.rows.size(), size_t(250));
        QCOMPARE(f.rows.front().m_strFullPath,
                 RestoreFilesService::PathOf(99)); // read from the last
        QCOMPARE(f.rows.back().m_ullFileSize, uint64_t(5) << 30);
        QCOMPARE(f.sleeps, 2);
        QCOMPARE(f.service.CallCount("RequestFilesListForOneTimestamp"), 3);
        QCOMPARE(f.service.Calls().back(),
                 std::string("GetFilesListForOneTimestamp({G}, 1729990800, 2, 100)"));
    }

    // The service makes a point's list as soon as it is asked: the page looks again soon, then
    // less often, never more than a second apart.
    void aListBeingMadeIsAskedForSoonThenLessOften()
    {
        QueryFixture f;
        f.service.ScriptHr("GetFilesListForOneTimestamp",
                           {kS_FALSE, kS_FALSE, kS_FALSE, kS_FALSE, kS_FALSE, kS_FALSE, kS_FALSE});
        QCOMPARE(int(QueryFileList(f.service, u"{G}", 1, 50, f.hooks)), int(FileQueryEnd::Done));
        QCOMPARE(f.waits, (std::vector<int>{50, 100, 200, 400, 800, 1000, 1000}));
    }

    void stopsWhenThePageNoLongerWantsIt()
    {
        QueryFixture f;
        f.pagesWanted = 2;
        QCOMPARE(int(QueryFileList(f.service, u"{G}", 1, 250, f.hooks)),
                 int(FileQueryEnd::Stopped));
        QCOMPARE(f.rows.size(), size_t(200));

        // Stopped while the service is not ready.
        QueryFixture waiting;
        waiting.pagesWanted = 3;
        waiting.service.ScriptHr("GetFilesListForOneTimestamp", {kS_FALSE, kS_FALSE, kS_FALSE});
        QCOMPARE(int(QueryFileList(waiting.service, u"{G}", 1, 250, waiting.hooks)),
                 int(FileQueryEnd::Stopped));
        QVERIFY(waiting.rows.empty());
    }

    void failuresEndTheQuery()
    {
        QueryFixture unconnected;
        unconnected.service.SetConnected(false);
        QCOMPARE(int(QueryFileList(unconnected.service, u"{G}", 1, 250, unconnected.hooks)),
                 int(FileQueryEnd::Failed));
        QCOMPARE(unconnected.losses, 0);

        QueryFixture lost;
        lost.service.LoseService();
        QCOMPARE(int(QueryFileList(lost.service, u"{G}", 1, 250, lost.hooks)),
                 int(FileQueryEnd::Failed));
        QCOMPARE(lost.losses, 1);

        // The service could not list the point: the query ends at once, not polling on.
        QueryFixture unlisted;
        unlisted.service.ScriptHr("GetFilesListForOneTimestamp", {kS_FALSE, kE_FAIL});
        QCOMPARE(int(QueryFileList(unlisted.service, u"{G}", 1, 250, unlisted.hooks)),
                 int(FileQueryEnd::Unlisted));
        QCOMPARE(unlisted.service.CallCount("GetFilesListForOneTimestamp"), 2);
        QVERIFY(unlisted.rows.empty());

        // A point of no files is never asked for.
        QueryFixture empty;
        QCOMPARE(int(QueryFileList(empty.service, u"{G}", 1, 0, empty.hooks)),
                 int(FileQueryEnd::Done));
        QVERIFY(empty.service.Calls().empty());
    }

    // The pages after the first come side by side, each on a connection of its own, each asked
    // for once, and are handed on in order; a page that fails ends the query after the pages
    // before it, and a stop ends it too, every thread joined.
    void laterPagesComeSideBySideInOrder()
    {
        constexpr int kFiles = 2550;
        std::vector<std::u16string> expected;
        for (int page = 0; page < 26; ++page)
            for (int i = std::min(kFiles, (page + 1) * 100) - 1; i >= page * 100; --i)
                expected.push_back(RestoreFilesService::PathOf(i));
        const auto paths = [](const std::vector<CRestoreBackupFileItem>& rows) {
            std::vector<std::u16string> all;
            for (const CRestoreBackupFileItem& row : rows)
                all.push_back(row.m_strFullPath);
            return all;
        };
        const struct {
            const char* name;
            int failOnConnection; // -1: none
            int pagesWanted;
            FileQueryEnd end;
        } cases[] = {
            {"all", -1, 1000, FileQueryEnd::Done},
            {"a page not listed", 1, 1000, FileQueryEnd::Unlisted},
            {"a stop", -1, 8, FileQueryEnd::Stopped},
        };
        for (const auto& c : cases) {
            QueryFixture f;
            f.pagesWanted = c.pagesWanted;
            f.service.files = kFiles;
            std::mutex lock;
            std::vector<std::shared_ptr<RestoreFilesService>> opened;
            f.hooks.keepGoing = [&] {
                std::lock_guard<std::mutex> guard(lock);
                return f.pagesWanted-- > 0;
            };
            f.hooks.openService = [&] {
                auto service = std::make_shared<RestoreFilesService>();
                service->files = kFiles;
                service->fileSize = f.service.fileSize;
                std::lock_guard<std::mutex> guard(lock);
                if (int(opened.size()) == c.failOnConnection)
                    service->ScriptHr("GetFilesListForOneTimestamp", {kS_OK, kS_OK, kE_FAIL});
                opened.push_back(service);
                return std::shared_ptr<ServiceApi>(service);
            };
            QVERIFY2(QueryFileList(f.service, u"{G}", 1, kFiles, f.hooks) == c.end, c.name);
            QCOMPARE(opened.size(), size_t(kFilePageFetchers));
            QCOMPARE(f.service.CallCount("GetFilesListForOneTimestamp"), 1);
            int asked = 0;
            for (const auto& service : opened)
                asked += service->CallCount("GetFilesListForOneTimestamp");
            const std::vector<std::u16string> got = paths(f.rows);
            QVERIFY2(std::equal(got.begin(), got.end(), expected.begin()), c.name);
            if (c.end == FileQueryEnd::Done) {
                QCOMPARE(got.size(), expected.size());
                QCOMPARE(asked, 25);
            } else {
                QVERIFY2(got.size() < expected.size() && got.size() % 100 == 0, c.name);
            }
        }
    }
};

QTEST_GUILESS_MAIN(RestoreFileQueryTest)
#include "restore_file_query_test.moc"
