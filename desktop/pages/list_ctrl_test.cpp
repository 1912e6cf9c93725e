// The report list: how header clicks sort, which kind each column compares as, blocked rows
// that keep their flag and their owner's values through a sort, how the columns share the
// list's width as rows come and go, however many, the dividers the user drags, and the sort
// mark beside its caption.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>

#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

#include "desktop/pages/list_cell_probe.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/velmo_header_ctrl.h"

using namespace velmo::desktop;

namespace
{

std::u16string U(const QString& text)
{
    return text.toStdU16String();
}

// A row of the texts given, one per column.
int AddRow(CVELMOListCtrl& list, const QStringList& cells, const RowLook& look = {})
{
    ReportBatch batch;
    std::vector<std::u16string> texts;
    for (const QString& cell : cells)
        texts.push_back(U(cell));
    batch.Add(texts);
    batch.Look(0) = look;
    list.Rows().Append(batch);
    return list.RowCount() - 1;
}

void Fill(CVELMOListCtrl& list, const QStringList& firstColumn)
{
    if (list.ColumnCount() == 0)
        list.SetCaptions({"1", "2", "3", "4", "5"});
    for (const QString& text : firstColumn)
        AddRow(list, {text, text + "!", text, text, text});
}

int TotalWidth(const CVELMOListCtrl& list)
{
    int total = 0;
    for (int c = 0; c < list.ColumnCount(); ++c)
        total += list.columnWidth(c);
    return total;
}

QStringList Column(const CVELMOListCtrl& list, int column)
{
    QStringList texts;
    for (int i = 0; i < list.RowCount(); ++i)
        texts << list.Text(i, column);
    return texts;
}

// A list laid out as the history's file list: name and path long, cut in their middle where
// they must be; the size and the time whole. Shown, 620 pixels wide.
void FileListLike(CVELMOListCtrl& list)
{
    list.SetCaptions({"File Name", "Path", "Size", "Backup / Restore Time"});
    const int laidOut[] = {90, 170, 90, 120};
    for (int c = 0; c < 4; ++c)
        list.setColumnWidth(c, laidOut[c]);
    list.Rows().SetAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    list.Rows().SetTipColumns({0, 1});
    list.ShareWidth({0, 1}, {{3, kWidestTimeText}});
    list.setTextElideMode(Qt::ElideMiddle);
    list.resize(620, 240);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
}

void AddFileRow(CVELMOListCtrl& list, const QString& name, const QString& folder,
                uint64_t kilobytes)
{
    const QString size = QString::fromStdU16String(Util_FormatSizeKBText(double(kilobytes)));
    AddRow(list, {name, folder, size, "2024-03-03 18:40:12"});
}

// A folder too deep to show whole: the list has no room to spare.
const QString kDeepFolder = "/home/someone/" + QString("Projects/2024/Reports/").repeated(6);

// Files whose sizes grow row by row, as the large files of a run finish last.
void FillGrowing(CVELMOListCtrl& list, int rows)
{
    ReportBatch batch;
    for (int i = 0; i < rows; ++i)
        batch.Add({U(QString("file-%1.txt").arg(i)), U(kDeepFolder),
                   Util_FormatSizeKBText(double(10 * uint64_t(i) * i)), u"2024-03-03 18:40:12"});
    list.Rows().Append(batch);
}

QList<int> Widths(const CVELMOListCtrl& list)
{
    QList<int> widths;
    for (int c = 0; c < list.ColumnCount(); ++c)
        widths << list.columnWidth(c);
    return widths;
}

} // namespace

class ListCtrlTest : public QObject
{
    Q_OBJECT

  private slots:
    void headerClicksFollowTheDirectionRule()
    {
        CVELMOListCtrl list(CVELMOListCtrl::kModeBackupFolders);
        Fill(list, {"b", "c", "a"});
        list.OnHeaderClick(0);
        QCOMPARE(Column(list, 0), (QStringList{"a", "b", "c"}));
        list.OnHeaderClick(0);
        QCOMPARE(Column(list, 0), (QStringList{"c", "b", "a"}));
        list.OnHeaderClick(0);
        QVERIFY(list.SortAscending());
        list.OnHeaderClick(0);
        list.OnHeaderClick(1); // another column starts ascending, whatever came before
        QCOMPARE(list.SortColumn(), 1);
        QVERIFY(list.SortAscending());
        QCOMPARE(Column(list, 1), (QStringList{"a!", "b!", "c!"}));
    }

