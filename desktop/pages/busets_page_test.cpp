// The backup-set page inside the main window, on a fake service and a temporary folder tree:
// its check rules, the headers' boxes, and the save that every way off the page waits for.
#include <array>
#include <atomic>
#include <thread>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTreeWidget>

#include "desktop/pages/busets_page.h"
#include "desktop/pages/busets_texts.h"
#include "desktop/pages/choose_folder_dlg.h"
#include "desktop/pages/list_cell_probe.h"
#include "desktop/pages/page_harness.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/pages/velmo_pages.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "desktop/shell/windows_test_harness.h"
#include "platform/ini_file.h"

using namespace velmo::desktop;

namespace
{

// Opening with WriteOnly truncates, so a repeated path ends up with exactly the given number of
// bytes. The QFile destructor closes the file, so the bytes are written out when the call returns.
// A failed open marks the test as failed, but the QVERIFY only leaves this helper and the caller
// carries on.
void WriteFile(const QString& path, int bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
}

// AddNewFolder waits until released, or until an exit is waiting for it.
class GatedService : public FakeService
{
  public:
    // Runs on the saver thread. The entry is counted before the wait, so a test that sees entered
    // reach 1 knows a save is held inside the service call. The exit check is the second way out:
    // an exit blocks the test's own thread, which then could not set released. The base class
    // records the list only after the gate opens.
    ServiceResult AddNewFolder(int32_t reserved, const Bytes& list) override
    {
        ++entered;
        while (!released) {
            CVELMOGUIApp* waiting = app.load();
            if (waiting != nullptr && waiting->m_bExitSaving.load() != 0)
                break;
            std::this_thread::yield();
        }
        return FakeService::AddNewFolder(reserved, list);
    }
    // These three are atomic because the test's thread and the saver thread both use them. app
    // stays null until PageRun::Run fills it in, so the wait above has to test for null.
    std::atomic<bool> released{false};
    std::atomic<int> entered{0};
    std::atomic<CVELMOGUIApp*> app{nullptr};
};

// Decodes the folder list the fake service last received, using the catalogue's own reader. The
// folders come back in record order, so index 0 is A, 1 is B and 2 is E. A list that does not
// parse gives an empty vector.
std::vector<CBackupFolderInfo> ReceivedFolders(const FakeService& service)
{
    CPropertyBag list;
    std::vector<CBackupFolderInfo> folders;
    if (list.ParseBuffer(service.folderList.data(), service.folderList.size()))
        Util_ParseFolderList(folders, list);
    return folders;
}

// Folder A (three files, a1 of 1536 bytes chosen), folder B (three files, all), folder E
// (empty, all), shown by a main window on page 1.
struct PageRun {
    WindowsHarness h;
    QTemporaryDir dir;
    // Null unless the run was built with a gate; Run uses that as its test. Otherwise it is the
    // same object as h.service, typed so that a test can reach released and entered.
    std::shared_ptr<GatedService> gated;

