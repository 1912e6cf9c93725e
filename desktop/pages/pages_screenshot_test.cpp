// Pictures of the real pages inside the main window, saved to screenshots/ in the build folder
// for a person to look at: the status page idle, backing up at 40 % (and waiting for the
// server) and paused; the backup-set page with a folder's files, and with a folder of 3,000; the
// history and the restore page, and the history of large and awkward runs. At the window's size
// every list fits without scrolling sideways, shows its captions whole beside their sort marks
// and the named columns' values whole, and its names and paths read.
#include <algorithm>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QComboBox>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractItemDelegate>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionViewItem>

#include "catalogue/key_lists.h"
#include "desktop/pages/gg_progress_bar.h"
#include "desktop/pages/list_cell_probe.h"
#include "desktop/pages/page_harness.h"
#include "desktop/pages/restore_files_fake.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/pages/velmo_pages.h"
#include "desktop/shell/look.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

// At scale 2 the pictures carry "_x2" in their names.
void Save(QWidget& widget, const QString& name)
{
    QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
    QString file = name;
    if (widget.devicePixelRatioF() > 1.5)
        file.insert(file.lastIndexOf('.'), QStringLiteral("_x2"));
    QVERIFY(widget.grab().save(QStringLiteral(VELMO_PAGES_BINARY_DIR "/screenshots/") + file));
}

// The list fills its width without scrolling sideways and every caption shows whole; so does
// every value of the columns named, and the others (names and paths that do not all fit) show
// at least half of each value, cut in the middle; in the columns read in their tips a value cut
// shows whole in its tip.
void ExpectWhole(const CVELMOListCtrl& list, std::initializer_list<int> columns,
                 std::initializer_list<int> readInTips = {})
{
    int total = 0;
    for (int c = 0; c < list.ColumnCount(); ++c) {
        total += list.columnWidth(c);
        QVERIFY2(list.HeaderCtrl()->CaptionWidth(c) <= list.columnWidth(c),
                 qPrintable(list.Caption(c)));
    }
    QCOMPARE(total, list.viewport()->width());
    for (int c = 0; c < list.ColumnCount(); ++c) {
        const bool whole = std::find(columns.begin(), columns.end(), c) != columns.end();
        const bool tips = std::find(readInTips.begin(), readInTips.end(), c) != readInTips.end();
        for (int row = 0; row < list.RowCount(); ++row) {
            const double shown = ShownShare(list, row, c);
            const QString text = list.Text(row, c);
            if (tips) {
                QVERIFY2(shown == 1.0 || list.Cell(row, c).data(Qt::ToolTipRole) == text,
                         qPrintable(text));
                continue;
            }
            QVERIFY2(whole ? shown == 1.0 : shown >= 0.5,
                     qPrintable(QString("%1: %2").arg(text).arg(shown)));
        }
    }
}

void WriteFile(const QString& path, int size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
    file.flush();
    // One fixed time, so the picture is the same on every run.
    file.setFileTime(QDateTime(QDate(2024, 3, 1), QTime(9, 15), Qt::UTC),
                     QFileDevice::FileModificationTime);
}

// One computer, "workstation", with two restore points of |files| files each, the newer last.
std::shared_ptr<RestoreFilesService> WorkstationOfTwoPoints(WindowsHarness& h, uint32_t files)
{
    auto service = std::make_shared<RestoreFilesService>();
    h.service = service;
    service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
    service->SetMachines({{u"workstation", u"{6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B}"}});
    CDBTimeStampInfo older;
    older.m_ullTimeStamp = 1709284500; // 2024-03-01 09:15:00 UTC
    older.m_dwFileNumber = files;
    older.m_ullFileSize = 5ull << 30;
    CDBTimeStampInfo newer = older;
    newer.m_ullTimeStamp = 1709460012;
    newer.m_ullFileSize = 123456789;
    service->SetTimestamps({older, newer});
    service->fileSize = 2400000;
    return service;
}

// The backup-set page over the folders given, past the first run, for the body to look at.
template <typename Body> void OnBackupSets(const std::vector<CBackupFolderInfo>& records, Body body)
{
    WindowsHarness h;
    h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
    h.service->regDwords[u"SOFTWARE\\Velmo\\Config\\First run Flag"] = 1;
    h.service->SetFolders(records);
    OnPage(h, 1,
           [&](CVELMOGUIApp&, VelmoPages& pages, CVELMOGUIDlg& window) { body(pages, window); });
}