    // A click on a caption sorts every list that sorts, under the sort mark: the backup-set
    // files, the restore points and files, the history runs and their details. The selected
    // rows and the current one stay so.
    void aClickOnACaptionSortsUnderTheMark()
    {
        // Each with a column that sorts as text.
        const std::pair<int, int> lists[] = {{CVELMOListCtrl::kModeBackupFiles, 1},
                                             {CVELMOListCtrl::kModeRestoreUpper, 4},
                                             {CVELMOListCtrl::kModeRestoreLower, 1},
                                             {CVELMOListCtrl::kModeHistorySummary, 1},
                                             {CVELMOListCtrl::kModeHistoryDetail, 1}};
        for (const auto& [mode, column] : lists) {
            CVELMOListCtrl list(mode);
            list.setSelectionMode(QAbstractItemView::ExtendedSelection);
            list.resize(500, 200);
            Fill(list, {"b", "d", "c", "a"});
            list.show();
            QVERIFY(QTest::qWaitForWindowExposed(&list));
            list.SetCurrentRow(2); // c
            list.SelectRow(0);     // b
            QHeaderView* header = list.header();
            const QPoint caption(header->sectionViewportPosition(column) +
                                     header->sectionSize(column) / 2,
                                 header->height() / 2);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, caption);
            QCOMPARE(list.SortColumn(), column);
            QCOMPARE(Column(list, 0), (QStringList{"a", "b", "c", "d"}));
            QVERIFY(header->isSortIndicatorShown());
            QCOMPARE(header->sortIndicatorSection(), column);
            QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, caption);
            QCOMPARE(Column(list, 0), (QStringList{"d", "c", "b", "a"}));
            QCOMPARE(header->sortIndicatorSection(), column);
            QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
            QCOMPARE(list.Text(list.CurrentRow(), 0), QString("c"));
            QStringList selected;
            for (const int row : list.SelectedRows())
                selected << list.Text(row, 0);
            QCOMPARE(selected, (QStringList{"c", "b"}));

