// The whole way from a click on a run in the history to its files drawn: the real VelmoService
// on a private bus reads the run's files from its history, the desktop program's own code asks
// for them over the bus as the window does (its real timers, client and loader thread), decodes
// them and fills the list. The history holds an older run of many files and a newer one of one
// file; each round clicks the large run and waits until every row is in the list, the list is
// usable again and drawn, then goes back to the small run. Also reported: the longest time the
// window's event loop was held meanwhile (held_ms), which a user feels as a window that does
// not answer. Offscreen, in the program's own look.
//
//   velmo_bench_history_open [--rows=100001] [--benchmark_repetitions=3]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QtCore/QElapsedTimer>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include "bench/history_run.h"
#include "bench/offscreen_desktop.h"
#include "catalogue/history_manager.h"
#include "desktop/pages/history_page.h"
#include "desktop/pages/page_harness.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/fake_seams.h"
#include "desktop/shell/fake_tray_icon.h"
#include "desktop/shell/look.h"
#include "desktop/shell/qt_seams.h"
#include "tests/e2e/private_bus.h"
#include "tests/e2e/service_test_support.h"

using namespace velmo::desktop;

namespace
{

int g_rows = 100001;
CVELMOHisPageDlg* g_page = nullptr;

constexpr char16_t kLargeRun[] = u"2024-03-03 18:40:12";
constexpr char16_t kSmallRun[] = u"2024-03-04 09:00:00";

int RunRow(const std::u16string& key)
{
    for (int i = 0; i < g_page->Summary().RowCount(); ++i)
        if (g_page->RunKeyOf(i) == key)
            return i;
    return -1;
}

// A click on the run's row as the user gives it; then the events until its files are in.
bool OpenRun(const std::u16string& key, int rows, qint64* heldMs)
{
    CVELMOListCtrl& runs = g_page->Summary();
    const int row = RunRow(key);
    if (row < 0)
        return false;
    runs.scrollTo(runs.Cell(row));
    QTest::mouseClick(runs.viewport(), Qt::LeftButton, {}, runs.CellRect(row).center());
    TickWatch ticks;
    CVELMOListCtrl& detail = g_page->Detail();
    QElapsedTimer bound;
    bound.start();
    while (detail.RowCount() < rows || g_page->Loading() || !detail.isEnabled()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (bound.elapsed() > 600000)
            return false;
    }
    detail.viewport()->repaint();
    if (heldMs != nullptr)
        *heldMs = ticks.LongestGapMs();
    return true;
}

void ClickToDrawn(benchmark::State& state)
{
    qint64 held = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        qint64 heldNow = 0;
        if (!OpenRun(kLargeRun, g_rows, &heldNow)) {
            state.SkipWithError("the large run did not open");
            return;
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        held = std::max(held, heldNow);
        if (!OpenRun(kSmallRun, 1, nullptr)) {
            state.SkipWithError("the small run did not open");
            return;
        }
    }
    state.counters["held_ms"] = double(held);
    state.counters["rows"] = g_rows;
}
BENCHMARK(ClickToDrawn)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rows=", 7) == 0)
            g_rows = std::atoi(argv[i] + 7);
    UseOffscreenDesktop();
    QApplication application(argc, argv);
    ApplyLook(application);
    benchmark::Initialize(&argc, argv);

    e2e::TempFolder folder;
    std::filesystem::create_directories(folder / "program");
    {
        QElapsedTimer written;
        written.start();
        CHistoryManager history(folder / "data");
        if (!WriteBackupRun(history, kLargeRun, g_rows) || !WriteBackupRun(history, kSmallRun, 1)) {
            std::fprintf(stderr, "the history was not written\n");
            return 1;
        }
        std::fprintf(stderr, "history of %d files written in %lld ms\n", g_rows,
                     static_cast<long long>(written.elapsed()));
    }
    e2e::PrivateBus bus(folder.Path());
    if (!bus.Running())
        return 1;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    e2e::NotifySocket notify(folder / "notify");
    e2e::ServiceProcess service({}, e2e::ServiceEnvironment(folder, notify.Path(), bus.Address()),
                                folder / "output");
    if (!service.Started() || !notify.WaitFor("READY=1")) {
        std::fprintf(stderr, "the service did not start:\n%s\n",
                     e2e::ReadText(folder / "output").c_str());
        return 1;
    }

    // The program's own timers, clock and bus client; the sign-in is taken as done.
    HarnessPrompter prompter;
    FakeUrlOpener urls;
    FakeTrayIcon tray;
    HarnessSteps steps;
    QtScheduler scheduler;
    SystemClock clock;
    QTemporaryDir settings;
    ShellEnvironment environment{prompter, scheduler, clock, urls, tray,
                                 steps,    {},        false, {},   "VelmoGUI"};
    environment.connectService = [] {
        auto client = std::make_shared<CDataExchangeClient>();
        client->Connect();
        return std::shared_ptr<ServiceApi>(client);
    };
    CVELMOGUIApp app(std::move(environment));
    app.m_strSignInFile = settings.path().toStdString() + "/velmo/signin.ini";
    steps.inMainWindow = [&](CVELMOGUIApp& running) {
        running.m_nOperationState = -1;
        InWindowOnPage(running, 4, [&](CVELMOGUIApp&, VelmoPages& pages, CVELMOGUIDlg&) {
            g_page = pages.HistoryPage();
            // The page's first fill: both runs listed, the newest chosen.
            QElapsedTimer bound;
            bound.start();
            while ((g_page->Summary().RowCount() < 2 || g_page->Loading()) &&
                   bound.elapsed() < 120000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (g_page->Summary().RowCount() < 2) {
                std::fprintf(stderr, "the history page shows %d runs\n",
                             g_page->Summary().RowCount());
                return;
            }
            benchmark::RunSpecifiedBenchmarks();
            g_page = nullptr;
        });
    };
    app.InitInstance();
    app.ExitInstance();
    benchmark::Shutdown();
    service.Signal(SIGTERM);
    service.Wait();
    return 0;
}
