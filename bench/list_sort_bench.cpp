// How long a click on a caption takes to sort a report list of many rows and draw it, for every
// column of the lists that sort: the backup set's files, a restore point's files, the history's
// runs and a run's files. Offscreen, in the program's own look; each list as its page lays it
// out. Arguments: the list's sort mode, the column, the rows.
//
//   velmo_bench_list_sort --benchmark_repetitions=3
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include "bench/offscreen_desktop.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/look.h"
#include "desktop/shell/value_format.h"

using namespace velmo::desktop;

namespace
{

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

QString Time(std::mt19937& random)
{
    const int day = int(random() % 28) + 1, hour = int(random() % 24);
    const int minute = int(random() % 60), second = int(random() % 60);
    return QString::asprintf("2024-%02d-%02d %02d:%02d:%02d", int(random() % 12) + 1, day, hour,
                             minute, second);
}

QString Name(std::mt19937& random, int i)
{
    static const char* const kWords[] = {"report", "Holiday", "notes", "IMG", "budget", "alpha"};
    return QString("%1-%2.%3")
        .arg(kWords[random() % 6])
        .arg(i)
        .arg(random() % 2 ? "txt" : "jpg");
}

QString Folder(std::mt19937& random)
{
    return QString("/home/someone/Documents/Projects/%1/part-%2")
        .arg(2000 + random() % 30)
        .arg(random() % 50);
}

// A row's texts as the list's page writes them.
QStringList RowOf(int mode, std::mt19937& random, int i)
{
    const uint64_t bytes = uint64_t(random() % 5000000000ULL);
    const QString kilobytes = Q(Util_FormatSizeKBText(double(bytes) / 1024));
    switch (mode) {
    case CVELMOListCtrl::kModeBackupFiles:
        return {Name(random, i), Folder(random), kilobytes, "Text document", Time(random)};
    case CVELMOListCtrl::kModeRestoreLower:
        return {Name(random, i), Folder(random), kilobytes, Time(random),
                QString::number(random() % 5 + 1)};
    case CVELMOListCtrl::kModeHistorySummary:
        return {Time(random),
                random() % 2 ? "Backup" : "Restore",
                QString::asprintf("%02d:%02d:%02d", int(random() % 30), int(random() % 60),
                                  int(random() % 60)),
                QString::number(random() % 100000),
                random() % 9 == 0 ? QString("N/A") : Q(Util_FormatSizeText(bytes)),
                "Completed"};
    default:
        return {Name(random, i), Folder(random), kilobytes, Time(random),
                random() % 50 == 0 ? "Restore:Failed" : "Restore:Success"};
    }
}

struct Layout {
    std::initializer_list<int> longColumns;
    std::initializer_list<std::pair<int, QString>> widest;
};

Layout LayoutOf(int mode)
{
    switch (mode) {
    case CVELMOListCtrl::kModeBackupFiles:
        return {{0, 1}, {{4, kWidestTimeText}}};
    case CVELMOListCtrl::kModeRestoreLower:
        return {{0, 1}, {{3, kWidestTimeText}}};
    case CVELMOListCtrl::kModeHistorySummary:
        return {{}, {{0, kWidestTimeText}}};
    default:
        return {{0, 1, 4}, {{3, kWidestTimeText}}};
    }
}

// One list of each mode and size, filled once and sorted by every column in turn; they go
// before the application does.
std::map<std::pair<int, int>, std::unique_ptr<CVELMOListCtrl>> g_lists;

CVELMOListCtrl& ListOf(int mode, int rows)
{
    std::unique_ptr<CVELMOListCtrl>& list = g_lists[{mode, rows}];
    if (list)
        return *list;
    list = std::make_unique<CVELMOListCtrl>(mode);
    std::mt19937 random(7);
    ReportBatch batch;
    for (int i = 0; i < rows; ++i) {
        std::vector<std::u16string> cells;
        for (const QString& cell : RowOf(mode, random, i))
            cells.push_back(cell.toStdU16String());
        batch.Add(cells);
    }
    QStringList captions;
    for (int c = 0; c < batch.Columns(); ++c)
        captions << QString::number(c + 1);
    list->SetCaptions(captions);
    for (int c = 0; c < list->ColumnCount(); ++c)
        list->setColumnWidth(c, 100);
    const Layout layout = LayoutOf(mode);
    list->ShareWidth(layout.longColumns, layout.widest);
    list->resize(620, 240);
    list->show();
    list->Rows().Append(batch);
    list->viewport()->repaint();
    return *list;
}

void Sort(benchmark::State& state)
{
    CVELMOListCtrl& list = ListOf(int(state.range(0)), int(state.range(2)));
    const int column = int(state.range(1));
    for (auto _ : state) {
        list.OnHeaderClick(column);
        list.viewport()->repaint();
    }
}

void EveryColumn(benchmark::internal::Benchmark* bench)
{
    const std::pair<int, int> lists[] = {{CVELMOListCtrl::kModeBackupFiles, 5},
                                         {CVELMOListCtrl::kModeRestoreLower, 5},
                                         {CVELMOListCtrl::kModeHistorySummary, 6},
                                         {CVELMOListCtrl::kModeHistoryDetail, 5}};
    for (const int rows : {3000, 100000})
        for (const auto& [mode, columns] : lists)
            for (int column = 0; column < columns; ++column)
                bench->Args({mode, column, rows});
}
// Two clicks: ascending, then descending.
BENCHMARK(Sort)->Apply(EveryColumn)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    UseOffscreenDesktop();
    QApplication application(argc, argv);
    ApplyLook(application);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_lists.clear();
    benchmark::Shutdown();
    return 0;
}