            // Emptied and filled again, the list shows no mark, and the next click sorts
            // ascending, whatever the last sort was.
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, caption);
            QVERIFY(list.SortAscending());
            list.Clear();
            QCOMPARE(header->sortIndicatorSection(), -1);
            Fill(list, {"b", "a"});
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, caption);
            QCOMPARE(Column(list, 0), (QStringList{"a", "b"}));
            QCOMPARE(header->sortIndicatorSection(), column);
            QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
        }
    }

    // A click on a time's caption sorts the times as written, in a zone whose clock skips an
    // hour in spring and repeats one in autumn: a time the clock skipped still sorts between
    // its neighbours, durations and sizes as what they say.
    void aClickSortsTimesAsWrittenWhereTheClockChanges()
    {
        qputenv("TZ", "Europe/Berlin");
        tzset();
        CVELMOListCtrl files(CVELMOListCtrl::kModeRestoreLower);
        files.SetCaptions({"1", "2", "3", "4", "5"});
        for (const char* modified : {"2024-10-27 02:30:00", "2024-03-31 03:30:00",
                                     "2024-03-31 02:30:00", "2024-03-31 01:30:00",
                                     "2024-3-31 2:45:00"})
            AddRow(files, {"a", "b", "1", modified, "1"});
        CVELMOListCtrl runs(CVELMOListCtrl::kModeHistorySummary);
        runs.SetCaptions({"1", "2", "3", "4", "5", "6"});
        for (const auto& [duration, size] : {std::pair{"100:00:00", "1.5 MB"},
                                             {"00:00:05", "N/A"},
                                             {"23:59:59", "900 KB"}})
            AddRow(runs, {"t", "Backup", duration, "1", size, "Completed"});
        for (CVELMOListCtrl* list : {&files, &runs}) {
            list->resize(500, 200);
            list->show();
            QVERIFY(QTest::qWaitForWindowExposed(list));
        }
        ClickCaption(files, 3);
        QCOMPARE(Column(files, 3),
                 (QStringList{"2024-03-31 01:30:00", "2024-03-31 02:30:00", "2024-3-31 2:45:00",
                              "2024-03-31 03:30:00", "2024-10-27 02:30:00"}));
        ClickCaption(runs, 2);
        QCOMPARE(Column(runs, 2), (QStringList{"00:00:05", "23:59:59", "100:00:00"}));
        ClickCaption(runs, 4);
        QCOMPARE(Column(runs, 4), (QStringList{"N/A", "900 KB", "1.5 MB"}));
        qunsetenv("TZ");
        tzset();
    }

    void historySummaryAfterItsOwnDescendingSortGoesAscending()
    {
        CVELMOListCtrl list(CVELMOListCtrl::kModeHistorySummary);
        Fill(list, {"2024-01-02 10:00:00", "2024-01-03 10:00:00", "2024-01-01 10:00:00"});
        list.SortByColumn(false, 0);
        QCOMPARE(Column(list, 0).first(), QString("2024-01-03 10:00:00"));
        list.OnHeaderClick(0);
        QVERIFY(list.SortAscending());
        QCOMPARE(Column(list, 0).first(), QString("2024-01-01 10:00:00"));
    }

    void restoreUpperListNeverSortsByItsFirstColumn()
    {
        CVELMOListCtrl list(CVELMOListCtrl::kModeRestoreUpper);
        Fill(list, {"b", "a"});
        list.OnHeaderClick(0);
        QCOMPARE(list.SortColumn(), -1);
        QCOMPARE(Column(list, 0), (QStringList{"b", "a"}));
        list.OnHeaderClick(4); // a text column
        QCOMPARE(Column(list, 0), (QStringList{"a", "b"}));
    }

    void columnsShareTheWidth()
    {
        CVELMOListCtrl list(CVELMOListCtrl::kModeRestoreLower);
        list.SetCaptions({"Name", "Path", "Size", "Result"});
        const int laidOut[] = {100, 200, 100, 100};
        for (int c = 0; c < 4; ++c)
            list.setColumnWidth(c, laidOut[c]);
        list.resize(620, 200);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.ShareWidth({0, 1, 3});
        const int width = list.viewport()->width();
        // Empty: the laid-out proportions, filling the list.
        QCOMPARE(TotalWidth(list), width);
        QVERIFY(std::abs(list.columnWidth(1) - 2 * list.columnWidth(0)) <= 2);

        // The name and the size show whole; the path and the result, each cut beyond its
        // readable share, share what is left alike.
        const QFontMetrics metrics(list.font());
        const QString name = "a-rather-long-name-of-a-file.txt";
        const QString size = "123,456,789 KB";
        // Alike texts, which need alike room for 20 characters.
        AddRow(list,
               {name, QString("/folder").repeated(40), size, QString("/folder").repeated(40)});
        QCOMPARE(TotalWidth(list), width);
        QVERIFY(list.columnWidth(2) >= metrics.horizontalAdvance(size));
        QVERIFY(list.columnWidth(0) >= metrics.horizontalAdvance(name));
        QVERIFY(std::abs(list.columnWidth(1) - list.columnWidth(3)) <= 1);

        // Emptied, the list forgets its values.
        list.Clear();
        QCOMPARE(TotalWidth(list), width);
        QVERIFY(std::abs(list.columnWidth(1) - 2 * list.columnWidth(0)) <= 2);

        // A short result and the name show whole and leave the path the rest.
        AddRow(list, {name, QString("/folder").repeated(40), size, "Success"});
        QCOMPARE(TotalWidth(list), width);
        QVERIFY(list.columnWidth(3) >= metrics.horizontalAdvance("Success"));
        QVERIFY(list.columnWidth(3) < metrics.horizontalAdvance("Success") + 40);
        QVERIFY(list.columnWidth(0) >= metrics.horizontalAdvance(name));
        QVERIFY(list.columnWidth(1) > 2 * list.columnWidth(3));

        // A row that goes takes its widths along, and a changed cell is measured again: the
        // columns are as a list that only ever held the rows left would lay them out.
        AddRow(list, {"a.txt", "/home", "1 KB", "Success"});
        list.Rows().RemoveRows(0, 1);
        list.Rows().SetText(0, 3, u"Failure");
        CVELMOListCtrl fresh(CVELMOListCtrl::kModeRestoreLower);
        fresh.SetCaptions({"Name", "Path", "Size", "Result"});
        for (int c = 0; c < 4; ++c)
            fresh.setColumnWidth(c, laidOut[c]);
        fresh.resize(620, 200);
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        fresh.ShareWidth({0, 1, 3});
        AddRow(fresh, {"a.txt", "/home", "1 KB", "Failure"});
        QCOMPARE(Widths(list), Widths(fresh));
    }

    // Every row counts in the widths, however many: the sizes grow row by row and the last
    // ones show whole. Rows that go take their widths along, the widest first too.
    void everyRowCountsHoweverMany()
    {
        for (const int rows : {3000, 100000}) {
            CVELMOListCtrl list(CVELMOListCtrl::kModeHistoryDetail);
            FileListLike(list);
            FillGrowing(list, rows);
            ExpectColumnsWhole(list, {2, 3});
            const QList<int> widths = Widths(list);
            QCOMPARE(std::accumulate(widths.begin(), widths.end(), 0), list.viewport()->width());
        }
        CVELMOListCtrl list(CVELMOListCtrl::kModeHistoryDetail);
        FileListLike(list);
        FillGrowing(list, 3000);
        // The last rows go one by one, as a list of many shrinks.
        while (list.RowCount() > 2000)
            list.Rows().RemoveRows(list.RowCount() - 1, 1);
        CVELMOListCtrl fresh(CVELMOListCtrl::kModeHistoryDetail);
        FileListLike(fresh);
        FillGrowing(fresh, 2000);
        // As the user sees them: once the scroll bars are laid out.
        QTRY_COMPARE(Widths(list), Widths(fresh));
    }

    // Each long column reads beside the other, whatever their values: a restore from one deep
    // folder beside names of every length, and long names beside a folder that would fit
    // whole. The sizes and times stay whole.
    void longColumnsReadBesideEachOther()
    {
        const QString deep =
            "/tmp/velmo-e2e-k2YzQp/home/Source files/many/" + QString("x").repeated(40) + "/";
        const struct {
            const char* name;
            QStringList names;
            QString folder;
        } cases[] = {
            {"one deep folder",
             {"A-rather-long-file-name-of-the-quarterly-revision-final-final-2.xlsx", "notes.txt",
              "report-2023.odt", "growing.log", "Summary of the year.pdf", "a"},
             deep},
            {"long names beside a folder",
             {QString("growing-log-of-the-run-").repeated(4) + ".log",
              QString("another-long-name-").repeated(5) + ".txt"},
             "/home/someone/Documents/Projects/2024/Reports/"},
        };
        for (const auto& c : cases) {
            CVELMOListCtrl list(CVELMOListCtrl::kModeHistoryDetail);
            list.setObjectName(c.name);
            FileListLike(list);
            uint64_t size = 1000;
            for (const QString& name : c.names)
                AddFileRow(list, name, c.folder, size *= 7);
            ExpectColumnsWhole(list, {2, 3});
            ExpectReadable(list, {0, 1});
        }
    }

    // A file list of names beside their check boxes and icons, and folders: where the room
    // holds 20 characters of each one's own texts, the name shows them beside its check box and
    // icon, as the folder does; so too for names full of digits, which are wider than the font's
    // average character, beside a folder of narrow letters.
    void eachLongColumnReadsTwentyOfItsCharacters()
    {
        const struct {
            const char* name;
            QString nameForm;
            QString folder;
        } cases[] = {
            {"music", "alpha-alpha-%1-of-the-remastered-album.mp3",
             "/home/someone/Music/Alben der Sammlung/alpha/disc-1"},
            {"digits", "gamma-image-202400000%1.txt", "/srv/tmp/lists/util/lib/tilt/till/still/it"},
        };
        for (const auto& c : cases) {
            CVELMOListCtrl list(CVELMOListCtrl::kModeBackupFiles);
            list.setObjectName(c.name);
            list.SetCaptions({"File Name", "In Folder", "Size", "Type", "Date Modified"});
            list.Rows().SetTipColumns({0, 1});
            list.ShareWidth({0, 1}, {{4, kWidestTimeText}});
            list.setTextElideMode(Qt::ElideMiddle);
            RowLook look;
            look.check = Qt::Checked;
            look.icon = list.Rows().IconIndex(list.style()->standardIcon(QStyle::SP_FileIcon));
            for (int i = 0; i < 20; ++i)
                AddRow(list,
                       {c.nameForm.arg(1342 + i), c.folder, "3 KB", "Plain text document",
                        "2024-03-01 09:15:00"},
                       look);
            list.resize(400, 240);
            list.show();
            QVERIFY(QTest::qWaitForWindowExposed(&list));
            // Narrow, the short columns show their values whole and no more.
            const int shortColumns =
                list.columnWidth(2) + list.columnWidth(3) + list.columnWidth(4);
            const int frame = list.width() - list.viewport()->width();
            const int nameBeside = list.columnWidth(0) - FitOf(list, 0, 0).room;
            const int folderBeside = list.columnWidth(1) - FitOf(list, 0, 1).room;
            // Room for the first and last ten characters of each, as a cut shows them.
            const QFontMetrics metrics(list.font());
            const auto twenty = [&](const QString& text) {
                return metrics.horizontalAdvance(text.left(10) + text.right(10) + QChar(0x2026));
            };
            list.resize(frame + shortColumns + nameBeside + folderBeside + twenty(list.Text(0, 0)) +
                            twenty(c.folder) + 4,
                        240);
            QTRY_COMPARE(list.columnWidth(0) + list.columnWidth(1) + shortColumns,
                         list.viewport()->width());
            for (const int column : {0, 1}) {
                const QString drawn = DrawnText(list, 0, column);
                QVERIFY2(
                    drawn.size() > 20,
                    qPrintable(QString("%1, %2: \"%3\"").arg(c.name, list.Caption(column), drawn)));
            }
            ExpectColumnsWhole(list, {2, 3, 4});
            ExpectReadable(list, {0, 1});
        }
    }

    // The columns keep their widths as the sort mark moves from caption to caption: a click
    // aimed at a caption never meets a divider that moved.
    void columnsKeepTheirWidthsAsTheMarkMoves()
    {
        CVELMOListCtrl list(CVELMOListCtrl::kModeRestoreLower);
        list.SetCaptions({"File Name", "Path", "Size", "Modified", "Version"});
        const int laidOut[] = {130, 160, 110, 120, 61};
        for (int c = 0; c < 5; ++c)
            list.setColumnWidth(c, laidOut[c]);
        for (const int column : {2, 4})
            list.Rows().SetAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        list.ShareWidth({0, 1}, {{3, kWidestTimeText}});
        list.setTextElideMode(Qt::ElideMiddle);
        list.resize(620, 200);
        for (int i = 0; i < 40; ++i)
            AddRow(list, {QString("report-%1.odt").arg(i), kDeepFolder, "1 KB",
                          "2024-03-03 18:40:12", "1"});
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QTRY_VERIFY(list.verticalScrollBar()->isVisible());
        const QList<int> before = Widths(list);
        for (const int column : {0, 2, 3, 1, 4, 4, 0}) {
            ClickCaption(list, column);
            QCOMPARE(list.SortColumn(), column);
            QCOMPARE(Widths(list), before);
        }
    }

    // A divider the user drags keeps its column's width while rows come and the list is
    // resized, until the list is filled anew; a double-click on a divider fits the column to
    // its texts, the rows out of sight too.
    void aDividerDraggedOrDoubleClickedKeepsItsWidth()
    {
        CVELMOListCtrl list(CVELMOListCtrl::kModeHistoryDetail);
        FileListLike(list);
        FillGrowing(list, 200);
        QTRY_VERIFY(list.verticalScrollBar()->isVisible()); // laid out as the user sees it
        const QList<int> shared = Widths(list);
        DragDivider(list, 1, 60);
        QCOMPARE(list.columnWidth(1), shared[1] + 60);
        AddFileRow(list, "a-name-longer-than-the-ones-before.txt",
                   "/home/someone/Documents/and/a/deeper/folder/too", 5);
        list.resize(700, 240);
        QCOMPARE(list.columnWidth(1), shared[1] + 60);
        // The other columns still show their values whole.
        ExpectColumnsWhole(list, {2, 3});

        AddFileRow(list, QString("the-longest-name-of-all-").repeated(3) + ".txt", "/home/someone",
                   5);
        QTest::mouseDClick(list.header()->viewport(), Qt::LeftButton, {}, Divider(list, 0));
        const CellFit longest = FitOf(list, list.RowCount() - 1, 0);
        QVERIFY(list.columnWidth(0) >= longest.wholeColumn);
        QVERIFY(list.columnWidth(0) <= longest.wholeColumn + 3);
        const int fitted = list.columnWidth(0);
        FillGrowing(list, 10);
        list.resize(620, 240);
        QCOMPARE(list.columnWidth(0), fitted);
        QCOMPARE(list.columnWidth(1), shared[1] + 60);

        // Filled anew, the columns share the width again.
        list.Clear();
        FillGrowing(list, 200);
        QTRY_COMPARE(Widths(list), shared);
    }

    // A sort mark never covers its caption, whatever the order: the first click on a narrow
    // column's caption, a click on it after another's, the owner's own sort; in each style.
    void theSortMarkNeverCoversItsCaption()
    {
        const QString look = QApplication::style()->name();
        for (const QString& style : {QString("Fusion"), QString("Windows")}) {
            QApplication::setStyle(style);
            for (const int order : {0, 1, 2}) {
                CVELMOListCtrl list(CVELMOListCtrl::kModeRestoreLower);
                list.SetCaptions({"File Name", "Path", "Size", "Modified", "Version"});
                const int laidOut[] = {130, 160, 110, 120, 61};
                for (int c = 0; c < 5; ++c)
                    list.setColumnWidth(c, laidOut[c]);
                list.ShareWidth({0, 1}, {{3, kWidestTimeText}});
                list.resize(620, 200);
                for (const char* name : {"b.txt", "a.txt", "c.txt"})
                    AddRow(list, {name, kDeepFolder, "1 KB", "2024-03-03 18:40:12", "1"});
                list.show();
                QVERIFY(QTest::qWaitForWindowExposed(&list));
                if (order == 1)
                    ClickCaption(list, 2);
                if (order == 2)
                    list.SortByColumn(true, 4);
                else
                    ClickCaption(list, 4);
                QCOMPARE(list.header()->sortIndicatorSection(), 4);
                const QString where = QString("%1, order %2").arg(style).arg(order);
                for (int c = 0; c < 5; ++c)
                    QVERIFY2(CaptionDrawnWhole(list, c), qPrintable(where));
                ClickCaption(list, 4);
                QCOMPARE(list.header()->sortIndicatorOrder(), Qt::DescendingOrder);
                QVERIFY2(CaptionDrawnWhole(list, 4), qPrintable(where));
            }
        }
        QApplication::setStyle(look);
    }

    void columnKinds_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("kind");
        QTest::newRow("folders") << 0 << 2 << 2;
        QTest::newRow("files size") << 1 << 2 << 1;
        QTest::newRow("files date") << 1 << 4 << 3;
        QTest::newRow("points date") << 2 << 1 << 3;
        QTest::newRow("points size text") << 2 << 3 << 4;
        QTest::newRow("restore files number 4") << 3 << 4 << 1;
        QTest::newRow("restore files date") << 3 << 3 << 3;
        QTest::newRow("history duration") << 4 << 2 << 3;
        QTest::newRow("history files") << 4 << 3 << 1;
        QTest::newRow("history size") << 4 << 4 << 4;
        QTest::newRow("history time as text") << 4 << 0 << 2;
        QTest::newRow("details size") << 5 << 2 << 1;
        QTest::newRow("details time") << 5 << 3 << 3;
        QTest::newRow("unknown mode") << 9 << 2 << 2;
    }

    void columnKinds()
    {
        QFETCH(int, mode);
        QFETCH(int, column);
        QFETCH(int, kind);
        QCOMPARE(CVELMOListCtrl::SortKind(mode, column), kind);
    }

    void blockedRowKeepsItsFlagAndIdThroughASortAndIgnoresClicks()
    {
        CVELMOListCtrl list(CVELMOListCtrl::kModeRestoreUpper);
        list.SetRowBlocking(true);
        Fill(list, {"c", "a", "b"});
        list.Rows().SetUsable(0, false); // c, id 0
        list.SortByColumn(true, 4);
        QCOMPARE(Column(list, 0), (QStringList{"a", "b", "c"}));
        QVERIFY(!list.IsRowUsable(2));
        QVERIFY(list.IsRowUsable(0));
        QCOMPARE(list.Rows().Id(0), 1u);
        QCOMPARE(list.Rows().Id(2), 0u);

        list.resize(300, 200);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const QPoint onBlocked = list.CellRect(2).center();
        QVERIFY(list.IsBlockedAt(onBlocked));
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, onBlocked);
        QVERIFY(!list.IsRowSelected(2));
        QCOMPARE(list.viewport()->cursor().shape(), Qt::ForbiddenCursor);

        const QPoint onUsable = list.CellRect(0).center();
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, onUsable);
        QVERIFY(list.IsRowSelected(0));
        QCOMPARE(list.viewport()->cursor().shape(), Qt::ArrowCursor);

        // Below the last row nothing is blocked.
        QVERIFY(!list.IsBlockedAt(QPoint(5, list.viewport()->height() - 2)));
        list.SetRowBlocking(false);
        QVERIFY(!list.IsBlockedAt(onBlocked));
    }
};

QTEST_MAIN(ListCtrlTest)
#include "list_ctrl_test.moc"