    PageRun(bool gate = false)
    {
        const QString d = dir.path();
        for (const char* sub : {"A", "B", "E"})
            QDir(d).mkpath(sub);
        // 1536 bytes is 1.5 times 1024, so a1 alone gives the "1.50 KB" cell and the saved size
        // that leavingThePageSendsWhatItShows checks.
        WriteFile(d + "/A/a1.txt", 1536);
        WriteFile(d + "/A/a2.pdf", 1);
        WriteFile(d + "/A/a3.png", 1);
        for (const char* name : {"b1", "b2", "b3"})
            WriteFile(d + "/B/" + name, 10);
        std::vector<CBackupFolderInfo> records(3);
        const char* names[] = {"A", "B", "E"};
        for (int i = 0; i < 3; ++i) {
            records[i].m_strName = QString(names[i]).toStdU16String();
            records[i].m_strGUID = QString("{G%1}").arg(i).toStdU16String();
            records[i].m_strFolderPath = (d + "/" + names[i]).toStdU16String();
            records[i].m_dwCheckFlag = 2;
        }
        // Check flag 1 means partly checked. For such a folder the list filled by
        // InsertUnCheckFile names the chosen files, despite its name: with a1 alone in it and a
        // file count of 3, the row shows "1/3".
        records[0].m_dwCheckFlag = 1;
        records[0].m_dwFileCount = 3;
        records[0].InsertUnCheckFile((d + "/A/a1.txt").toStdU16String());
        if (gate) {
            // The gated service has to replace the default one before SetFolders and the registry
            // value below, since both are stored in whichever service h holds at that moment.
            gated = std::make_shared<GatedService>();
            h.service = gated;
        } else {
            released = true;
        }
        h.service->SetFolders(records);
        // A value of 1 keeps the first-run defaults out, so the three folders above are what the
        // page shows and no save is sent at start. The tests that count AddNewFolder calls rely on
        // this; firstRunDefaultsOncePerRun sets it to 0.
        h.service->regDwords[u"SOFTWARE\\Velmo\\Config\\First run Flag"] = 1;
        // Each waiting step of an exit gives the saver thread a millisecond of real time.
        h.scheduler.onSleep = [](int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    bool released = false;

    // Builds the window, opens page 1 and hands over to the body. A failed QVERIFY or QCOMPARE in
    // the body returns from that lambda only, so the release and detach steps after it still run.
    // The window is declared after the pages it refers to and is therefore destroyed before them.
    void Run(const std::function<void(CVELMOGUIApp&, CVELMOGUIDlg&, CVELMOBUSetsPageDlg&)>& body)
    {
        h.InMainWindow([&](CVELMOGUIApp& app) {
            // Set before any page exists, so that a save held at the gate can see the exit flag
            // from the start.
            if (gated)
                gated->app = &app;
            VelmoPages pages;
            pages.Create(app);
            CVELMOGUIDlg window(app, pages);
            pages.SetWindow(&window);
            app.AttachMainWindow(&window);
            window.show();
            window.SwitchPage(1);
            body(app, window, *pages.BackupSetPage());
            // Opens the gate whatever the body did, so a save still held there cannot block the
            // teardown that follows.
            if (gated)
                gated->released = true;
            app.DetachMainWindow();
        });
    }
};

// The loader thread hands its rows to the UI thread, so the wait must keep the event loop running,
// which the QTRY macro does. It gives up after ten seconds. A timeout marks the test as failed and
// returns from this helper only.
void WaitListed(CVELMOBUSetsPageDlg& page)
{
    QTRY_VERIFY_WITH_TIMEOUT(page.GetLoadingFlag() == 0, 10000);
}

// Column 1 holds the "Files" cell, chosen over total as in "1/3", or "-" before a checked folder
// has been listed. Column 2 holds the size of the chosen files.
QString Cell(CVELMOBUSetsPageDlg& page, int row, int column)
{
    return page.FolderList().Text(row, column);
}

} // namespace

// Each test builds its own PageRun, so no folder tree, service or window carries over from one
// test to the next. Saving tests take two steps: a real-time wait for SaveIdle, because the saver
// is a real thread, then an Advance by kSaveTimerMs, because the page acts on the finished save in
// its timer on the harness scheduler.
class BusetsPageTest : public QObject
{
    Q_OBJECT

  private slots:
    void textsAreInEnglishIni()
    {
        const std::string path = std::string(VELMO_PAGES_SOURCE_DIR) + "/../English.ini";
        const velmo::platform::IniDocument ini = velmo::platform::LoadIniFile(path);
        // The check runs one way, from the texts in the code to the ini file. A changed text must
        // be changed in both places, while a key found only in the ini file goes unnoticed here.
        for (const UiTextEntry& entry : kAllBusetsTexts) {
            const auto value = ini.Get(entry.section, entry.key);
            QVERIFY2(value.has_value(),
                     qPrintable(QString::fromStdU16String(std::u16string(entry.key))));
            QCOMPARE(QString::fromStdU16String(*value),
                     QString::fromStdU16String(std::u16string(entry.text)));
        }
    }

