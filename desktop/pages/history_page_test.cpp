// The history page on a fake service: the cell texts, runs that share a local time in the
// repeated hour of a clock change, a fill stopped by a new choice, a refresh during a backup,
// and clearing with its question.
#include <QtCore/QDir>
#include <QtTest/QtTest>
#include <QtWidgets/QPushButton>

#include "desktop/pages/history_page.h"
#include "desktop/pages/history_texts.h"
#include "desktop/pages/list_cell_probe.h"
#include "desktop/pages/page_harness.h"
#include "desktop/pages/page_texts.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

// Count and size are fixed at 7 files and 2048 bytes, so a test can expect "7" in the files cell
// whenever the totals are shown. The key is a UTC text, and it is also what the page hands to the
// service to ask for the run's files.
CSummaryFileData Run(const char16_t* key, uint32_t kind, uint32_t state, uint32_t elapsedMs = 0)
{
    CSummaryFileData run;
    run.m_strTimeKey = key;
    run.m_dwKind = kind;
    run.m_dwStatus = state;
    run.m_dwElapsed = elapsedMs;
    run.m_dwFileCount = 7;
    run.m_ullSize = 2048;
    return run;
}

// Files made here differ only in kind and result code, so in the detail texts only the result cell
// varies. A test that needs different moments sets m_strTime afterwards.
CHistoryFileData File(uint32_t kind, uint32_t status)
{
    CHistoryFileData file;
    file.m_dwKind = kind;
    file.m_dwResultCode = status;
    file.m_strTime = u"2024-01-01 10:00:00";
    file.m_strFileName = u"a.txt";
    file.m_strFolder = u"/home/ann";
    file.m_ullFileSize = 2048;
    return file;
}

// Both sides of a QCOMPARE must have one type, and QString is one whose text QtTest prints when
// they differ.
QString S(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

// Berlin's zone while it lives, whose clock went back an hour at 01:00 UTC on 2024-10-27.
class InBerlin
{
  public:
    // The C library keeps the zone it has read, so tzset must follow the change of TZ. The zone
    // holds for the whole process, not for this object alone.
    InBerlin()
    {
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }
    // A failing QCOMPARE returns from the test early. Done in the destructor, the reset still runs
    // then, and later tests do not go on in Berlin's zone.
    ~InBerlin()
    {
        qunsetenv("TZ");
        tzset();
    }
};

// The page shown over the harness's history: its first fill done, its own choice of the newest
// run asked for.
void ShowAndChoose(WindowsHarness& h, CVELMOHisPageDlg& page)
{
    // The caller must have called OnShown already: show() only makes the widget visible, which
    // real mouse clicks need. The steps are two because the choice of the newest run needs the
    // runs that the first fill brings: 500 ms for the fill, then 500 ms for the choice.
    page.show();
    h.Advance(CVELMOHisPageDlg::kFirstFillMs);
    h.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
}

} // namespace

// Each private slot is one test on a fake service. The page's timers move when a test advances the
// harness, while the loader thread runs in real time. So a test first advances past a delay and
// then waits with a QTRY macro for the rows or for the end of loading. Service call counts are
// taken as a baseline and compared later, which shows calls that should not have been made.
class HistoryPageTest : public QObject
{
    Q_OBJECT

  private slots:
    // QtTest calls this before each test function and each data row, so the variable is set before
    // a page or a text is made. The path is joined from two literals, so the macro has to be a
    // string literal.
    void init() { qputenv("VELMO_PROGRAM_DIR", VELMO_PAGES_BINARY_DIR "/../shell"); }

