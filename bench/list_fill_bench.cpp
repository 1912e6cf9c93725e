// How long the history page takes to show a run's files, the largest last: from the run's
// choice until every row is in the detail list and the list is drawn (PageFill, through the
// loader thread as the user meets it), and the list's own share of that, the rows' texts made
// and put straight into the page's detail list and drawn (ListFill). Offscreen, in the
// program's own look.
//
//   velmo_bench_list_fill --benchmark_repetitions=5
#include <cstdint>
#include <string>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include "bench/offscreen_desktop.h"
#include "desktop/pages/history_page.h"
#include "desktop/pages/history_texts.h"
#include "desktop/pages/page_harness.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/look.h"

using namespace velmo::desktop;

namespace
{

WindowsHarness* g_harness = nullptr;
CVELMOHisPageDlg* g_page = nullptr;

// A restore run's files, the sizes growing row by row (large files finish last), in a few
// folders, one of them deep.
std::vector<CHistoryFileData> RunOf(int files)
{
    const std::u16string folders[] = {
        u"/home/someone/Documents/Projects/2024",
        u"/home/someone/Pictures/2023/Summer holidays in the mountains",
        u"/home/someone/Source files/Projekt-\u00dcbersicht/0_Gr\u00f6\u00dfe/very/deep/folder/"
        u"of/the/kind/that/people/keep/for/years",
    };
    std::vector<CHistoryFileData> run;
    run.reserve(size_t(files));
    for (int i = 0; i < files; ++i) {
        CHistoryFileData file;
        file.m_dwKind = 2;
        file.m_dwResultCode = i % 97 == 5 ? 10 : 0;
        file.m_strTime = u"2024-03-03 18:40:12";
        const std::string name =
            "file-" + std::to_string(i) + (i % 3 == 0 ? "-a-longer-name-of-a-report.odt" : ".txt");
        file.m_strFileName = std::u16string(name.begin(), name.end());
        file.m_strFolder = folders[i % 3];
        file.m_ullFileSize = 1000 + uint64_t(i) * 10000;
        run.push_back(file);
    }
    return run;
}

void Settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The whole page: the run chosen, its details asked for, filled by the loader thread.
void PageFill(benchmark::State& state)
{
    const int rows = int(state.range(0));
    g_harness->service->details = RunOf(rows);
    g_harness->service->detailCount = rows;
    CVELMOListCtrl& detail = g_page->Detail();
    for (auto _ : state) {
        g_page->RefreshHistory(); // empties the list and chooses the newest run again
        SettleServiceCalls(*g_harness->app);
        QElapsedTimer timer;
        timer.start();
        g_harness->Advance(CVELMOHisPageDlg::kAutoChoiceMs);
        while (detail.RowCount() < rows || !detail.isEnabled())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        detail.viewport()->repaint();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(PageFill)->Arg(3000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The list alone: the rows as the page makes them, added at once, then drawn.
void ListFill(benchmark::State& state)
{
    const std::vector<CHistoryFileData> run = RunOf(int(state.range(0)));
    CVELMOListCtrl& detail = g_page->Detail();
    for (auto _ : state) {
        detail.Clear();
        Settle();
        QElapsedTimer timer;
        timer.start();
        ReportBatch rows;
        for (const CHistoryFileData& file : run) {
            const std::array<std::u16string, 5> cells = DetailRowTexts(file);
            rows.Add({cells[0], cells[1], cells[2], cells[3], cells[4]});
        }
        detail.Rows().Append(rows);
        detail.viewport()->repaint();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    detail.Clear();
}
BENCHMARK(ListFill)->Arg(3000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    UseOffscreenDesktop();
    QApplication application(argc, argv);
    ApplyLook(application);
    benchmark::Initialize(&argc, argv);
    WindowsHarness h;
    OneRunInHistory(h, 2, {});
    OnPage(h, 4, [&](CVELMOGUIApp&, VelmoPages& pages, CVELMOGUIDlg&) {
        h.Advance(CVELMOHisPageDlg::kFirstFillMs);
        g_harness = &h;
        g_page = pages.HistoryPage();
        benchmark::RunSpecifiedBenchmarks();
        g_page = nullptr;
    });
    benchmark::Shutdown();
    return 0;
}