    void folderCheckRules()
    {
        // Row 0 (A, partly checked, 1 of 3 chosen), row 1 (B, checked).
        struct Case {
            const char* name;
            int row;
            bool currentFirst; // the row's files are shown before the click
            bool onBox;
            int state;         // the row's state afterwards
            const char* files; // its "Files" cell
        };
        const Case cases[] = {
            {"partly checked, other row, box: unchecked", 0, false, true, 0, "0/3"},
            {"partly checked, current row, box: unchecked", 0, true, true, 0, "0/3"},
            {"partly checked, row text: as recorded", 0, false, false, 1, "1/3"},
            {"checked, other row, box: unchecked", 1, false, true, 0, "0/3"},
            {"checked, current row, box: unchecked", 1, true, true, 0, "0/3"},
            {"checked, row text: as recorded", 1, false, false, 2, "3/3"},
        };
        for (const Case& c : cases) {
            // The clicks change the records, so each case starts from a fresh tree and window. A
            // failing check leaves only the lambda, and the remaining cases still run.
            PageRun run;
            run.Run([&](CVELMOGUIApp&, CVELMOGUIDlg&, CVELMOBUSetsPageDlg& page) {
                // Not yet listed: a checked folder shows "-".
                QCOMPARE(Cell(page, 1, 1), QString("-"));
                QCOMPARE(page.RowState(0), 1);
                // Clicking the row's text makes it the current folder without changing its check
                // state. The listing must finish before the next click, because the box of a
                // folder being listed ignores clicks.
                if (c.currentFirst) {
                    page.OnFolderListClick(c.row, false);
                    WaitListed(page);
                }
                page.OnFolderListClick(c.row, c.onBox);
                WaitListed(page);
                QVERIFY2(page.RowState(c.row) == c.state, c.name);
                QVERIFY2(Cell(page, c.row, 1) == c.files, c.name);
                QCOMPARE(page.CurrentFolder(), c.row);
                // A second click on the box turns it back on, every file with it.
                page.OnFolderListClick(c.row, true);
                // A box has only two outcomes, and any state but unchecked goes to unchecked. A
                // starts at 1/3, goes to 0/3 on the first box click and to 3/3 on the second, so
                // its partial choice does not come back. The row-text cases still hold state 1 or
                // 2 here and therefore end at 0.
                QCOMPARE(page.RowState(c.row), c.state == 0 ? 2 : 0);
                if (c.state == 0)
                    QVERIFY2(Cell(page, c.row, 1) == "3/3", c.name);
            });
        }
    }

    void clicksWhileListingAndEmptyFolders()
    {
        PageRun run;
        run.Run([&](CVELMOGUIApp&, CVELMOGUIDlg& window, CVELMOBUSetsPageDlg& page) {
            // The box of the folder being listed ignores clicks until its files are in.
            page.OnFolderListClick(1, false);
            QCOMPARE(page.GetLoadingFlag(), 1);
            page.OnFolderListClick(1, true);
            QCOMPARE(page.RowState(1), 2);
            WaitListed(page);
            QCOMPARE(Cell(page, 1, 1), QString("3/3"));

            // An empty checked folder: "-" until listed, then 0/0 and still checked.
            QCOMPARE(Cell(page, 2, 1), QString("-"));
            page.OnFolderListClick(2, false);
            WaitListed(page);
            QCOMPARE(Cell(page, 2, 1), QString("0/0"));
            QCOMPARE(page.RowState(2), 2);

            // A real click on a row's box, through the list's own mouse handling.
            QTest::mouseClick(page.FolderList().viewport(), Qt::LeftButton, {},
                              CheckBoxPoint(page.FolderList(), 0));
            WaitListed(page);
            QCOMPARE(page.CurrentFolder(), 0);
            QCOMPARE(page.RowState(0), 0);
            QCOMPARE(page.FileList().RowCount(), 3);
            for (int i = 0; i < 3; ++i)
                QCOMPARE(page.FileList().Rows().Check(i), int(Qt::Unchecked));
            (void)window;

            // Back to B: its files come from the cache, as they were; Refresh reads the disk.
            WriteFile(run.dir.path() + "/B/b4", 10);
            page.OnFolderListClick(1, false);
            WaitListed(page);
            QCOMPARE(page.FileList().RowCount(), 3);
            QVERIFY(!page.RefreshEnabledFor(0));
            QVERIFY(page.RefreshEnabledFor(1));
            // B is checked as a whole, so the new b4 counts as chosen and the cell becomes "4/4".
            // In a partly checked folder a new file comes in unchecked, as
            // leavingLetsTheListingsGoAndComingBackListsAgain shows.
            page.OnRefresh();
            WaitListed(page);
            QCOMPARE(page.FileList().RowCount(), 4);
            QCOMPARE(Cell(page, 1, 1), QString("4/4"));
        });
    }

