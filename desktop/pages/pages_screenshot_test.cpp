// Pictures of the real pages inside the main window, saved to screenshots/ in the build folder
// for a person to look at: the status page idle, backing up at 40 % and paused; the backup-set
// page with a folder's files; the history and the restore page. At the window's size every list
// fits without scrolling sideways and shows its captions and the named columns' values whole.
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

#include "desktop/pages/gg_progress_bar.h"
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

void Save(QWidget& widget, const QString& name)
{
    QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
    QVERIFY(widget.grab().save(QStringLiteral(VELMO_PAGES_BINARY_DIR "/screenshots/") + name));
}

// The share of the cell's text that shows, 1 when whole: the style lays the cell out at its
// place in the list (check box, icon, margins) and the text gets what is left of it.
double ShownShare(const CVELMOListCtrl& list, int row, int column)
{
    const QTreeWidgetItem* item = list.topLevelItem(row);
    QStyleOptionViewItem option;
    option.initFrom(list.viewport());
    option.font = list.font();
    option.text = item->text(column);
    option.rect = list.visualItemRect(item);
    option.rect.setLeft(list.header()->sectionViewportPosition(column));
    option.rect.setWidth(list.columnWidth(column));
    option.features = QStyleOptionViewItem::HasDisplay;
    if (item->data(column, Qt::CheckStateRole).isValid())
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
    if (!item->icon(column).isNull()) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        const int icon = list.style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &list);
        option.decorationSize = list.iconSize().isValid() ? list.iconSize() : QSize(icon, icon);
    }
    option.displayAlignment = item->textAlignment(column) != 0
                                  ? Qt::Alignment(item->textAlignment(column))
                                  : Qt::AlignLeft | Qt::AlignVCenter;
    const QRect text = list.style()->subElementRect(QStyle::SE_ItemViewItemText, &option, &list);
    const int margin =
        list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1;
    const int needed = QFontMetrics(list.font()).horizontalAdvance(option.text);
    return needed <= text.width() - 2 * margin ? 1.0 : double(text.width() - 2 * margin) / needed;
}

// The text a cell is drawn with, cut as its column cuts it: the cell's own delegate paints it
// through a style that notes the item it is asked to draw.
QString DrawnText(const CVELMOListCtrl& list, int row, int column)
{
    struct NotingStyle : QProxyStyle {
        mutable QString drawn;
        void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                         const QWidget* widget) const override
        {
            if (const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option)) {
                const QRect text = subElementRect(SE_ItemViewItemText, item, widget);
                const int margin = pixelMetric(PM_FocusFrameHMargin, nullptr, widget) + 1;
                drawn = item->fontMetrics.elidedText(item->text, item->textElideMode,
                                                     text.width() - 2 * margin);
            }
            QProxyStyle::drawControl(element, option, painter, widget);
        }
    };
    NotingStyle style;
    QWidget probe;
    probe.setStyle(&style);
    probe.setFont(list.font());
    const QModelIndex index = list.model()->index(row, column);
    QStyleOptionViewItem option;
    option.initFrom(list.viewport());
    option.widget = &probe;
    option.font = list.font();
    option.fontMetrics = QFontMetrics(list.font());
    option.textElideMode = list.textElideMode();
    option.rect = list.visualRect(index);
    option.rect.setWidth(list.columnWidth(column));
    QImage canvas(option.rect.size() + QSize(option.rect.x(), 1), QImage::Format_ARGB32);
    QPainter painter(&canvas);
    list.itemDelegateForIndex(index)->paint(&painter, option, index);
    return style.drawn;
}

// The list fills its width without scrolling sideways and every caption shows whole; so does
// every value of the columns named, and the others (names and paths that do not all fit) show
// at least half of each value, cut in the middle; in the columns read in their tips a value cut
// shows whole in its tip.
void ExpectWhole(const CVELMOListCtrl& list, std::initializer_list<int> columns,
                 std::initializer_list<int> readInTips = {})
{
    int total = 0;
    for (int c = 0; c < list.columnCount(); ++c) {
        total += list.columnWidth(c);
        QVERIFY2(list.HeaderCtrl()->CaptionWidth(c) <= list.columnWidth(c),
                 qPrintable(list.headerItem()->text(c)));
    }
    QCOMPARE(total, list.viewport()->width());
    for (int c = 0; c < list.columnCount(); ++c) {
        const bool whole = std::find(columns.begin(), columns.end(), c) != columns.end();
        const bool tips = std::find(readInTips.begin(), readInTips.end(), c) != readInTips.end();
        for (int row = 0; row < list.topLevelItemCount(); ++row) {
            const double shown = ShownShare(list, row, c);
            const QTreeWidgetItem* item = list.topLevelItem(row);
            if (tips) {
                QVERIFY2(shown == 1.0 || item->toolTip(c) == item->text(c),
                         qPrintable(item->text(c)));
                continue;
            }
            QVERIFY2(whole ? shown == 1.0 : shown >= 0.5,
                     qPrintable(QString("%1: %2").arg(list.topLevelItem(row)->text(c)).arg(shown)));
        }
    }
}