// The backup-set page over one folder of |files| files, clicked so that its files are listed,
// for the body to look at the two lists.
template <typename Body>
void ShowFolderFiles(const QString& folder, uint32_t files, uint64_t size, Body body)
{
    std::vector<CBackupFolderInfo> records(1);
    records[0].m_strName = QFileInfo(folder).fileName().toStdU16String();
    records[0].m_strGUID = u"{G}";
    records[0].m_strFolderPath = folder.toStdU16String();
    records[0].m_dwCheckFlag = 2;
    records[0].m_dwFileCount = files;
    records[0].m_ullFileSize = size;
    OnBackupSets(records, [&](VelmoPages& pages, CVELMOGUIDlg& window) {
        CVELMOBUSetsPageDlg& page = *pages.BackupSetPage();
        CVELMOListCtrl& folders = page.FolderList();
        const QRect path = folders.visualRect(folders.model()->index(0, 3));
        QTest::mouseClick(folders.viewport(), Qt::LeftButton, {}, path.center());
        QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), int(files), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(page.GetLoadingFlag(), 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(page.FileList().isEnabled(), 10000);
        body(folders, page.FileList(), window);
    });
}

// The history page showing one run of the given kind (0 backup, 1 scheduled, 2 restore) and
// files, for the body to look at its file list.
template <typename Body>
void ShowRun(uint32_t kind, const std::vector<CHistoryFileData>& files, Body body)
{
    WindowsHarness h;
    OneRunInHistory(h, kind, files);
    OnPage(h, 4, [&](CVELMOGUIApp&, VelmoPages& pages, CVELMOGUIDlg& window) {
        h.Advance(CVELMOHisPageDlg::kFirstFillMs);
        h.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
        CVELMOListCtrl& detail = pages.HistoryPage()->Detail();
        QTRY_COMPARE_WITH_TIMEOUT(detail.RowCount(), int(files.size()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(detail.isEnabled(), 10000);
        body(detail, window);
    });
}

CHistoryFileData FileOfRun(uint32_t kind, const QString& name, const QString& folder, uint64_t size,
                           uint32_t result = 0)
{
    CHistoryFileData file;
    file.m_dwKind = kind;
    file.m_dwResultCode = result;
    file.m_strTime = u"2024-03-03 18:40:12";
    file.m_strFileName = name.toStdU16String();
    file.m_strFolder = folder.toStdU16String();
    file.m_ullFileSize = size;
    return file;
}

} // namespace

class PagesScreenshotTest : public QObject
{
    Q_OBJECT

  private slots:
    // Drawn and measured in the program's own font and style, as the user sees them.
    void initTestCase() { ApplyLook(*qApp); }

    void statusPage()
    {
        WindowsHarness h;
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
        h.service->usedSpace = u"8589934592";
        h.service->totalSpace = u"10737418240";
        OnPage(h, 0, [&](CVELMOGUIApp& app, VelmoPages& pages, CVELMOGUIDlg& window) {
            CVELMOStatusDlg& page = *pages.StatusPage();
            Save(window, "status_idle.png");

            app.m_nSelectedFolderCount = 3;
            page.OnStartPauseResume();
            page.OnServiceStatusEvent(1);
            page.OnServiceStatusEvent(3);
            ProgressStatusInfo& r = page.Record();
            r.m_ullBackupTotalSize = 5ull << 30;
            r.m_ullBackupDoneSize = 2ull << 30;
            r.m_ullBackupDonePackedSize = 1ull << 30;
            r.m_ullSpeed = 1536 * 1024;
            r.m_ullRemainingTime = 3725;
            r.m_dwBackupCompleteCount = 120;
            r.m_dwBackupFileCount = 310;
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QCOMPARE(page.Bar().Percent(), 39);
            Save(window, "status_backing_up.png");
            // The scan still finds files: the total grows, no time remaining is claimed.
            r.m_dwScanningStatus = 2;
            r.m_ullRemainingTime = 1;
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QVERIFY(page.TimeText().endsWith(" N/A"));
            Save(window, "status_counting_the_total.png");
            r.m_dwScanningStatus = kScanningStatusEnded;
            // Nothing moves while the service waits: the last estimate is no time to claim.
            r.m_dwWaitingForServer = 1;
            r.m_ullSpeed = 0;
            r.m_ullRemainingTime = 1;
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QVERIFY(page.ErrorShown());
            QVERIFY(page.TimeText().endsWith(" N/A"));
            Save(window, "status_waiting_for_server.png");
            r.m_dwWaitingForServer = 0;

            page.OnStartPauseResume(); // pause
            page.OnServiceStatusEvent(8);
            page.OnServiceStatusEvent(9);
            QCOMPARE(app.m_nOperationState.load(), 1);
            Save(window, "status_paused.png");
            app.m_nOperationState = -1;
        });
    }

    void backupSetPage()
    {
        // A short folder, as a user's home is, for the picture; one file of a long type name.
        QTemporaryDir dir(QDir::tempPath() + "/v-XXXXXX");
        const QString d = dir.path();
        const std::pair<const char*, int> files[] = {
            {"Documents/tax-return-2023.pdf", 482133}, {"Documents/letter.odt", 22817},
            {"Documents/budget.ods", 61440},           {"Documents/notes/.todo.md", 1536},
            {"Documents/notes/ideas.txt", 3100},       {"Documents/scan-0042.png", 2411724},
            {"Documents/quarterly-review.potx", 88000}, {"Pictures/beach.jpg", 3524171},
            {"Pictures/hills.jpg", 2980004},           {"Projects/report/main.tex", 40960}};
        for (const auto& [name, size] : files)
            WriteFile(d + "/" + name, size);
        std::vector<CBackupFolderInfo> records(3);
        const char16_t* names[] = {u"My Documents", u"My Pictures", u"Projects"};
        const char* paths[] = {"Documents", "Pictures", "Projects"};
        for (int i = 0; i < 3; ++i) {
            records[i].m_strName = names[i];
            records[i].m_strGUID = u"{G}";
            records[i].m_strFolderPath = (d + "/" + paths[i]).toStdU16String();
            records[i].m_dwCheckFlag = 2;
            records[i].m_dwFileCount = 2;
            records[i].m_ullFileSize = 64932000;
        }
        records[0].m_dwCheckFlag = 1;
        records[0].m_dwFileCount = 7;
        for (const char* chosen :
             {"tax-return-2023.pdf", "budget.ods", "letter.odt", "notes/ideas.txt"})
            records[0].InsertUnCheckFile((d + "/Documents/" + chosen).toStdU16String());
        records[2].m_dwCheckFlag = 0;

        OnBackupSets(records, [&](VelmoPages& pages, CVELMOGUIDlg& window) {
            CVELMOBUSetsPageDlg& page = *pages.BackupSetPage();
            page.OnFolderListClick(0, false);
            QTRY_COMPARE_WITH_TIMEOUT(page.GetLoadingFlag(), 0, 10000);
            page.FileList().SortByColumn(true, 0);
            Save(window, "backup_sets.png");
            ExpectWhole(page.FolderList(), {0, 1, 2, 3});
            // Sizes, types and dates whole first; names and folders share the rest and are read
            // in their tips where cut.
            ExpectWhole(page.FileList(), {2, 3, 4}, {0, 1});
            window.SwitchPage(3);
            Save(window, "backup_sets_saving.png");
            QTRY_VERIFY_WITH_TIMEOUT(page.SaveIdle(), 10000);
        });
    }

    void historyPage()
    {
        WindowsHarness h;
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
        const auto run = [](const char16_t* key, uint32_t kind, uint32_t state, uint64_t size) {
            CSummaryFileData data;
            data.m_strTimeKey = key;
            data.m_dwKind = kind;
            data.m_dwStatus = state;
            data.m_dwElapsed = 3725000;
            data.m_dwFileCount = 310;
            data.m_ullSize = size;
            return data;
        };
        h.service->summaries = {run(u"2024-03-01 09:15:00", 0, 3, 5ull << 30),
                                run(u"2024-03-02 02:00:00", 1, 4, 123456789),
                                run(u"2024-03-03 18:40:12", 2, 2, 0)};
        h.service->summaryCount = 3;
        for (int i = 0; i < 12; ++i) {
            CHistoryFileData file;
            file.m_dwKind = 2;
            file.m_dwResultCode = i % 4 == 3 ? 10 : 0;
            file.m_strTime = u"2024-03-03 18:40:12";
            file.m_strFileName =
                u"holiday-photo-" + std::u16string(1, char16_t(u'a' + i)) + u".jpg";
            file.m_strFolder = u"/home/someone/Pictures/2023/Summer";
            file.m_ullFileSize = 2400000 + i * 1000;
            h.service->details.push_back(file);
        }
        h.service->detailCount = 12;
        OnPage(h, 4, [&](CVELMOGUIApp&, VelmoPages& pages, CVELMOGUIDlg& window) {
            h.Advance(CVELMOHisPageDlg::kFirstFillMs);
            h.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
            QTRY_COMPARE_WITH_TIMEOUT(pages.HistoryPage()->Detail().RowCount(), 12, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(pages.HistoryPage()->Detail().isEnabled(), 10000);
            Save(window, "history_rows.png");
            CVELMOHisPageDlg& history = *pages.HistoryPage();
            ExpectWhole(history.Summary(), {0, 1, 2, 3, 4, 5});
            ExpectWhole(history.Detail(), {0, 2, 3}, {4});
            // The usual result shows whole; the long path failure shows its start, cut at the end
            // as the run list cuts, and whole in its tip.
            QCOMPARE(history.Detail().Text(0, 4), QString("Restore:Success"));
            QCOMPARE(ShownShare(history.Detail(), 0, 4), 1.0);
            QCOMPARE(DrawnText(history.Detail(), 0, 4), QString("Restore:Success"));
            const QString failure("Restore:Failed restore because path is too long");
            QCOMPARE(history.Detail().Cell(3, 4).data(Qt::ToolTipRole).toString(), failure);
            const QString drawn = DrawnText(history.Detail(), 3, 4);
            QVERIFY2(drawn.endsWith(QChar(0x2026)) && drawn.size() > 9 &&
                         failure.startsWith(drawn.chopped(1)),
                     qPrintable(drawn));
            // Names and paths keep both ends.
            const QString path = DrawnText(history.Detail(), 3, 1);
            QVERIFY2(path.startsWith("/home/") && path.endsWith("Summer"), qPrintable(path));
        });
    }

    void restorePage()
    {
        WindowsHarness h;
        auto service = WorkstationOfTwoPoints(h, 5);
        service->paths = {u"/home/someone/Documents/report-2023.odt",
                          u"/home/someone/Documents/Taxes/receipts.pdf",
                          u"/home/someone/Pictures/2023/Summer/beach.jpg",
                          u"/home/someone/Music/night drive.ogg",
                          u"/home/someone/Documents/notes.txt"};
        // More than the list shows at once.
        for (int i = 1; i <= 25; ++i)
            service->paths.push_back(
                QString("/home/someone/Pictures/2023/Summer/IMG_%1.jpg").arg(i, 4, 10, QChar('0'))
                    .toStdU16String());
        service->files = int(service->paths.size());
        OnPage(h, 2, [&](CVELMOGUIApp& app, VelmoPages& pages, CVELMOGUIDlg& window) {
            CVELMORestoreDlg& page = *pages.RestorePage();
            QVERIFY(page.isVisible());
            h.Advance(500);
            QCOMPARE(page.Computers().currentText(), QString("Computer:workstation"));
            h.Advance(500);
            QCOMPARE(page.RestorePoints().RowCount(), 2);
            QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), service->files, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(page.RestoreButton().isEnabled(), 10000);
            ClickCheckBox(page.FileList(), 2);
            page.FileList().scrollToTop();
            // The rows laid out, the scroll bar takes its part of the width.
            QTRY_VERIFY_WITH_TIMEOUT(page.FileList().verticalScrollBar()->isVisible(), 10000);
            Save(window, "restore_files.png");
            ExpectWhole(page.RestorePoints(), {0, 1, 2, 3, 4});
            // Ordinary names and folders read whole beside the other columns.
            ExpectWhole(page.FileList(), {0, 1, 2, 3, 4});
            // The first click on the narrow Version caption: its mark beside it, every caption
            // whole.
            ClickCaption(page.FileList(), 4);
            QCOMPARE(page.FileList().header()->sortIndicatorSection(), 4);
            for (int c = 0; c < 5; ++c)
                QVERIFY2(CaptionDrawnWhole(page.FileList(), c), qPrintable(QString::number(c)));
            Save(window, "restore_files_by_version.png");

            // The status page comes up with the restore once the service accepted it.
            page.chooseDestination = [](const RestoreSelectInfo&) {
                return std::optional<int>(kRestoreToFormerPlaces);
            };
            QTest::mouseClick(&page.RestoreButton(), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(app.m_nCurPage, 0, 10000);
            QVERIFY(pages.StatusPage()->isVisible() && !page.isVisible());
            QCOMPARE(service->Lists().size(), size_t(1));
            // The list's head and the files still checked, all but one.
            QCOMPARE(service->Lists()[0].size(), size_t(service->files) * kRestoreRecordSize);
            Save(window, "status_restore_started.png");
            // A backup's start keeps the user off other computers until it ends.
            static_cast<StatusPageHost&>(pages).EnableRestoreComputers(false);
            QVERIFY(!page.Computers().isEnabled());
            app.m_nOperationState = -1;
        });
    }

    // A folder of a 120-character name beside short ones, files of UTF-8 names: the counts,
    // sizes, types and dates show whole in every view of the page, and so do the short folders'
    // names and paths; a click on a caption sorts the files under its mark.
    void backupSetPageWithALongFolderName()
    {
        QTemporaryDir dir(QDir::tempPath() + "/v-XXXXXX");
        const QString d = dir.path();
        const QString folders[] = {d + QStringLiteral("/Projekt-Übersicht"),
                                   d + "/" + kLongFolderName, d + "/Fotos 2024"};
        const std::pair<QString, int> files[][4] = {
            {{QStringLiteral("0_Größe"), 1536},
             {QStringLiteral("Größe ä.txt"), 22817},
             {QStringLiteral("Übersicht.pdf"), 482133},
             {"Zusammenfassung.odt", 61440}},
            {{QStringLiteral("0_Größe.txt"), 3100},
             {"bericht.odt", 88000},
             {"notes", 40},
             {QStringLiteral("Фото.jpg"), 2411724}},
            {{"beach.jpg", 3524171}, {"hills.jpg", 2980004}, {"readme", 10}, {"a.txt", 1}},
        };
        std::vector<CBackupFolderInfo> records(3);
        for (int i = 0; i < 3; ++i) {
            for (const auto& [name, size] : files[i])
                WriteFile(folders[i] + "/" + name, size);
            records[i].m_strName = QFileInfo(folders[i]).fileName().toStdU16String();
            records[i].m_strGUID = u"{G}";
            records[i].m_strFolderPath = folders[i].toStdU16String();
            records[i].m_dwCheckFlag = 2;
            records[i].m_dwFileCount = 4;
            records[i].m_ullFileSize = 64932000;
        }

        OnBackupSets(records, [&](VelmoPages& pages, CVELMOGUIDlg& window) {
            CVELMOBUSetsPageDlg& page = *pages.BackupSetPage();
            CVELMOListCtrl& list = page.FolderList();
            for (const int shown : {1, 0}) {
                // A click on the folder's path lists its files below.
                const QRect path = list.visualRect(list.model()->index(shown, 3));
                QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, path.center());
                QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), 4, 10000);
                QTRY_COMPARE_WITH_TIMEOUT(page.GetLoadingFlag(), 0, 10000);
                QTRY_VERIFY_WITH_TIMEOUT(page.FileList().isEnabled(), 10000);
                Save(window, QString("backup_sets_long_folder_%1.png").arg(shown));
                ExpectColumnsWhole(list, {1, 2});
                for (const int row : {0, 2})
                    for (const int column : {0, 3})
                        QVERIFY2(ShownShare(list, row, column) == 1.0,
                                 qPrintable(list.Text(row, column)));
                ExpectNoSpareWhileCut(list, {0, 3});
                // The long folder's path shows its start and its end.
                const QString drawn = DrawnText(list, 1, 3);
                QVERIFY2(drawn.size() > 30 && drawn.startsWith(d.left(8)) &&
                             drawn.endsWith(kLongFolderName.right(3) + "/"),
                         qPrintable(drawn));
                ExpectColumnsWhole(page.FileList(), {2, 3, 4});
                ExpectNoSpareWhileCut(page.FileList(), {0, 1});
            }
            ExpectCaptionClicksSortWithTheMark(page.FileList(), 2);
            QCOMPARE(page.FileList().Text(0, 0), QStringLiteral("Übersicht.pdf"));
            Save(window, "backup_sets_sorted_by_size.png");
            // Another folder's files come in the disk's order: no mark.
            const QRect path = list.visualRect(list.model()->index(2, 3));
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, path.center());
            QTRY_COMPARE_WITH_TIMEOUT(page.GetLoadingFlag(), 0, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(page.FileList().RowCount(), 4, 10000);
            QCOMPARE(page.FileList().header()->sortIndicatorSection(), -1);
            ExpectColumnsWhole(page.FileList(), {2, 3, 4});
        });
    }

    // A backup of 3,000 files in a few folders, one of them deep, whose largest files finished
    // last: every size and time shows whole, the usual results too; names and paths read, and
    // the failures, cut at their end, show their start and read whole in their tips. Sorted by
    // size through the window, the largest come up, whole.
    void historyOfALargeRunWhoseLargestFilesCameLast()
    {
        const QString folders[] = {"/home/someone/Documents", "/home/someone/Pictures/2023/Summer",
                                   "/home/someone/" + kLongFolderName + "/Projekt/Berichte"};
        std::vector<CHistoryFileData> files;
        for (int i = 0; i < 3000; ++i) {
            const QString name = i % 7 == 0 ? QString("quarterly-report-%1-final.odt").arg(i)
                                            : QString("file-%1.txt").arg(i);
            files.push_back(FileOfRun(0, name, folders[i % 3], 1000 + uint64_t(i) * i * 3400,
                                      i % 101 == 50 ? 5 : 0));
        }
        ShowRun(0, files, [&](CVELMOListCtrl& detail, CVELMOGUIDlg& window) {
            Save(window, "history_3000_files.png");
            ExpectColumnsWhole(detail, {2, 3});
            for (int row = 0; row < detail.RowCount(); ++row)
                if (detail.Text(row, 4) == "Backup:Success")
                    QCOMPARE(ShownShare(detail, row, 4), 1.0);
            ExpectReadable(detail, {0, 1});
            for (int row = 0; row < detail.RowCount(); ++row) {
                const QString result = detail.Text(row, 4);
                const QString drawn = DrawnText(detail, row, 4);
                QVERIFY2(drawn == result ||
                             (drawn.startsWith("Backup:Fail") &&
                              detail.Cell(row, 4).data(Qt::ToolTipRole).toString() == result),
                         qPrintable(drawn));
            }
            ClickCaption(detail, 2);
            ClickCaption(detail, 2);
            QCOMPARE(detail.Text(0, 0), QString("file-2999.txt"));
            QVERIFY(CaptionDrawnWhole(detail, 2));
            Save(window, "history_3000_files_by_size.png");
            ExpectColumnsWhole(detail, {2, 3});
        });
    }

    // A restore from one deep folder: the path reads beside names of every length, and each
    // name reads beside it.
    void historyOfARestoreFromOneFolder()
    {
        const QString folder =
            "/tmp/velmo-e2e-k2YzQp/home/Source files/many/" + QString("x").repeated(300);
        std::vector<CHistoryFileData> files;
        int i = 0;
        for (const QString& name :
             {QString("A-rather-long-file-name-for-the-quarterly-revision-final-final-2.xlsx"),
              QString("growing.log"), QString("notes.txt"), QString("a"),
              QString("Zusammenfassung der Ergebnisse.odt")})
            files.push_back(FileOfRun(2, name, folder, 1000 + 40000 * uint64_t(i++)));
        ShowRun(2, files, [&](CVELMOListCtrl& detail, CVELMOGUIDlg& window) {
            Save(window, "history_restore_one_folder.png");
            ExpectColumnsWhole(detail, {2, 3, 4});
            ExpectReadable(detail, {0, 1});
        });
    }

    // A restore of files in deep folders: a double-click on the Path divider fits the paths
    // whole, and the list scrolls sideways for them; the names keep their readable share, the
    // sizes and times stay whole, and so does every "Restore:Success". So too after a drag of
    // the name's divider far to the right.
    void historyOfARestoreWithItsPathFitted()
    {
        const QString deep = "/home/someone/" + QString("Projekte/2024/Berichte/").repeated(5);
        std::vector<CHistoryFileData> files;
        for (int i = 0; i < 40; ++i)
            files.push_back(FileOfRun(2, QString("quarterly-report-%1-of-the-year.odt").arg(i),
                                      deep + QString::number(i % 4), 1000 + uint64_t(i) * 5000,
                                      i == 7 ? 10 : 0));
        ShowRun(2, files, [&](CVELMOListCtrl& detail, CVELMOGUIDlg& window) {
            const auto expectTheOthersRead = [&](const char* shot) {
                ExpectColumnsWhole(detail, {2, 3});
                ExpectReadable(detail, {0});
                for (int row = 0; row < detail.RowCount(); ++row) {
                    const QString result = detail.Text(row, 4);
                    if (result == "Restore:Success")
                        QCOMPARE(DrawnText(detail, row, 4), result);
                }
                QScrollBar* sideways = detail.horizontalScrollBar();
                QTRY_VERIFY(sideways->isVisible());
                QTRY_COMPARE(sideways->maximum(),
                             detail.header()->length() - detail.viewport()->width());
                Save(window, QString("%1.png").arg(shot));
                sideways->setValue(sideways->maximum());
                Save(window, QString("%1_scrolled.png").arg(shot));
                sideways->setValue(0);
            };
            QTest::mouseDClick(detail.header()->viewport(), Qt::LeftButton, {},
                               Divider(detail, 1));
            ExpectColumnsWhole(detail, {1});
            expectTheOthersRead("history_restore_path_fitted");
            DragDivider(detail, 0, 300);
            ExpectColumnsWhole(detail, {0, 1});
            expectTheOthersRead("history_restore_name_dragged");
        });
    }

    // A backup's name that is not UTF-8, as the service spells its bytes, in a folder of 400
    // characters, beside many short names in one folder and a name of 120 characters in a path
    // of 1,037: the name shows whole, the bytes the row is there to show among them.
    void historyOfANameThatIsNotUtf8()
    {
        std::vector<CHistoryFileData> files = {
            FileOfRun(0, "bad-\\xff\\xfe-name.txt",
                      "/home/someone/" + QString("deep/").repeated(77) + "end", 5000),
            FileOfRun(0, kLongFolderName, "/home/someone/" + QString("x").repeated(1023), 30000000),
            FileOfRun(0, "growing.log", "/home/someone/logs", 30000000, 1)};
        for (int i = 0; i < 50; ++i)
            files.push_back(FileOfRun(0, QString("file-%1.txt").arg(i), "/home/someone/many",
                                      1000 + uint64_t(i)));
        ShowRun(0, files, [&](CVELMOListCtrl& detail, CVELMOGUIDlg& window) {
            Save(window, "history_name_not_utf8.png");
            ExpectColumnsWhole(detail, {2, 3, 4});
            ExpectReadable(detail, {0, 1});
            const QString bad("bad-\\xff\\xfe-name.txt");
            QCOMPARE(detail.Text(0, 0), bad);
            QCOMPARE(DrawnText(detail, 0, 0), bad);
        });
    }

    // A folder of 3,000 files below a deep folder: sizes, types and dates show whole; the
    // names and the folder read beside each other; the first click on the folder's caption
    // shows its mark beside it.
    void backupSetPageWithAFolderOf3000Files()
    {
        QTemporaryDir dir(QDir::tempPath() + "/v-XXXXXX");
        const QString folder = dir.path() + "/home/Source files/" +
                               QStringLiteral("Projekt-Übersicht-2024/").repeated(3) + "many";
        for (int i = 0; i < 3000; ++i)
            WriteFile(folder + QString("/file-%1.txt").arg(i, 4, 10, QChar('0')), i % 50 * 100);
        WriteFile(folder + "/growing-file-of-the-run.log", 3000000);
        WriteFile(folder + "/A-rather-long-file-name-for-the-quarterly-revision-final-final-2.xlsx",
                  22817);
        ShowFolderFiles(folder, 3002, 10367817, [&](CVELMOListCtrl& folders, CVELMOListCtrl& files,
                                                    CVELMOGUIDlg& window) {
            Save(window, "backup_sets_3000_files.png");
            for (int c = 0; c < 4; ++c)
                QVERIFY2(CaptionDrawnWhole(folders, c), qPrintable(QString::number(c)));
            ExpectColumnsWhole(folders, {1, 2});
            ExpectReadable(folders, {0, 3});
            ExpectColumnsWhole(files, {2, 3, 4});
            ExpectReadable(files, {0, 1});
            ClickCaption(files, 1);
            QCOMPARE(files.header()->sortIndicatorSection(), 1);
            for (int c = 0; c < 5; ++c)
                QVERIFY2(CaptionDrawnWhole(files, c), qPrintable(QString::number(c)));
            Save(window, "backup_sets_3000_files_by_folder.png");
        });
    }

    // A music folder of names of 20 characters beside their check boxes and icons: each name
    // has the room of at least 20 average characters, whole, and the folder reads beside it.
    void backupSetPageOfMusic()
    {
        QTemporaryDir dir(QDir::tempPath() + "/v-XXXXXX");
        const QString folder = dir.path() + "/home/someone/Music/alpha";
        const char* const words[] = {"alpha", "bravo", "delta"};
        for (int i = 0; i < 30; ++i)
            WriteFile(folder + QString("/%1-%2-%3.mp3")
                                   .arg(words[i % 3], words[i / 3 % 3])
                                   .arg(1342 + i),
                      400000 + i * 1000);
        ShowFolderFiles(folder, 30, 12435000, [&](CVELMOListCtrl&, CVELMOListCtrl& files,
                                                  CVELMOGUIDlg& window) {
            Save(window, "backup_sets_music.png");
            const int twenty = 20 * QFontMetrics(files.font()).averageCharWidth();
            for (int row = 0; row < files.RowCount(); ++row) {
                const CellFit name = FitOf(files, row, 0);
                QVERIFY2(name.room >= twenty && name.needed <= name.room,
                         qPrintable(QString("%1: %2 of %3 pixels")
                                        .arg(files.Text(row, 0))
                                        .arg(name.room)
                                        .arg(name.needed)));
            }
            ExpectColumnsWhole(files, {0, 2, 3, 4});
            ExpectReadable(files, {1});
            ExpectNoSpareWhileCut(files, {0, 1});
        });
    }

    // A restore run's files of UTF-8 names in a deep folder: sizes, times and the usual result
    // show whole, and so do the names beside the paths, which take the rest; a click on a
    // caption sorts the files under its mark.
    void historyPageWithUtf8Names()
    {
        WindowsHarness h;
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
        CSummaryFileData run;
        run.m_strTimeKey = u"2024-03-03 18:40:12";
        run.m_dwKind = 2;
        run.m_dwStatus = 3;
        run.m_dwElapsed = 5000;
        run.m_dwFileCount = 5;
        run.m_ullSize = 2411724;
        h.service->summaries = {run};
        h.service->summaryCount = 1;
        const QString names[] = {QStringLiteral("0_Größe"), QStringLiteral("Größe ä.txt"),
                                 "notes.txt", "big.bin", QStringLiteral("Фото.jpg")};
        int i = 0;
        for (const QString& name : names) {
            CHistoryFileData file;
            file.m_dwKind = 2;
            file.m_dwResultCode = i == 3 ? 10 : 0;
            file.m_strTime = u"2024-03-03 18:40:12";
            file.m_strFileName = name.toStdU16String();
            file.m_strFolder =
                QStringLiteral("/tmp/velmo-e2e-k2YzQp/home/Source files/Projekt-Übersicht/0_Größe")
                    .toStdU16String();
            file.m_ullFileSize = 1000 + 40000 * uint64_t(i++);
            h.service->details.push_back(file);
        }
        h.service->detailCount = 5;
        OnPage(h, 4, [&](CVELMOGUIApp&, VelmoPages& pages, CVELMOGUIDlg& window) {
            h.Advance(CVELMOHisPageDlg::kFirstFillMs);
            h.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
            CVELMOListCtrl& detail = pages.HistoryPage()->Detail();
            QTRY_COMPARE_WITH_TIMEOUT(detail.RowCount(), 5, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(detail.isEnabled(), 10000);
            Save(window, "history_utf8_names.png");
            ExpectColumnsWhole(pages.HistoryPage()->Summary(), {0, 1, 2, 3, 4, 5});
            ExpectColumnsWhole(detail, {0, 2, 3});
            for (int row = 0; row < 5; ++row)
                if (detail.Text(row, 4) == "Restore:Success")
                    QCOMPARE(ShownShare(detail, row, 4), 1.0);
            ExpectNoSpareWhileCut(detail, {0, 1, 4});
            ExpectCaptionClicksSortWithTheMark(detail, 2);
            QCOMPARE(detail.Text(0, 0), names[4]);
            // The runs keep their own mark.
            QCOMPARE(pages.HistoryPage()->Summary().header()->sortIndicatorSection(), 0);
            Save(window, "history_utf8_names_sorted.png");
        });
    }

    // Files of UTF-8 names, one in a folder of a 120-character name: sizes, times and versions
    // show whole, and so do the names; the paths read in the rest; a click on a
    // caption sorts the files under its mark, and sorting the restore points keeps the current
    // one chosen and highlighted.
    void restorePageWithUtf8Names()
    {
        WindowsHarness h;
        auto service = WorkstationOfTwoPoints(h, 6);
        const QString project = QStringLiteral("/home/someone/Projekt-Übersicht/");
        for (const QString& path :
             {project + QStringLiteral("0_Größe"), project + QStringLiteral("0_Größe/Größe ä.txt"),
              project + QStringLiteral("Фото.jpg"),
              "/home/someone/" + kLongFolderName + "/bericht.odt", QString("/home/someone/notes"),
              project + "Zusammenfassung.odt"})
            service->paths.push_back(path.toStdU16String());
        service->files = int(service->paths.size());
        OnPage(h, 2, [&](CVELMOGUIApp&, VelmoPages& pages, CVELMOGUIDlg& window) {
            CVELMORestoreDlg& page = *pages.RestorePage();
            h.Advance(500);
            h.Advance(500);
            CVELMOListCtrl& points = page.RestorePoints();
            CVELMOListCtrl& files = page.FileList();
            QCOMPARE(points.RowCount(), 2);
            QTRY_COMPARE_WITH_TIMEOUT(files.RowCount(), service->files, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(page.RestoreButton().isEnabled(), 10000);
            Save(window, "restore_utf8_names.png");
            ExpectColumnsWhole(points, {0, 1, 2, 3, 4});
            // The names, none longer than a readable share, show whole; the paths read.
            ExpectColumnsWhole(files, {0, 2, 3, 4});
            ExpectReadable(files, {1});
            ExpectNoSpareWhileCut(files, {0, 1});
            ExpectCaptionClicksSortWithTheMark(files, 2);

            // The newest point is the current one, on top, chosen and highlighted; sorted by
            // time it goes below the older one and stays so.
            const QString current = points.Text(0, 1);
            QCOMPARE(points.CurrentRow(), 0);
            QVERIFY(points.IsRowSelected(0));
            const QColor highlight = RowColour(points, 0);
            QVERIFY(!LooksAlike(highlight, RowColour(points, 1)));
            ClickCaption(points, 1);
            QCOMPARE(points.Text(1, 1), current);
            QCOMPARE(points.CurrentRow(), 1);
            QCOMPARE(points.SelectedRows(), std::vector<int>{1});
            QVERIFY(LooksAlike(RowColour(points, 1), highlight));
            QVERIFY(!LooksAlike(RowColour(points, 0), highlight));
            QCOMPARE(points.header()->sortIndicatorSection(), 1);
            QCOMPARE(points.header()->sortIndicatorOrder(), Qt::AscendingOrder);
            // The radio column never sorts, and its click leaves the mark where it was.
            ClickCaption(points, 0);
            QCOMPARE(points.Text(1, 1), current);
            QCOMPARE(points.header()->sortIndicatorSection(), 1);
            QCOMPARE(points.header()->sortIndicatorOrder(), Qt::AscendingOrder);
            ExpectColumnsWhole(points, {0, 1, 2, 3, 4});
            Save(window, "restore_points_sorted.png");
        });
    }
};

QTEST_MAIN(PagesScreenshotTest)
#include "pages_screenshot_test.moc"