    void scheduledBackupOpensTheFirstTabAfterTheSave()
    {
        // Records the page's requests in order instead of acting on them, so the page can be
        // driven without a main window. A sign-in request is stored as three zeros to tell it from
        // the numbered messages. The page keeps a reference to the host, so the host is declared
        // first and outlives it.
        struct Host : BackupSetPageHost {
            std::vector<std::array<int, 3>> sent;
            void SendPageMessage(int message, int wParam, int lParam) override
            {
                sent.push_back({message, wParam, lParam});
            }
            void SendStatusPageMessage(int message) override { sent.push_back({message, 0, 0}); }
            void ReLoginAfterSave() override { sent.push_back({0, 0, 0}); }
        } host;
        PageRun run;
        run.h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMOBUSetsPageDlg page(app, host);
            app.m_nCurPage = 1;
            QTest::mouseClick(&page.ScheduleButton(), Qt::LeftButton);
            // The main window answers by asking for a save on the way to the options.
            page.SaveBackupChanges(3);
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            run.h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            QCOMPARE(host.sent.size(), size_t(2));
            // Entry 0 is what the click on Schedule sent at once. Entry 1 comes only after the
            // save has finished and the timer has run, and its wParam of 1 asks the options page
            // for its first tab.
            QCOMPARE(host.sent[1], (std::array<int, 3>{1727, 1, 0}));
            QCOMPARE(app.m_nCurPage, 3);
            // Re-login (request 5) once signed out.
            app.m_bSignedIn = 0;
            page.SaveBackupChanges(5);
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            run.h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            QCOMPARE(host.sent.back(), (std::array<int, 3>{0, 0, 0}));
        });
    }

    // A log-out from the page saves once: the sign-in that follows shows the status page
    // without a second save.
    void aLogOutSavesOnce()
    {
        PageRun run;
        run.Run([&](CVELMOGUIApp& app, CVELMOGUIDlg& window, CVELMOBUSetsPageDlg& page) {
            window.Logout();
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            run.h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            QCOMPARE(app.m_bSignedIn, 1);
            QCOMPARE(app.m_nCurPage, 0);
            // Waits a second time so that a save wrongly started by the new sign-in would be
            // finished and counted by the next check.
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            QCOMPARE(run.h.service->CallCount("AddNewFolder"), 1);
        });
    }

    void anExitFromThePageSavesIt()
    {
        PageRun run;
        run.Run([&](CVELMOGUIApp&, CVELMOGUIDlg& window, CVELMOBUSetsPageDlg& page) {
            page.OnFolderListClick(2, true); // E off
            // Neither the listing nor the save is waited for, and the scheduler is not advanced.
            // The exit has to start the save itself and see it through before it returns.
            window.ExitWithoutPrompt();
            QVERIFY(window.Ended());
            QCOMPARE(run.h.service->CallCount("AddNewFolder"), 1);
            QCOMPARE(ReceivedFolders(*run.h.service)[2].m_dwCheckFlag, 0u);
        });
    }