// The main window with the real pages, showing the given page, for the body to run in.
template <typename Body> void OnPage(WindowsHarness& h, int shown, Body body)
{
    h.InMainWindow([&](CVELMOGUIApp& app) {
        VelmoPages pages;
        pages.Create(app);
        CVELMOGUIDlg window(app, pages);
        pages.SetWindow(&window);
        window.show();
        app.m_nCurPage = -1;
        window.SwitchPage(shown);
        body(app, pages, window);
    });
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
        for (const auto& [name, size] : files) {
            const QString path = d + "/" + name;
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(size, 'x'));
            file.flush();
            // One fixed time, so the picture is the same on every run.
            file.setFileTime(QDateTime(QDate(2024, 3, 1), QTime(9, 15), Qt::UTC),
                             QFileDevice::FileModificationTime);
            file.close();
        }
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

        WindowsHarness h;
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
        h.service->regDwords[u"SOFTWARE\\Velmo\\Config\\First run Flag"] = 1;
        h.service->SetFolders(records);
        h.InMainWindow([&](CVELMOGUIApp& app) {
            VelmoPages pages;
            pages.Create(app);
            CVELMOGUIDlg window(app, pages);
            pages.SetWindow(&window);
            window.show();
            window.SwitchPage(1);
            CVELMOBUSetsPageDlg& page = *pages.BackupSetPage();
            page.OnFolderListClick(0, false);
            QTRY_COMPARE_WITH_TIMEOUT(page.GetLoadingFlag(), 0, 10000);
            page.FileList().SortByColumn(true, 0);
            Save(window, "backup_sets.png");
            ExpectWhole(page.FolderList(), {0, 1, 2, 3});
            // Names and folders come before the type, which is read in its tip where cut.
            ExpectWhole(page.FileList(), {0, 2, 4}, {3});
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
            QTRY_COMPARE_WITH_TIMEOUT(pages.HistoryPage()->Detail().topLevelItemCount(), 12, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(pages.HistoryPage()->Detail().isEnabled(), 10000);
            Save(window, "history_rows.png");
            CVELMOHisPageDlg& history = *pages.HistoryPage();
            ExpectWhole(history.Summary(), {0, 1, 2, 3, 4, 5});
            ExpectWhole(history.Detail(), {0, 2, 3}, {4});
            // The usual result shows whole; the long path failure shows its start, cut at the end
            // as the run list cuts, and whole in its tip.
            QCOMPARE(history.Detail().topLevelItem(0)->text(4), QString("Restore:Success"));
            QCOMPARE(ShownShare(history.Detail(), 0, 4), 1.0);
            QCOMPARE(DrawnText(history.Detail(), 0, 4), QString("Restore:Success"));
            const QString failure("Restore:Failed restore because path is too long");
            QCOMPARE(history.Detail().topLevelItem(3)->toolTip(4), failure);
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
        auto service = std::make_shared<RestoreFilesService>();
        h.service = service;
        service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
        service->SetMachines({{u"workstation", u"{6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B}"}});
        CDBTimeStampInfo older;
        older.m_ullTimeStamp = 1709284500; // 2024-03-01 09:15:00 UTC
        older.m_dwFileNumber = 5;
        older.m_ullFileSize = 5ull << 30;
        CDBTimeStampInfo newer = older;
        newer.m_ullTimeStamp = 1709460012;
        newer.m_dwFileNumber = 5;
        newer.m_ullFileSize = 123456789;
        service->SetTimestamps({older, newer});
        service->fileSize = 2400000;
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
            QCOMPARE(page.RestorePoints().topLevelItemCount(), 2);
            QTRY_COMPARE_WITH_TIMEOUT(page.FileList().topLevelItemCount(), service->files, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(page.RestoreButton().isEnabled(), 10000);
            page.FileList().topLevelItem(2)->setCheckState(0, Qt::Unchecked);
            // The rows laid out, the scroll bar takes its part of the width.
            QTRY_VERIFY_WITH_TIMEOUT(page.FileList().verticalScrollBar()->isVisible(), 10000);
            Save(window, "restore_files.png");
            ExpectWhole(page.RestorePoints(), {0, 1, 2, 3, 4});
            // Ordinary names and folders read whole beside the other columns.
            ExpectWhole(page.FileList(), {0, 1, 2, 3, 4});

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
};

QTEST_MAIN(PagesScreenshotTest)
#include "pages_screenshot_test.moc"