    // The five rows go through the states 0 to 4. Only 3 and 4 show the file count; the others
    // read N/A although the record holds a count of 7.
    void summaryTexts_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("elapsedMs");
        QTest::addColumn<QString>("duration");
        QTest::addColumn<QString>("files");
        QTest::addColumn<QString>("result");
        // 3725000 ms are 3725 s: 3725 / 3600 = 1 hour, 3725 / 60 % 60 = 2 minutes, 3725 % 60 = 5
        // seconds.
        QTest::newRow("shutdown") << 0 << 3725000 << "01:02:05"
                                  << "N/A"
                                  << "Shutdown";
        QTest::newRow("paused") << 1 << 0 << "00:00:00"
                                << "N/A"
                                << "User Paused";
        QTest::newRow("cancelled") << 2 << 0 << "00:00:00"
                                   << "N/A"
                                   << "User Cancelled";
        // 360000 s are exactly 100 hours: the hours neither wrap at a day nor are cut to two
        // digits.
        QTest::newRow("completed, 100 hours") << 3 << 360000000 << "100:00:00"
                                              << "7"
                                              << "Completed";
        // 999 ms are less than a whole second and are cut, not rounded up.
        QTest::newRow("with failures") << 4 << 999 << "00:00:00"
                                       << "7"
                                       << "Incompleted";
    }

    void summaryTexts()
    {
        QFETCH(int, state);
        QFETCH(int, elapsedMs);
        QFETCH(QString, duration);
        QFETCH(QString, files);
        QFETCH(QString, result);
        // Cell 0 is left out here since it depends on the machine's zone; the tests of local times
        // cover it.
        const auto cells = SummaryRowTexts(Run(u"2024-01-01 10:00:00", 1, state, elapsedMs));
        QCOMPARE(S(cells[1]), QString("Scheduled Backup"));
        QCOMPARE(S(cells[2]), duration);
        QCOMPARE(S(cells[3]), files);
        // The size cell must be N/A exactly when the files cell is. How a real size is written is
        // not checked.
        QCOMPARE(S(cells[4]) == "N/A", files == "N/A");
        QCOMPARE(S(cells[5]), result);
    }

    void detailTexts()
    {
        // The same code can read differently by kind: 10 has one wording for a restore and another
        // for both backup kinds. The cases here pair such codes with each side.
        QCOMPARE(S(DetailRowTexts(File(2, 10))[4]),
                 QString("Restore:Failed restore because path is too long"));
        QCOMPARE(S(DetailRowTexts(File(0, 3))[4]),
                 QString("Backup:Failure - not enough local disk space"));
        QCOMPARE(S(DetailRowTexts(File(1, 10))[4]),
                 QString("Scheduled Backup:Failure - file path too long"));
        QCOMPARE(S(DetailRowTexts(File(2, 3))[4]), QString("Restore:")); // no text for that pair
        // Code 11 has a text for a restore only, the reverse of codes 3 and 12.
        QCOMPARE(S(DetailRowTexts(File(2, 11))[4]), QString("Restore:Failure"));
        // A file in use, or one that kept changing while it was read.
        QCOMPARE(S(DetailRowTexts(File(0, 8))[4]), QString("Backup:Failure"));
        // A file whose package would reach 4 GiB, refused before it was packed.
        QCOMPARE(S(DetailRowTexts(File(1, 12))[4]),
                 QString("Scheduled Backup:Failure - file too large: its compressed copy would "
                         "be 4 GB or larger"));
        QCOMPARE(S(DetailRowTexts(File(2, 12))[4]), QString("Restore:"));
    }

    void summaryTimesAreLocal()
    {
        for (const ZoneCase& c : kZoneCases)
            QCOMPARE(S(LocalTimeText(QString::fromLatin1(c.utc).toStdU16String())),
                     LocalTextIn(c));
    }

    // Two runs an hour apart show the same local time, so the shown text cannot tell them apart.
    // Each row must lead to its run by the stored UTC key.
    void runsInTheRepeatedHourOpenTheirOwnDetails()
    {
        const InBerlin zone;
        // 00:30 UTC is before the change at 01:00 UTC, so two hours are added; 01:30 UTC is after
        // it, so one hour is. Both give 02:30.
        QCOMPARE(S(LocalTimeText(u"2024-10-27 00:30:00")), QString("2024-10-27 02:30:00"));
        QCOMPARE(S(LocalTimeText(u"2024-10-27 01:30:00")), QString("2024-10-27 02:30:00"));
        QCOMPARE(S(LocalTimeText(u"2024-07-01 12:00:00")), QString("2024-07-01 14:00:00"));
        WindowsHarness h;
        // The older run comes first from the service, so the page has to put the newer one on top
        // itself; summary row 1 is then the backup at 00:30 UTC.
        h.service->summaries = {Run(u"2024-10-27 00:30:00", 0, 3),
                                Run(u"2024-10-27 01:30:00", 2, 3)};
        h.service->summaryCount = 2;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMOHisPageDlg page(app);
            page.OnShown();
            h.Advance(CVELMOHisPageDlg::kFirstFillMs);
            QCOMPARE(page.Summary().RowCount(), 2);
            // The later run (restore at 01:30 UTC) is on top and chosen.
            QCOMPARE(S(page.CurrentRunKey()), QString("2024-10-27 01:30:00"));
            h.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
            // The number after the key tells the service the sort of run: 0 for this restore, 1
            // for the backup asked for below.
            QVERIFY(h.service->Calls().back().find("2024-10-27 01:30:00, 0") != std::string::npos);
            page.OnSummaryClick(1);
            // The key changes with the click itself; the service is asked only when the click
            // delay has passed.
            QCOMPARE(S(page.CurrentRunKey()), QString("2024-10-27 00:30:00"));
            h.Advance(CVELMOHisPageDlg::kClickChoiceMs);
            QVERIFY(h.service->Calls().back().find("2024-10-27 00:30:00, 1") != std::string::npos);
            const size_t calls = h.service->Calls().size();
            page.OnSummaryClick(1); // the run already shown
            // One second is longer than the click delay of 100 ms and the poll of 500 ms, so a
            // timer armed by the second click would have fired by now.
            h.Advance(1000);
            QCOMPARE(h.service->Calls().size(), calls);
        });
    }

    // Where the clock went back an hour, the local times repeat: runs and files sort by the
    // moments they happened, the newest run on top, however their local times read.
    void theRepeatedHourSortsByTheMoments()
    {
        const InBerlin zone;
        // 00:45 UTC reads 02:45 (summer time), 01:15 UTC reads 02:15 (winter time).
        QCOMPARE(S(LocalTimeText(u"2024-10-27 00:45:00")), QString("2024-10-27 02:45:00"));
        // The later moment has the smaller text, 02:15 against 02:45, so a sort by the shown text
        // would turn the two runs around.
        QCOMPARE(S(LocalTimeText(u"2024-10-27 01:15:00")), QString("2024-10-27 02:15:00"));
        WindowsHarness h;
        h.service->summaries = {Run(u"2024-10-27 00:45:00", 0, 3),
                                Run(u"2024-10-27 01:15:00", 0, 3)};
        h.service->summaryCount = 2;
        // The order given here is also the order of the local texts (02:15, 02:45, 02:59:59).
        // Neither an unsorted list nor one sorted by text can therefore pass for one sorted by
        // moment.
        for (const char16_t* time : {u"2024-10-27 01:15:00", u"2024-10-27 00:45:00",
                                     u"2024-10-27 01:59:59"}) {
            CHistoryFileData file = File(0, 0);
            file.m_strTime = time;
            h.service->details.push_back(file);
        }
        h.service->detailCount = 3;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            // -1 stands for no operation running; the refresh test below sets 0 for a running
            // backup.
            app.m_nOperationState = -1;
            CVELMOHisPageDlg page(app);
            page.OnShown();
            page.show();
            h.Advance(CVELMOHisPageDlg::kFirstFillMs);
            QCOMPARE(page.Summary().Text(0, 0), QString("2024-10-27 02:15:00"));
            QCOMPARE(S(page.CurrentRunKey()), QString("2024-10-27 01:15:00"));
            h.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
            // Advancing the timers does not wait for the loader thread. This turns the event loop
            // until the fill is done, for 10 seconds at most.
            QTRY_VERIFY_WITH_TIMEOUT(!page.Loading(), 10000);
            CVELMOListCtrl& files = page.Detail();
            QCOMPARE(files.RowCount(), 3);
            // Column 3 holds the time; the first click on its caption sorts the oldest file to the
            // top.
            ClickCaption(files, 3);
            QStringList times;
            for (int i = 0; i < files.RowCount(); ++i)
                times << files.Text(i, 3);
            // By moment the files are 00:45, 01:15 and 01:59:59 UTC, so the local texts go back
            // from 02:45 to 02:15 between the first two rows.
            QCOMPARE(times, (QStringList{"2024-10-27 02:45:00", "2024-10-27 02:15:00",
                                         "2024-10-27 02:59:59"}));
            // A click on the runs' time: the oldest on top.
            ClickCaption(page.Summary(), 0);
            QCOMPARE(page.Summary().Text(0, 0), QString("2024-10-27 02:45:00"));
        });
    }

    // The page asks for the runs when it is first shown; leaving it gives the files back, and
    // coming back lists the chosen run's files again.
    void theRunsComeWhenFirstShownAndTheFilesGoWhenLeft()
    {
        WindowsHarness h;
        // 40 files make two full chunks of 20.
        OneRunInHistory(h, 0, std::vector<CHistoryFileData>(40, File(0, 0)));
        OnPage(h, 0, [&](CVELMOGUIApp& app, VelmoPages& pages, CVELMOGUIDlg& window) {
            app.m_nOperationState = -1;
            // Two seconds exceed the first fill and the automatic choice together. Settling the
            // calls then makes sure one still on its way would be counted.
            h.Advance(2000);
            SettleServiceCalls(app);
            QCOMPARE(h.service->CallCount("ReadSummaryHisData"), 0);
            CVELMOHisPageDlg& page = *pages.HistoryPage();
            ClickToPage(window, 4);
            h.Advance(CVELMOHisPageDlg::kFirstFillMs);
            h.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
            QTRY_COMPARE_WITH_TIMEOUT(page.Detail().RowCount(), 40, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!page.Loading(), 10000);
            const int asked = h.service->CallCount("QueryHistoryDetail");

            ClickToPage(window, 0);
            // Checked with no time advanced: the rows go in the leave itself.
            QCOMPARE(page.Detail().RowCount(), 0);
            // Long enough for four detail polls, so a timer left armed by the leave would show as
            // another query.
            h.Advance(2000);
            QCOMPARE(h.service->CallCount("QueryHistoryDetail"), asked);

            ClickToPage(window, 4);
            // Coming back waits only the short click delay, since the runs are listed already and
            // one of them is chosen.
            h.Advance(CVELMOHisPageDlg::kClickChoiceMs);
            QTRY_COMPARE_WITH_TIMEOUT(page.Detail().RowCount(), 40, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!page.Loading(), 10000);
            QCOMPARE(page.Summary().RowCount(), 1);
            // One return costs one query: the files were given back, so they have to be read
            // again, but not twice.
            QCOMPARE(h.service->CallCount("QueryHistoryDetail"), asked + 1);
        });
    }

    // Calls the fill directly, without a page or a thread, so the moment the flag is cleared is
    // exact.
    void aNewChoiceStopsARunningFillWithinTwentyRows()
    {
        const std::vector<CHistoryFileData> files(1000, File(0, 0));
        std::atomic<int> loading{1};
        size_t chunks = 0;
        const size_t built = FillDetailRows(files, loading, [&](std::vector<DetailRow> rows) {
            // A failing QVERIFY returns from the lambda alone; the fill goes on, but the test
            // still counts as failed.
            QVERIFY(rows.size() <= 20);
            ++chunks;
            loading = 0; // a click during the first chunk
        });
        // The flag is cleared while the first 20 rows are handed over, and the check before the
        // next row ends the fill. A caller may thus still get the chunk under way, but none after
        // it.
        QCOMPARE(built, size_t(20));
        QCOMPARE(chunks, size_t(1));
        loading = 1;
        QCOMPARE(FillDetailRows(files, loading, [](std::vector<DetailRow>) {}), size_t(1000));
    }

    // A click on another run while a long list of files fills: the window takes it at once,
    // and the list then shows the new run's files alone.
    void aClickDuringALongFillShowsTheNewRunAlone()
    {
        WindowsHarness h;
        h.service->summaries = {Run(u"2024-01-01 10:00:00", 2, 3),
                                Run(u"2024-01-02 10:00:00", 0, 3)};
        h.service->summaryCount = 2;
        // 100000 files are 5000 chunks, meant to be still filling when the click comes.
        h.service->details = std::vector<CHistoryFileData>(100000, File(0, 0));
        h.service->detailCount = 100000;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            app.m_nOperationState = -1;
            CVELMOHisPageDlg page(app);
            page.OnShown();
            ShowAndChoose(h, page);
            CVELMOListCtrl& files = page.Detail();
            // Goes on at the first rows seen, not at the end of loading, as the click has to fall
            // into the running fill.
            QTRY_VERIFY_WITH_TIMEOUT(files.RowCount() > 0, 20000);
            // The newest run's files were handed over: the fake may answer anew.
            h.service->details = {File(2, 0)};
            h.service->detailCount = 1;
            TickWatch ticks;
            CVELMOListCtrl& runs = page.Summary();
            // A real click through the list's viewport, so the list's own handling of the mouse is
            // tested too. Row 1 is the older run, a restore.
            QTest::mouseClick(runs.viewport(), Qt::LeftButton, {}, runs.CellRect(1).center());
            // The old rows must be gone when the click returns, before the new run is even asked
            // for.
            QCOMPARE(files.RowCount(), 0);
            h.Advance(CVELMOHisPageDlg::kClickChoiceMs);
            QTRY_VERIFY_WITH_TIMEOUT(!page.Loading(), 20000);
            QTest::qWait(200); // anything of the old run still on its way
            QCOMPARE(files.RowCount(), 1);
            // The old run's rows would read "Backup:Success", so this text shows whose row is
            // left.
            QCOMPARE(files.Text(0, 4), QString("Restore:Success"));
            // The longest pause between two turns of the event loop has to stay under the bound:
            // clearing a long list or taking rows must not hold the window.
            QVERIFY2(ticks.LongestGapMs() < kHeldLoopBoundMs,
                     qPrintable(QString::number(ticks.LongestGapMs())));
        });
    }

    void detailsArriveFromTheLoaderThread()
    {
        WindowsHarness h;
        h.service->summaries = {Run(u"2024-01-01 10:00:00", 0, 3)};
        h.service->summaryCount = 1;
        // 45 files are two chunks of 20 and a rest of 5, so a last chunk that is not full has to
        // arrive as well.
        h.service->details = std::vector<CHistoryFileData>(45, File(0, 0));
        h.service->detailCount = 45;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            app.m_nOperationState = -1;
            CVELMOHisPageDlg page(app);
            page.OnShown();
            h.Advance(CVELMOHisPageDlg::kFirstFillMs);
            h.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
            QTRY_COMPARE_WITH_TIMEOUT(page.Detail().RowCount(), 45, 10000);
            // The end of a load has to leave the detail list and the clear button usable again.
            QTRY_VERIFY_WITH_TIMEOUT(page.Detail().isEnabled(), 10000);
            QVERIFY(page.ClearButton().isEnabled());
        });
    }

    // A click on a run: its details load under a turning picture, and a file that was in use
    // (it kept changing while it was read) reads as a failure.
    void aClickedRunLoadsUnderATurningPicture()
    {
        WindowsHarness h;
        h.service->summaries = {Run(u"2024-01-01 10:00:00", 0, 4),
                                Run(u"2024-01-02 10:00:00", 0, 3)};
        h.service->summaryCount = 2;
        h.service->details = {File(0, 8)};
        h.service->detailCount = 1;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            app.m_nOperationState = -1;
            CVELMOHisPageDlg page(app);
            page.OnShown();
            ShowAndChoose(h, page);
            // The automatic choice must be done loading first, or the check after the click could
            // see its loading and not the click's.
            QTRY_VERIFY_WITH_TIMEOUT(!page.Loading(), 10000);
            CVELMOListCtrl& runs = page.Summary();
            const QRect older = runs.CellRect(1);
            QTest::mouseClick(runs.viewport(), Qt::LeftButton, {}, older.center());
            // Loading starts with the click, before the 100 ms delay has passed and the service is
            // asked.
            QVERIFY(page.Loading());
            auto* picture = page.findChild<CBusyPicture*>();
            QVERIFY(picture != nullptr && picture->isVisible());
            const int frame = picture->Frame();
            // The picture turns in real time, with no timer advanced here. The load cannot end
            // meanwhile, as the click delay is passed only further down.
            QTRY_VERIFY_WITH_TIMEOUT(picture->Frame() != frame, 10000);
            // Saving does not make the folder; without it save would answer false and fail the
            // test.
            QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
            QVERIFY(page.grab().save(VELMO_PAGES_BINARY_DIR "/screenshots/history_loading.png"));
            h.Advance(CVELMOHisPageDlg::kClickChoiceMs);
            QTRY_VERIFY_WITH_TIMEOUT(!page.Loading(), 10000);
            QVERIFY(picture->isHidden());
            QCOMPARE(page.Detail().RowCount(), 1);
            QCOMPARE(page.Detail().Text(0, 4), QString("Backup:Failure"));
        });
    }

    void refreshDuringABackupChangesNothingAndClearAsksFirst()
    {
        WindowsHarness h;
        h.service->summaries = {Run(u"2024-01-01 10:00:00", 0, 3)};
        h.service->summaryCount = 1;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMOHisPageDlg page(app);
            page.OnShown();
            h.Advance(CVELMOHisPageDlg::kFirstFillMs);
            // The first fill has read the runs already, so the checks below count from here.
            const int reads = h.service->CallCount("ReadSummaryHisData");
            // A running backup: the refresh is to ask the service nothing. The calls are settled
            // before counting, as a read would be made off the main thread.
            app.m_nOperationState = 0;
            page.RefreshHistory();
            SettleServiceCalls(app);
            QCOMPARE(h.service->CallCount("ReadSummaryHisData"), reads);
            app.m_nOperationState = -1;
            page.RefreshHistory();
            SettleServiceCalls(app);
            QCOMPARE(h.service->CallCount("ReadSummaryHisData"), reads + 1);

            // This one answer serves the first question alone. The second call gets no Cancel and
            // goes on to clear the list.
            h.prompter.boxAnswers = {kIdCancel};
            page.OnClearHistory();
            QCOMPARE(page.Summary().RowCount(), 1);
            QCOMPARE(h.service->CallCount("ClearHistory"), 0);
            page.OnClearHistory();
            QCOMPARE(h.prompter.Messages().back().text, UiText(pagetext::IDS_CHEAR_HIS));
            QCOMPARE(page.Summary().RowCount(), 0);
            QCOMPARE(h.service->CallCount("ClearHistory"), 1);
            // With the history empty there is nothing left to clear.
            QVERIFY(!page.ClearButton().isEnabled());
        });
    }

    // The service stopped while the details are polled: the window goes on answering, the
    // poll asks no more while its call waits, and the details show once the service goes on.
    void aStoppedServiceDoesNotHoldTheDetailPoll()
    {
        WindowsHarness h;
        h.service->summaries = {Run(u"2024-01-01 10:00:00", 0, 3)};
        h.service->summaryCount = 1;
        h.service->details = std::vector<CHistoryFileData>(5, File(0, 0));
        h.service->detailCount = 5;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            app.m_nOperationState = -1;
            CVELMOHisPageDlg page(app);
            page.OnShown();
            h.Advance(CVELMOHisPageDlg::kFirstFillMs);
            // Taken after the first fill, which itself asks for the details of no run, so the
            // count need not start at zero.
            const int asked = h.service->CallCount("QueryHistoryDetail");
            h.service->Stop(8000);
            TickWatch ticks;
            h.scheduler.Advance(CVELMOHisPageDlg::kAutoChoiceMs);
            // The query leaves from another thread, so its arrival is waited for and not read at
            // once.
            QTRY_COMPARE_WITH_TIMEOUT(h.service->CallCount("QueryHistoryDetail"), asked + 1, 5000);
            // Four poll times, 2000 ms, pass while the first query still waits. The gate lets one
            // call of a kind run at a time, so no second one may go out.
            h.scheduler.Advance(4 * CVELMOHisPageDlg::kDetailPollMs);
            // Real time for a wrongly sent query to reach the service, and for the watch to notice
            // a held window.
            QTest::qWait(300);
            QVERIFY2(ticks.LongestGapMs() < kHeldLoopBoundMs,
                     qPrintable(QString::number(ticks.LongestGapMs())));
            QCOMPARE(h.service->CallCount("QueryHistoryDetail"), asked + 1);

            h.service->Resume();
            QTRY_COMPARE_WITH_TIMEOUT(page.Detail().RowCount(), 5, 10000);
            // The query that waited brings the details itself once the service goes on; it is not
            // sent again.
            QCOMPARE(h.service->CallCount("QueryHistoryDetail"), asked + 1);
        });
    }
};

// A class with Q_OBJECT in a .cpp needs its moc output included after it, or the link lacks its
// meta-object.
QTEST_MAIN(HistoryPageTest)
#include "history_page_test.moc"
