// The restore page on a scripted service: computers, restore points, files page by page,
// and a restore request that reaches the service as the agreed list.
#include <atomic>
#include <thread>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "desktop/pages/list_cell_probe.h"
#include "desktop/pages/page_harness.h"
#include "desktop/pages/restore_files_fake.h"
#include "desktop/pages/restore_list.h"
#include "desktop/pages/restore_page.h"
#include "desktop/pages/restore_texts.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/pages/velmo_pages.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

// The service of the harness: one computer, "Desk", with one restore point of |files| files.
std::shared_ptr<RestoreFilesService> OnePoint(WindowsHarness& h, int files, uint32_t status = 0)
{
    auto service = std::make_shared<RestoreFilesService>();
    // The harness and the returned pointer share one service object, so a test can still script
    // answers and count calls after this returns.
    h.service = service;
    service->SetMachines({{u"Desk", u"{G1}"}});
    CDBTimeStampInfo point;
    point.m_ullTimeStamp = 1000;
    // The point's announced file count and the number of files the service hands out come from the
    // same argument, so they agree. A status of 0 makes the point ready; 3 makes it a preparing
    // one, for which no files are asked.
    point.m_dwFileNumber = uint32_t(files);
    point.m_dwStatus = status;
    service->SetTimestamps({point});
    service->files = files;
    return service;
}

} // namespace

// Qt Test runs each private slot as a test of its own. A failing QCOMPARE or QVERIFY returns from
// the function it stands in, and inside a lambda that is only the lambda: the test is marked as
// failed, but the lines after the lambda's call still run.
class RestorePageTest : public QObject
{
    Q_OBJECT

  private slots:
    // The preparing point is listed in row 0, so the page has to pass over it and load the files
    // of row 1 without any click on the list.
    void aRestoreFromTheFirstReadyPoint()
    {
        WindowsHarness h;
        auto service = std::make_shared<RestoreFilesService>();
        h.service = service;
        service->SetMachines({{u"Desk", u"{G1}"}, {u"Laptop", u"{G2}"}});
        CDBTimeStampInfo preparing;
        preparing.m_ullTimeStamp = 1729990800;
        preparing.m_dwFileNumber = 250;
        preparing.m_dwStatus = 3;
        CDBTimeStampInfo ready;
        ready.m_ullTimeStamp = 1729987200;
        ready.m_dwFileNumber = 250;
        ready.m_ullFileSize = 384000;
        // The later point goes last: 1729990800 is 3600 seconds after 1729987200. The list is
        // shown in reverse, which puts the preparing point in row 0 and the ready one in row 1.
        service->SetTimestamps({ready, preparing});

        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.resize(QSize(700, 440));
            page.show();
            page.OnInitDialog();
            // The first 500 ms bring the computers, the next 500 ms the restore points of the
            // chosen one. The files then load in real time, which is why they are waited for with
            // QTRY.
            h.Advance(500);
            QCOMPARE(page.Computers().count(), 2);
            QCOMPARE(page.Computers().itemText(1), QString("Computer:Laptop"));
            h.Advance(500);
            // The list shows the service's last point first; the preparing one is blocked.
            QCOMPARE(page.RestorePoints().RowCount(), 2);
            QCOMPARE(page.RestorePoints().Text(0, 4), QString("Preparing"));
            QVERIFY(!page.RestorePoints().IsRowUsable(0));
            QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), 250, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(page.RestoreButton().isEnabled(), 10000);
            // The ready point's own time was asked for, not one rebuilt from its text.
            QVERIFY(service->CallCount("GetFilesListForOneTimestamp") == 3);
            // Only the newest entry of the call log is searched, so the last file query has to be
            // the last call the page made.
            QVERIFY(service->Calls().back().find("1729987200") != std::string::npos);

            // A Windows-shaped path from another computer splits at its last "\".
            const int windows = FindRow(page.FileList(), 0, "report.doc");
            QVERIFY(windows >= 0);
            QCOMPARE(page.FileList().Text(windows, 1), QString("C:\\"));
            QCOMPARE(page.FileList().Text(windows, 2), QString("2 KB"));