    void headersSelectAll()
    {
        PageRun run;
        run.Run([&](CVELMOGUIApp&, CVELMOGUIDlg&, CVELMOBUSetsPageDlg& page) {
            CVELMOHeaderCtrl* folders = page.FolderList().HeaderCtrl();
            CVELMOHeaderCtrl* files = page.FileList().HeaderCtrl();
            // Clicks near the left edge at half height, where the header draws its box, so the
            // header's own mouse handling is tested and not just the page's SelectAll.
            const auto clickBox = [](CVELMOHeaderCtrl* header) {
                QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                                  QPoint(10, header->height() / 2));
            };
            // Only an unchecked folder turns the folder header off.
            QCOMPARE(folders->CheckState(), 1);
            clickBox(folders);
            QCOMPARE(folders->CheckState(), 0);
            for (int row = 0; row < 3; ++row)
                QCOMPARE(page.Records()[row].m_dwCheckFlag, 0u);
            QCOMPARE(page.CurrentFolder(), -1);
            // Checking all folders also makes row 0 current and starts listing it, which is why
            // the next click falls into the busy time. Clearing them all had picked no folder.
            clickBox(folders);
            QCOMPARE(folders->CheckState(), 1);
            // Ignored while the first folder is listed.
            clickBox(folders);
            QCOMPARE(folders->CheckState(), 1);
            WaitListed(page);
            for (int row = 0; row < 3; ++row) {
                // A was partly checked at the start and is now checked in full: select all
                // replaces a partial choice instead of keeping it.
                QCOMPARE(page.RowState(row), 2);
                QCOMPARE(page.Records()[row].m_dwCheckFlag, 2u);
            }
            QCOMPARE(page.CurrentFolder(), 0);
            QCOMPARE(Cell(page, 0, 1), QString("3/3"));

            // The file header clears every file of the folder shown, and the folder with them.
            clickBox(files);
            QCOMPARE(files->CheckState(), 0);
            QCOMPARE(folders->CheckState(), 0);
            QCOMPARE(page.RowState(0), 0);
            QCOMPARE(Cell(page, 0, 1), QString("0/3"));
            for (int i = 0; i < 3; ++i)
                QCOMPARE(page.FileList().Rows().Check(i), int(Qt::Unchecked));
            clickBox(files);
            QCOMPARE(page.RowState(0), 2);
            QCOMPARE(folders->CheckState(), 1);
        });
    }

    void oneClickChecksThreeSelectedRows()
    {
        PageRun run;
        run.Run([&](CVELMOGUIApp&, CVELMOGUIDlg&, CVELMOBUSetsPageDlg& page) {
            page.OnFolderListClick(0, false);
            WaitListed(page);
            CVELMOListCtrl& files = page.FileList();
            QCOMPARE(page.SelectedFiles(), 1u);
            // The three rows selected, one box clicked: a1 is already on, so all go off first.
            QTest::mouseClick(files.viewport(), Qt::LeftButton, {}, files.CellRect(0, 1).center());
            QTest::mouseClick(files.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                              files.CellRect(2, 1).center());
            QCOMPARE(files.SelectedRows(), (std::vector<int>{0, 1, 2}));
            // Looks the row up instead of assuming an order in the list. Only a1 is checked, so
            // one of the first two rows is sure to be unchecked.
            int unchecked = -1;
            for (int i = 0; i < 3 && unchecked < 0; ++i)
                if (files.Rows().Check(i) == Qt::Unchecked)
                    unchecked = i;
            QVERIFY(unchecked >= 0);
            QTest::mouseClick(files.viewport(), Qt::LeftButton, {},
                              CheckBoxPoint(files, unchecked));
            for (int i = 0; i < 3; ++i)
                QCOMPARE(files.Rows().Check(i), int(Qt::Checked));
            QCOMPARE(page.SelectedFiles(), 3u);
            QCOMPARE(page.RowState(0), 2);
            QCOMPARE(Cell(page, 0, 1), QString("3/3"));

            // A right click on a box toggles it alone; the counts follow at the next store.
            files.clearSelection();
            QTest::mouseClick(files.viewport(), Qt::RightButton, {}, CheckBoxPoint(files, 0));
            QCOMPARE(files.Rows().Check(0), int(Qt::Unchecked));
            QCOMPARE(Cell(page, 0, 1), QString("3/3"));
            page.StoreFileSelection(0);
            QCOMPARE(Cell(page, 0, 1), QString("2/3"));
            QCOMPARE(page.Records()[0].m_dwCheckFlag, 1u);
            // Two entries for two chosen files: a folder with flag 1 lists what is chosen, not
            // what is left out.
            QCOMPARE(page.Records()[0].m_unCheckFiles.size(), size_t(2));
        });
    }

    void leavingThePageSendsWhatItShows()
    {
        PageRun run(true);
        run.Run([&](CVELMOGUIApp& app, CVELMOGUIDlg& window, CVELMOBUSetsPageDlg& page) {
            page.OnFolderListClick(0, false);
            WaitListed(page);
            QCOMPARE(Cell(page, 0, 2), QString("1.50 KB"));
            page.OnFolderListClick(1, true); // B off

            // The options page is asked for: the page saves first and the switch waits.
            window.SwitchPage(3);
            QVERIFY(page.Saving());
            QVERIFY(!page.FolderList().isVisible());
            QVERIFY(!page.SaveIdle());
            // Proves that the save has reached the service and is held there. Only then does the
            // time advanced below show that the page waits for the service's answer.
            QTRY_COMPARE_WITH_TIMEOUT(run.gated->entered.load(), 1, 10000);
            // Ten periods of the 200 ms save timer pass while the save is held, and the page must
            // not switch in any of them.
            run.h.scheduler.Advance(2000);
            QCOMPARE(app.m_nCurPage, 1);
            QVERIFY(page.isVisible());
            run.gated->released = true;
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            run.h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            QCOMPARE(app.m_nCurPage, 3);
            QVERIFY(!page.isVisible());
            // The page itself is hidden by now, so isVisible would be false in either case.
            // isVisibleTo asks whether the list would show along with its page, that is, whether
            // the controls hidden during the save are back.
            QVERIFY(page.FolderList().isVisibleTo(&page));
            QCOMPARE(run.h.service->CallCount("AddNewFolder"), 1);

            // What the service holds is what the page holds, read back with the catalogue's
            // reader: A with its one chosen file of 1.5 KB, B off.
            const std::vector<CBackupFolderInfo> received = ReceivedFolders(*run.h.service);
            std::vector<CBackupFolderInfo> shown = page.Records();
            for (CBackupFolderInfo& record : shown) {
                // The folder list does not carry the filter.
                record.m_strFilterRule.clear();
                record.m_dwFilterRuleFlag = 0;
            }
            QVERIFY(received == shown);
            QCOMPARE(received.size(), size_t(3));
            QCOMPARE(received[0].m_dwCheckFlag, 1u);
            // The size is kept in ten-thousandths of a KB: 1536 bytes are 1.5 KB, stored as 15000.
            QCOMPARE(received[0].m_ullFileSize, uint64_t(15000));
            QCOMPARE(received[0].m_dwFileCount, 3u);
            QCOMPARE(received[1].m_dwCheckFlag, 0u);
            QCOMPARE(received[2].m_dwCheckFlag, 2u);
            // Partly checked folders count as selected, so A and E make two and B, which is off,
            // is left out.
            QCOMPARE(app.m_nSelectedFolderCount.load(), 2);

            // Start Backup: saved first, then the status page starts the backup.
            window.SwitchPage(1);
            QTest::mouseClick(&page.StartBackupButton(), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            // The save is finished but the page's timer has not run yet, so the backup must not
            // have started. One timer period later the status page starts it.
            QCOMPARE(run.h.service->CallCount("StartBackUp"), 0);
            run.h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            QCOMPARE(app.m_nCurPage, 0);
            QCOMPARE(run.h.service->CallCount("AddNewFolder"), 2);
            QCOMPARE(run.h.service->CallCount("StartBackUp"), 1);
            // Puts back the value that stands for no backup started, as
            // aRefusedSaveSaysSoAndStartsNothing finds it, before the window is torn down.
            app.m_nOperationState = -1;
        });
    }

    // Leaving the page lets its listings go once the selection is saved; coming back lists the
    // current folder again, as the saved selection says, with what the disk holds now.
    void leavingLetsTheListingsGoAndComingBackListsAgain()
    {
        PageRun run;
        run.Run([&](CVELMOGUIApp& app, CVELMOGUIDlg& window, CVELMOBUSetsPageDlg& page) {
            app.m_nOperationState = -1;
            page.OnFolderListClick(0, false);
            WaitListed(page);
            page.OnFolderListClick(1, false);
            WaitListed(page);
            CVELMOListCtrl& files = page.FileList();
            QCOMPARE(files.RowCount(), 3);
            QCOMPARE(page.CachedFolders(), size_t(2));
            // b1 off, then away to the history.
            const int b1 = FindRow(files, 0, "b1");
            ClickCheckBox(files, b1);
            QCOMPARE(Cell(page, 1, 1), QString("2/3"));
            ClickToPage(window, 4);
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            run.h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            QCOMPARE(app.m_nCurPage, 4);
            QCOMPARE(files.RowCount(), 0);
            QCOMPARE(page.CachedFolders(), size_t(0));
            QCOMPARE(ReceivedFolders(*run.h.service)[1].m_dwCheckFlag, 1u);

            // Written after the listings were dropped, so b4 can appear only if the folder is read
            // from disk again. B was saved with b2 and b3 as its chosen files, so b4 comes in
            // unchecked and the cell reads "2/4".
            WriteFile(run.dir.path() + "/B/b4", 10);
            ClickToPage(window, 1);
            WaitListed(page);
            QCOMPARE(page.CurrentFolder(), 1);
            QCOMPARE(files.RowCount(), 4);
            QCOMPARE(files.Rows().Check(FindRow(files, 0, "b1")), int(Qt::Unchecked));
            QCOMPARE(files.Rows().Check(FindRow(files, 0, "b4")), int(Qt::Unchecked));
            QCOMPARE(files.Rows().Check(FindRow(files, 0, "b2")), int(Qt::Checked));
            QCOMPARE(Cell(page, 1, 1), QString("2/4"));
        });
    }

    void anExitWaitsForARunningSave()
    {
        PageRun run(true);
        run.Run([&](CVELMOGUIApp&, CVELMOGUIDlg& window, CVELMOBUSetsPageDlg& page) {
            page.OnFolderListClick(1, true);
            WaitListed(page);
            window.SwitchPage(4);
            // Makes sure the save is already inside the service when the exit begins. The test
            // never sets released before the exit; the exit flag is what lets the held call go on.
            QTRY_COMPARE_WITH_TIMEOUT(run.gated->entered.load(), 1, 10000);
            window.ExitWithoutPrompt();
            QVERIFY(window.Ended());
            // The save had reached the service before the exit ended, and was the only one.
            QCOMPARE(ReceivedFolders(*run.h.service)[1].m_dwCheckFlag, 0u);
            QCOMPARE(run.h.service->CallCount("AddNewFolder"), 1);
            QVERIFY(page.SaveIdle());
        });
    }

    void aRefusedSaveSaysSoAndStartsNothing()
    {
        PageRun run;
        // S_FALSE is a success code in COM terms, yet the save must treat it as a refusal. No save
        // is sent at start, so the scripted answer meets the one caused by the click.
        run.h.service->ScriptHr("AddNewFolder", {kS_FALSE});
        run.Run([&](CVELMOGUIApp& app, CVELMOGUIDlg&, CVELMOBUSetsPageDlg& page) {
            QTest::mouseClick(&page.StartBackupButton(), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            run.h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            const auto messages = run.h.prompter.Messages();
            QCOMPARE(messages.size(), size_t(1));
            QCOMPARE(messages[0].text, UiText(busetstext::IDS_SELECTION_NOT_SAVED));
            QCOMPARE(run.h.service->CallCount("StartBackUp"), 0);
            QCOMPARE(app.m_nOperationState.load(), -1);
            QVERIFY(page.FolderList().isVisibleTo(&page));
        });
    }

    void theServiceLostDuringASave()
    {
        PageRun run;
        run.Run([&](CVELMOGUIApp& app, CVELMOGUIDlg& window, CVELMOBUSetsPageDlg& page) {
            run.h.service->LoseService();
            window.SwitchPage(3);
            // Released from saving all the same, and the loss is reported once.
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
            // The client is dropped separately from the end of the save, so it needs its own wait
            // before the messages are counted.
            QTRY_VERIFY_WITH_TIMEOUT(app.Client() == nullptr, 10000);
            const auto messages = run.h.prompter.Messages();
            QCOMPARE(messages.size(), size_t(1));
            QCOMPARE(messages[0].text, UiText(uitext::IDS_UCONNECT_SERVER));
            run.h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            QVERIFY(!page.Saving());
        });
    }

    void firstRunDefaultsOncePerRun()
    {
        QTemporaryDir home;
        const QString h = home.path();
        QDir(h).mkpath("config");
        QDir(h).mkpath("Docs");
        QDir(h).mkpath("Other");
        QFile dirs(h + "/config/user-dirs.dirs");
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
        // Closing flushes the text to disk, which has to happen before anything reads the folder
        // settings.
        dirs.close();
        // The environment belongs to the whole process, so the old values are kept and put back at
        // the end. Failed checks inside the body leave only the lambda, so the restoring lines are
        // still reached.
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", h.toUtf8());
        qputenv("XDG_CONFIG_HOME", (h + "/config").toUtf8());
        PageRun run;
        run.h.service->regDwords[u"SOFTWARE\\Velmo\\Config\\First run Flag"] = 0;
        // The chooser adds a folder to the defaults and is saved.
        run.h.prompter.onModal = [&](QDialog& dialog) {
            // Any other dialog that opens during the run is answered with Cancel, so only the
            // folder chooser can change the folder set.
            auto* chooser = qobject_cast<CChooseFolderDlg*>(&dialog);
            if (chooser == nullptr)
                return kIdCancel;
            chooser->ItemOf((h + "/Other").toStdU16String())->setCheckState(0, Qt::Checked);
            chooser->OkButton().click();
            return kIdOk;
        };
        run.Run([&](CVELMOGUIApp& app, CVELMOGUIDlg&, CVELMOBUSetsPageDlg& page) {
            QCOMPARE(app.m_nFirstRunFlag, 0);
            // The settings file names only the documents folder, so the defaults come to one
            // record, and sending it is the single AddNewFolder call counted below.
            QCOMPARE(page.Records().size(), size_t(1));
            QCOMPARE(page.Records()[0].m_strName, std::u16string(u"My Documents"));
            QCOMPARE(run.h.service->CallCount("AddNewFolder"), 1);
            QTest::mouseClick(&page.SelectFoldersButton(), Qt::LeftButton);
            QCOMPARE(page.Records().size(), size_t(2));
            QCOMPARE(page.FolderList().RowCount(), 2);
            // The chooser's result shows in the list at once without a further AddNewFolder: the
            // count is still the one call made for the defaults.
            QCOMPARE(run.h.service->CallCount("AddNewFolder"), 1);
        });
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
    }
};

// Supplies main with a QApplication, which the widgets need. The test class has Q_OBJECT inside a
// .cpp file, so its moc file has to be included below, after the class is defined.
QTEST_MAIN(BusetsPageTest)
#include "busets_page_test.moc"