            // QPixmap::save does not create folders and would fail on a missing one.
            QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
            QVERIFY(page.grab().save(VELMO_PAGES_BINARY_DIR "/screenshots/restore_page.png"));
            // Wider than laid out, both lists reach the page's right margin and their columns
            // fill them.
            QCOMPARE(page.RestorePoints().geometry().right(), page.FileList().geometry().right());
            // QRect::right() is the last pixel inside the rectangle, hence the - 1: on a page 700
            // wide with a left margin of 10, the list has to end at pixel 689, since 699 - 689 =
            // 10.
            QCOMPARE(page.width() - 1 - page.FileList().geometry().right(),
                     page.FileList().geometry().left());
            for (const CVELMOListCtrl* list : {&page.RestorePoints(), &page.FileList()}) {
                int columns = 0;
                for (int c = 0; c < list->ColumnCount(); ++c)
                    columns += list->columnWidth(c);
                // Equal widths mean that the columns leave no empty strip and need no horizontal
                // scrolling.
                QCOMPARE(columns, list->viewport()->width());
            }

            // Three selected rows follow one click on a box; the header's box shows "not all".
            CVELMOListCtrl& files = page.FileList();
            // 1 stands for all rows checked, which is how the files arrive; 0 further down means
            // that at least one is not.
            QCOMPARE(files.HeaderCtrl()->CheckState(), 1);
            // Both clicks hit column 1, away from the check boxes, so they change the selection
            // and leave the check marks alone.
            QTest::mouseClick(files.viewport(), Qt::LeftButton, {}, files.CellRect(2, 1).center());
            QTest::mouseClick(files.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                              files.CellRect(4, 1).center());
            QCOMPARE(files.SelectedRows(), (std::vector<int>{2, 3, 4}));
            // Row 3 was checked, so the click clears it, and the selected rows 2 and 4 take the
            // same state. Row 1 lies outside the selection and keeps its mark.
            ClickCheckBox(files, 3);
            QCOMPARE(files.Rows().Check(2), int(Qt::Unchecked));
            QCOMPARE(files.Rows().Check(4), int(Qt::Unchecked));
            QCOMPARE(files.Rows().Check(1), int(Qt::Checked));
            QCOMPARE(files.HeaderCtrl()->CheckState(), 0);
            // Everything checked, then nothing, by the header's box; then two files.
            ClickHeaderCheckBox(files);
            QCOMPARE(files.Rows().Check(3), int(Qt::Checked));
            ClickHeaderCheckBox(files);
            QCOMPARE(files.Rows().Check(0), int(Qt::Unchecked));
            // With no selection left over from the shift click, the two box clicks below count for
            // rows 0 and 1 alone.
            files.clearSelection();
            ClickCheckBox(files, 0);
            ClickCheckBox(files, 1);
            // Answers in place of the destination dialog, which PrepareRestore asks for when the
            // files belong to the first computer of the list. With this answer it does not ask for
            // a folder.
            page.chooseDestination = [](const RestoreSelectInfo&) {
                return std::optional<int>(kRestoreToFormerPlaces);
            };
            int started = 0;
            connect(&page, &CVELMORestoreDlg::restoreStarted, [&] { ++started; });
            QTest::mouseClick(&page.RestoreButton(), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(started, 1, 10000);
            const auto lists = service->Lists();
            QCOMPARE(lists.size(), size_t(1));
            // One head record and one record for each of the two checked files make three.
            QCOMPARE(lists[0].size(), size_t(3 * kRestoreRecordSize));
            QCOMPARE(service->Calls().back(),
                     std::string("StartRestoreJobsForLotOfFiles({G1}, Desk)"));
        });
    }

    // The page asks for its lists when it is first shown, once; leaving it gives the files
    // back, and coming back lists the chosen point's files again.
    void theListsComeWhenFirstShownAndGoWhenLeft()
    {
        WindowsHarness h;
        auto service = OnePoint(h, 300);
        OnPage(h, 0, [&](CVELMOGUIApp& app, VelmoPages& pages, CVELMOGUIDlg& window) {
            // -1 lies outside 0 to 3, the states in which PrepareRestore reports a running backup
            // or restore.
            app.m_nOperationState = -1;
            // Time has to pass and pending calls have to end first; otherwise the two counts of 0
            // could just mean that the page had not got round to asking yet.
            h.Advance(2000);
            SettleServiceCalls(app);
            QCOMPARE(service->CallCount("QueryNewMachineInfo"), 0);
            QCOMPARE(service->CallCount("GetAllMachineInfo"), 0);
            CVELMORestoreDlg& page = *pages.RestorePage();
            ClickToPage(window, 2);
            QVERIFY(page.isVisible());
            h.Advance(500);
            h.Advance(500);
            QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), 300, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(page.RestoreButton().isEnabled(), 10000);
            QCOMPARE(service->CallCount("QueryNewMachineInfo"), 1);
            QCOMPARE(service->CallCount("GetAllMachineInfo"), 1);
            QCOMPARE(service->CallCount("GetFilesListForOneTimestamp"), 3);

            ClickToPage(window, 0);
            QVERIFY(!page.isVisible());
            QCOMPARE(page.FileList().RowCount(), 0);
            // The hidden page gets time to ask again, so an unchanged count of 3 shows that
            // leaving really stopped the file queries.
            h.Advance(2000);
            QCOMPARE(service->CallCount("GetFilesListForOneTimestamp"), 3);

            ClickToPage(window, 2);
            QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), 300, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(page.RestoreButton().isEnabled(), 10000);
            // Row 299 is the last of the 300, so the check marks reach the end of the reloaded
            // list.
            QCOMPARE(page.FileList().Rows().Check(299), int(Qt::Checked));
            // Coming back repeats only the file queries: the three of the first visit and three
            // more make 6, while the computers are still asked for just once.
            QCOMPARE(service->CallCount("GetAllMachineInfo"), 1);
            QCOMPARE(service->CallCount("GetFilesListForOneTimestamp"), 6);
        });
    }

    // The same run reads the same on the restore page as on the history page.
    void restorePointsShowLocalTime()
    {
        WindowsHarness h;
        auto service = std::make_shared<RestoreFilesService>();
        h.service = service;
        service->SetMachines({{u"Desk", u"{G1}"}});
        std::vector<CDBTimeStampInfo> points;
        for (const ZoneCase& c : kZoneCases) {
            CDBTimeStampInfo point;
            point.m_ullTimeStamp = ServiceTimeOf(c);
            point.m_dwStatus = 3; // preparing: no file query follows
            points.push_back(point);
        }
        service->SetTimestamps(points);
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.OnInitDialog();
            h.Advance(500);
            h.Advance(500);
            const int rows = page.RestorePoints().RowCount();
            // This has to hold before the loop, which uses rows - 1 - i as an index into
            // kZoneCases. With 3 rows, row 0 is compared with case 2 and row 2 with case 0.
            QCOMPARE(rows, int(std::size(kZoneCases)));
            for (int i = 0; i < rows; ++i) // the service's last point is shown first
                QCOMPARE(page.RestorePoints().Text(i, 1), LocalTextIn(kZoneCases[rows - 1 - i]));
        });
    }

    // The service sends a file's modify time as the server keeps it, the UTC wall clock; the
    // list shows it in the zone in force, also after the zone changed, and the restore list
    // keeps the service's text.
    void modifiedTimesShowLocalTimeInEachZone()
    {
        // The zone is a setting of the whole process, so it is kept here and put back for the
        // tests that follow.
        const QByteArray before = qgetenv("TZ");
        WindowsHarness h;
        auto service = std::make_shared<RestoreFilesService>();
        h.service = service;
        service->SetMachines({{u"Desk", u"{G1}"}});
        CDBTimeStampInfo ready;
        ready.m_ullTimeStamp = 1729987200;
        ready.m_dwFileNumber = 2;
        service->SetTimestamps({ready});
        service->files = int(std::size(kZoneCases));
        for (const ZoneCase& c : kZoneCases) {
            // Entry i of paths and entry i of modified describe the same file. The size is read
            // before the push, so the names are "0", "1" and so on, and a row's name leads back to
            // its zone case.
            service->paths.push_back(u"/home/u/" + QString::number(service->paths.size())
                                                       .toStdU16String());
            service->modified.push_back(QString::fromLatin1(c.utc).toStdU16String());
        }
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.OnInitDialog();
            for (const char* zone : {"Asia/Tokyo", "Europe/Berlin", "UTC"}) {
                qputenv("TZ", zone);
                // Changing the variable alone is not enough: tzset makes the C library read TZ
                // again.
                tzset();
                // Stands in for a user choosing a computer, so that the points and files are
                // listed anew under the zone just set.
                page.OnComputerSelChange();
                h.Advance(500);
                h.Advance(500);
                QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), int(std::size(kZoneCases)),
                                          10000);
                for (int i = 0; i < int(std::size(kZoneCases)); ++i) {
                    // Rows are found by name, because their order in the list need not be the
                    // order of the cases.
                    const int row = FindRow(page.FileList(), 0, QString::number(i));
                    QVERIFY(row >= 0);
                    QCOMPARE(page.FileList().Text(row, 3), LocalTextIn(kZoneCases[i]));
                }
            }
        });
        // This stands outside the lambda, so it also runs when a check inside has failed.
        qputenv("TZ", before);
        tzset();
    }

    // The widgets are reached by object name alone, so these names are an interface to keep: 2049
    // is the file list, 1075 the Restore button, 226 the destination dialog and 2011 its button
    // for choosing a folder. Under another name findChild answers null.
    void theDialogsAnswerByObjectName()
    {
        KeyFilter::Program(); // the program's filter, as the main window installs it
        // As a scripted user drives it: the destination dialog's "Select folder" button, then
        // the folder dialog through the prompter.
        WindowsHarness h;
        auto service = OnePoint(h, 3);
        QTemporaryDir destination;
        QStringList modals;
        QString newFolderTip;
        QString startFolder;
        // Each modal dialog lands here instead of waiting for a user. The return value is the
        // answer its caller gets, and modals keeps the order in which the dialogs came.
        h.prompter.onModal = [&](QDialog& dialog) {
            modals << dialog.objectName();
            if (dialog.objectName() == "226") {
                auto* select = dialog.findChild<QAbstractButton*>("2011");
                select->click();
                // The answer is taken from the dialog's own result, so a button that no longer
                // accepts the dialog turns into a Cancel, and no list reaches the service.
                return dialog.result() == QDialog::Accepted ? kIdOk : kIdCancel;
            }
            auto* folders = qobject_cast<QFileDialog*>(&dialog);
            if (folders == nullptr || folders->windowTitle() != "Select Restore Folder:")
                return kIdCancel;
            // newFolderButton and fileNameEdit are object names inside Qt's own file dialog; a
            // native dialog has no such child widgets.
            if (auto* newFolder = folders->findChild<QWidget*>("newFolderButton"))
                newFolderTip = newFolder->toolTip();
            // Read before a path is typed, so it is the folder in which the dialog opened.
            startFolder = folders->directory().absolutePath();
            // A path typed and Enter, as a user answers it.
            auto* typed = folders->findChild<QLineEdit*>("fileNameEdit");
            typed->setText(destination.path());
            PressAsDisplay(typed, Qt::Key_Return);
            // Enter must both accept and close the dialog. If the key went elsewhere, the answer
            // is Cancel and the wait for a list below fails.
            const bool chosen = folders->isHidden() && folders->result() == QDialog::Accepted;
            return chosen ? kIdOk : kIdCancel;
        };
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.OnInitDialog();
            h.Advance(500);
            h.Advance(500);
            auto* files = page.findChild<CVELMOListCtrl*>("2049");
            QTRY_COMPARE_WITH_TIMEOUT(files->RowCount(), 3, 10000);
            auto* restore = page.findChild<QPushButton*>("1075");
            QTRY_VERIFY_WITH_TIMEOUT(restore->isEnabled(), 10000);
            QVERIFY(page.findChild<QComboBox*>("1144") && page.findChild<QPushButton*>("2042") &&
                    page.findChild<CVELMOListCtrl*>("2048"));
            page.resize(QSize(700, 440));
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            // The three files arrive checked, so these clicks clear rows 0 and 2 and leave row 1
            // as the only file to restore.
            ClickCheckBox(*files, 0);
            ClickCheckBox(*files, 2);
            restore->click();
            QTRY_COMPARE_WITH_TIMEOUT(service->Lists().size(), size_t(1), 10000);
            QCOMPARE(modals, QStringList({"226", "SelectRestoreFolder"}));
            QCOMPARE(newFolderTip, QString("New folder"));
            QCOMPARE(startFolder, QString("/")); // the top of the folder tree
            // The head names the chosen folder; one file follows it.
            const Bytes list = service->Lists()[0];
            QCOMPARE(list.size(), size_t(2 * kRestoreRecordSize));
            // Bytes 38 and 39 hold the length of the name in bytes, low byte first, and the UTF-16
            // text starts at byte 42. With 44 and 1 the length is 44 + 256 = 300 bytes, which is
            // 150 characters of two bytes.
            const QString head =
                QString::fromUtf16(reinterpret_cast<const char16_t*>(list.data() + 42),
                                   qsizetype(list[38] | list[39] << 8) / 2);
            QCOMPARE(head, destination.path());
        });
    }

    // OnExit is called while the start call is held inside the service, and may return only once
    // that call is done. The shell environment is put together by hand so that the exit waits on
    // the scheduler defined below.
    void theExitWaitsForARequestBeingSent()
    {
        // The service takes its time over the start; the exit must not cut the request off.
        struct SlowStart : RestoreFilesService {
            ServiceResult StartRestoreJobsForLotOfFiles(const std::u16string& guid,
                                                        const std::u16string& name, int fd,
                                                        int32_t& refused) override
            {
                // Set before the wait loop, so the test can tell that the request is inside the
                // service and cannot finish yet.
                entered = true;
                while (!released)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const ServiceResult result =
                    RestoreFilesService::StartRestoreJobsForLotOfFiles(guid, name, fd, refused);
                // Set after the base class has done its work, so true means that the service has
                // dealt with the whole request.
                finished = true;
                return result;
            }
            // Atomic because several threads meet here: the request thread sets entered and
            // finished, the release thread sets released, and the main thread reads.
            std::atomic<bool> entered{false}, released{false}, finished{false};
        };
        // The exit's wait sleeps a little real time in each of its slices, so the request
        // thread gets to run while the bound counts in the fake clock's time.
        struct NappingScheduler : FakeScheduler {
            using FakeScheduler::FakeScheduler;
            void Sleep(int ms) override
            {
                FakeScheduler::Sleep(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        auto service = std::make_shared<SlowStart>();
        service->SetMachines({{u"Desk", u"{G1}"}});
        CDBTimeStampInfo point;
        point.m_ullTimeStamp = 1000;
        point.m_dwFileNumber = 2;
        service->SetTimestamps({point});
        service->files = 2;
        // These objects are declared before the application, so they are destroyed after it and
        // outlast its use of them.
        HarnessPrompter prompter;
        FakeClock clock;
        NappingScheduler scheduler{clock};
        FakeUrlOpener urls;
        FakeTrayIcon tray;
        HarnessSteps steps;
        ShellEnvironment env{prompter, scheduler, clock, urls, tray,
                             steps,    {},        false, {},   "VelmoGUI"};
        env.connectService = [service] { return std::shared_ptr<ServiceApi>(service); };
        CVELMOGUIApp application(std::move(env));
        bool ran = false;
        steps.inMainWindow = [&](CVELMOGUIApp& app) {
            VelmoPages pages;
            pages.Create(app);
            CVELMOGUIDlg window(app, pages);
            pages.SetWindow(&window);
            app.AttachMainWindow(&window);
            app.m_nCurPage = -1;
            window.SwitchPage(2);
            CVELMORestoreDlg& page = *pages.RestorePage();
            // Advancing the clock fires the timers, and settling waits for the calls they started.
            // The second round depends on the first, since restore points are asked for a computer
            // that is already listed.
            scheduler.Advance(500);
            SettleServiceCalls(app);
            scheduler.Advance(500);
            SettleServiceCalls(app);
            QTRY_VERIFY_WITH_TIMEOUT(page.RestoreButton().isEnabled(), 10000);
            page.chooseDestination = [](const RestoreSelectInfo&) {
                return std::optional<int>(kRestoreToFormerPlaces);
            };
            page.RestoreButton().click();
            // Without this wait the exit could come before the request was under way, and there
            // would be nothing to wait for.
            QTRY_VERIFY_WITH_TIMEOUT(service->entered.load(), 10000);
            // OnExit keeps the main thread occupied, so another thread has to let the service go
            // on, 200 ms of real time later.
            std::thread release([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                service->released = true;
            });
            window.OnExit();
            // Read before the join: the request would finish sooner or later anyway, so a later
            // look would not show whether OnExit had waited.
            const bool finishedFirst = service->finished.load();
            // Joined ahead of the checks, because a failing check returns at once and destroying a
            // thread that is still joinable ends the program.
            release.join();
            QVERIFY(window.Ended());
            QVERIFY(finishedFirst);
            // The request thread shares this flag, so it is read under its lock.
            std::lock_guard guard(app.m_restoreRequestLock);
            QCOMPARE(app.m_bRestoreRequestIdle, 1);
            // The window ends with this lambda while the application lives on, so the application
            // has to let go of it first.
            app.DetachMainWindow();
            ran = true;
        };
        application.InitInstance();
        // Fails when InitInstance never reached the main window step, and also when a check inside
        // the step returned early.
        QVERIFY(ran);
    }

    // The page turns a picture while computers and restore points load and while a point's
    // files do, with the file list disabled meanwhile; Refresh shows it again.
    void busyPicturesWhileLoading()
    {
        WindowsHarness h;
        auto service = OnePoint(h, 3);
        // One "not ready" answer for each of the two calls, after which the service answers
        // normally. That keeps both loading phases open long enough to be looked at.
        service->ScriptHr("GetAllMachineInfo", {kS_FALSE});
        service->ScriptHr("GetFilesListForOneTimestamp", {kS_FALSE});
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.resize(QSize(700, 440));
            page.show();
            // Hidden pictures are children of the page too, so only visible ones count. A child of
            // a hidden window is never visible, which is why the page is shown before the first
            // check.
            const auto turning = [&page] {
                std::vector<CBusyPicture*> shown;
                for (CBusyPicture* picture : page.findChildren<CBusyPicture*>())
                    if (picture->isVisible())
                        shown.push_back(picture);
                return shown;
            };
            page.OnInitDialog();
            QCOMPARE(turning().size(), size_t(1));
            const QRect files = page.FileList().geometry();
            QVERIFY(files.contains(turning()[0]->geometry()));
            h.Advance(500); // the service is not ready yet
            QCOMPARE(turning().size(), size_t(1));
            // The computers are asked for again within this second, and the 500 ms after it bring
            // the restore point.
            h.Advance(1000);
            h.Advance(500);
            // The points are in; the files load.
            QCOMPARE(page.RestorePoints().RowCount(), 1);
            QCOMPARE(turning().size(), size_t(1));
            QVERIFY(!page.FileList().isEnabled());
            QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
            QVERIFY(page.grab().save(VELMO_PAGES_BINARY_DIR "/screenshots/restore_loading.png"));
            QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), 3, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(page.FileList().isEnabled(), 10000);
            QVERIFY(turning().empty());
            QVERIFY(page.RestoreButton().isEnabled());

            // The reload is kept open by another "not ready" answer while the picture and the
            // button are checked.
            service->ScriptHr("GetAllMachineInfo", {kS_FALSE});
            QTest::mouseClick(&page.RefreshButton(), Qt::LeftButton);
            QCOMPARE(turning().size(), size_t(1));
            QVERIFY(!page.RestoreButton().isEnabled());
        });
    }

    // With no ready restore point Restore stays pressable and says that no file is chosen.
    void noReadyPointLeavesRestoreToSaySo()
    {
        WindowsHarness h;
        OnePoint(h, 3, 3); // preparing
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.show();
            page.OnInitDialog();
            h.Advance(500);
            h.Advance(500);
            QCOMPARE(page.RestorePoints().RowCount(), 1);
            // The button stays enabled without files because PrepareRestore is what explains the
            // refusal: with nothing checked it shows this one message and returns before any
            // destination is asked for.
            QVERIFY(page.RestoreButton().isEnabled());
            QTest::mouseClick(&page.RestoreButton(), Qt::LeftButton);
            QCOMPARE(h.prompter.Messages().size(), size_t(1));
            QCOMPARE(h.prompter.Messages()[0].text, UiText(restoretext::IDS_LEAST_ONE_FILE));
        });
    }

    // The newer point stands in row 0 and is loaded first, without ever finishing. Choosing the
    // other row has to end that query and start one for the older point; if the page waited for
    // the first, the second request would not come.
    void anotherPointStopsALoadingQuery()
    {
        WindowsHarness h;
        auto service = std::make_shared<RestoreFilesService>();
        h.service = service;
        service->SetMachines({{u"Desk", u"{G1}"}});
        CDBTimeStampInfo older;
        older.m_ullTimeStamp = 1000;
        older.m_dwFileNumber = 250;
        CDBTimeStampInfo newer;
        newer.m_ullTimeStamp = 2000;
        newer.m_dwFileNumber = 250;
        service->SetTimestamps({older, newer});
        // The newer point's files never become ready.
        service->ScriptHr("GetFilesListForOneTimestamp", std::vector<int32_t>(1000, kS_FALSE));

        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.OnInitDialog();
            h.Advance(500);
            h.Advance(500);
            QTRY_VERIFY_WITH_TIMEOUT(service->CallCount("GetFilesListForOneTimestamp") >= 1, 10000);
            QVERIFY(page.QueryBusy());
            // Row 1 is the older point, with time 1000, as the list is shown in reverse.
            page.OnRestorePointClicked(1);
            QTRY_VERIFY_WITH_TIMEOUT(service->CallCount("RequestFilesListForOneTimestamp") >= 2,
                                     10000);
            // The new query may already have followed its request with a call for the files, so
            // the request is the last entry or the one before it. The commas keep 1000 from
            // matching inside a longer number.
            QVERIFY(service->Calls().back().find(", 1000, ") != std::string::npos ||
                    service->Calls()[service->Calls().size() - 2].find(", 1000, ") !=
                        std::string::npos);
        });
    }

    // The first answer, "not ready", makes the page ask again; the second is a failure and has to
    // end the query with one message, leaving the list empty and the page no longer busy.
    void aPointThatCannotBeListedIsReportedOnce()
    {
        WindowsHarness h;
        auto service = OnePoint(h, 250);
        service->ScriptHr("GetFilesListForOneTimestamp", {kS_FALSE, kE_FAIL});

        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.OnInitDialog();
            h.Advance(500);
            h.Advance(500);
            QTRY_COMPARE_WITH_TIMEOUT(h.prompter.Messages().size(), size_t(1), 10000);
            QCOMPARE(h.prompter.Messages()[0].text,
                     UiText(restoretext::IDS_FILE_LIST_FAILED));
            QTRY_VERIFY_WITH_TIMEOUT(!page.QueryBusy(), 10000);
            // File queries run in real time, not on the fake clock. This wait gives a further call
            // the chance to happen, so a count still at 2 shows that the failed query is not
            // repeated.
            QTest::qWait(1500);
            QCOMPARE(service->CallCount("GetFilesListForOneTimestamp"), 2);
            QCOMPARE(page.FileList().RowCount(), 0);
        });
    }

    // The service stopped while the page's timers ask: the window goes on answering, a timer
    // asks no more while its call waits, and the answer shows once the service goes on.
    void aStoppedServiceDoesNotHoldThePage()
    {
        WindowsHarness h;
        auto service = std::make_shared<RestoreFilesService>();
        h.service = service;
        service->SetMachines({{u"Desk", u"{G1}"}});
        service->SetTimestamps({});
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMORestoreDlg page(app);
            page.show();
            QPushButton other(QStringLiteral("Other"));
            other.show();
            int clicks = 0;
            connect(&other, &QPushButton::clicked, [&] { ++clicks; });
            page.OnInitDialog();
            // Calls started by OnInitDialog are finished first, so that the next one to reach the
            // stopped service is the timer's.
            SettleServiceCalls(app);
            // From here a call waits until the bus would give up on it, after 8 s.
            service->Stop(8000);
            TickWatch ticks;
            h.scheduler.Advance(500); // the computer timer asks
            QTest::mouseClick(&other, Qt::LeftButton);
            QCOMPARE(clicks, 1);
            QTRY_COMPARE_WITH_TIMEOUT(service->CallCount("GetAllMachineInfo"), 1, 5000);
            // Many timer rounds pass while the first call is still waiting; the count must stay at
            // 1, or waiting calls would pile up.
            h.scheduler.Advance(5000);
            QTest::qWait(300);
            QVERIFY2(ticks.LongestGapMs() < kHeldLoopBoundMs,
                     qPrintable(QString::number(ticks.LongestGapMs())));
            QCOMPARE(service->CallCount("GetAllMachineInfo"), 1);
            QCOMPARE(page.Computers().count(), 0);

            service->Resume();
            QTRY_COMPARE_WITH_TIMEOUT(page.Computers().count(), 1, 10000);
            // Still 1: the computer came from the answer to the call that had been waiting, not
            // from a new one.
            QCOMPARE(service->CallCount("GetAllMachineInfo"), 1);
            QCOMPARE(h.prompter.Messages().size(), size_t(0));
        });
    }
};

// Provides main with a QApplication, which the widgets need. The .moc include after it is required
// because a class with Q_OBJECT is defined in this .cpp file.
QTEST_MAIN(RestorePageTest)
#include "restore_page_test.moc"
