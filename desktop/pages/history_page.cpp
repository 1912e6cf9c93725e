/*
 * Shows the past runs in an upper list and the files of the chosen run in a lower one. Choosing a
 * run arms a timer; when it fires, the service is asked for the files, the answer goes into
 * m_details, and a loader thread turns it into rows that come back to the window in parts.
 * m_detailLock guards m_details, the one list both threads use. Each new choice raises
 * m_generation, and rows that carry an older number are dropped. Until OnShown has run once,
 * refreshing or releasing the page asks for nothing.
 */
#include "desktop/pages/history_page.h"

#include <algorithm>
#include <utility>

#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyledItemDelegate>

#include "desktop/pages/history_texts.h"
#include "desktop/pages/page_texts.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/freed_memory.h"
#include "desktop/shell/history_queries.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "foundation/thread_lib.h"

namespace velmo::desktop
{

namespace
{

// Also the size of the pieces FillDetailRows hands over, since it passes its rows on at each
// check.
constexpr int kRowsBetweenChecks = 20;
// The most rows the window puts into the list at once before it answers the user again.
constexpr size_t kRowsAtOnce = 20000;
// The rows the loader hands over together.
constexpr size_t kRowsPerHandOver = 1000;

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

// A detail row as the list keeps it: its texts and the numbers its size and time sort by.
void AddDetailRow(ReportBatch& rows, const DetailRow& row)
{
    const size_t added =
        rows.Add({row.cells[0], row.cells[1], row.cells[2], row.cells[3], row.cells[4]});
    // Keys are signed, so a size above INT64_MAX is held at that value; a plain cast would make it
    // negative and sort it below the small ones.
    rows.SetKey(added, 2, int64_t(std::min<uint64_t>(row.bytes, INT64_MAX)));
    if (row.moment)
        rows.SetKey(added, 3, *row.moment);
}

} // namespace

// Passes on the rows made so far before it looks at the flag, so the count returned is the count
// handed over. 45 files give pieces of 20, 20 and 5; if loading is cleared during the first piece,
// the result is 20. The flag is read only when another file follows, so exactly 20 files go
// through without a check.
size_t FillDetailRows(const std::vector<CHistoryFileData>& files, const std::atomic<int>& loading,
                      const std::function<void(std::vector<DetailRow>)>& chunk)
{
    DetailRowMaker maker;
    std::vector<DetailRow> rows;
    size_t built = 0;
    for (const CHistoryFileData& file : files) {
        if (built != 0 && built % kRowsBetweenChecks == 0) {
            chunk(std::move(rows));
            // A vector that was moved from is in an unspecified state, so it is emptied before it
            // is used again.
            rows.clear();
            if (loading.load() == 0)
                return built;
        }
        rows.push_back(maker.Make(file));
        ++built;
    }
    if (!rows.empty())
        chunk(std::move(rows));
    return built;
}

namespace
{

// A result is read from its start ("Restore:", then what happened), so one too long for its
// column is cut at its end, as the run list above cuts its texts; names and paths keep both
// ends.
class HistoryResultDelegate : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        // The view passes its own elide mode in the option, which is the middle one for the detail
        // list; it is replaced here for this delegate's column alone.
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideRight;
    }
};

} // namespace

CVELMOHisPageDlg::CVELMOHisPageDlg(CVELMOGUIApp& app, QWidget* parent)
    : QWidget(parent), m_app(app), m_scheduler(app.Environment().scheduler), m_filled([this] {
          // Rows are added on the loader thread, but widgets may be touched only on the window's
          // thread, so the call is queued to the page.
          QMetaObject::invokeMethod(this, &CVELMOHisPageDlg::TakeFilled, Qt::QueuedConnection);
      })
{
    KeyFilter::Apply(this, KeyFilter::kAll);
    resize(DialogUnitsToPixels(412, 251));
    m_summary = new CVELMOListCtrl(CVELMOListCtrl::kModeHistorySummary, this);
    m_summary->setGeometry(DialogUnitsRect(5, 5, 402, 110));
    m_summary->setSelectionMode(QAbstractItemView::SingleSelection);
    // The third column gets the time caption only for the moment; SetCaption replaces it just
    // below.
    m_summary->SetColumns({{&pagetext::IDS_SUM_TIME, 120},
                           {&pagetext::IDS_SUM_TYPE, 90},
                           {&pagetext::IDS_SUM_TIME, 100},
                           {&pagetext::IDS_SUM_FILE, 90},
                           {&pagetext::IDS_SUM_SIZE, 95},
                           {&pagetext::IDS_DETIAL_RESULT, 85}},
                          {3, 4});
    // The duration caption's key ends in a blank.
    m_summary->Rows().SetCaption(
        2, QString::fromStdU16String(Util_GetUIText(u"HistoryDialog", u"IDS_SUM_DURATION ",
                                                    u"Duration", LanguageFilePath())));
    // Runs sort by their moments, whatever the local clock did, and by their sizes.
    m_summary->Rows().SetKeyColumns({0, 4});
    m_summary->ShareWidth({}, {{0, kWidestTimeText}, {1, UiQText(pagetext::IDS_SUM_SCHEDULE)}});
    m_detail = new CVELMOListCtrl(CVELMOListCtrl::kModeHistoryDetail, this);
    m_detail->setGeometry(DialogUnitsRect(5, 120, 402, 105));
    m_detail->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_detail->SetColumns({{&pagetext::IDS_DETIAL_FILE_NAME, 90},
                          {&pagetext::IDS_DETIAL_PATH, 170},
                          {&pagetext::IDS_DETIAL_SIZE, 90},
                          {&pagetext::IDS_DETIAL_TIME, 120},
                          {&pagetext::IDS_DETIAL_RESULT, 110}},
                         {2});
    // Sizes, times and the usual results show whole; names, paths and the longer failures
    // share the rest, names and paths cut in the middle where they must be, failures at their
    // end, and all whole in their tips.
    QStringList usualResults;
    for (const std::u16string& result : UsualDetailResults())
        usualResults << Q(result);
    m_detail->Rows().SetTipColumns({0, 1, 4});
    // These are the columns AddDetailRow sets keys for; the two have to change together.
    m_detail->Rows().SetKeyColumns({2, 3});
    m_detail->ShareWidth({0, 1, 4}, {{3, kWidestTimeText}}, {{4, usualResults}});
    m_detail->setTextElideMode(Qt::ElideMiddle);
    // A view does not take ownership of its delegate, so the list is made its parent and deletes
    // it.
    m_detail->setItemDelegateForColumn(4, new HistoryResultDelegate(m_detail));
    m_clear = new QPushButton(UiQText(pagetext::IDC_BTN_HIS_CHEAR), this);
    m_clear->setGeometry(DialogUnitsRect(315, 230, 92, 16));
    connect(m_clear, &QPushButton::clicked, this, &CVELMOHisPageDlg::OnClearHistory);
    connect(m_summary, &CVELMOListCtrl::rowClicked, this, &CVELMOHisPageDlg::OnSummaryClick);

    m_loadingPicture = new CBusyPicture(this);
    const QRect area = m_detail->geometry();
    constexpr int kSide = 32;
    m_loadingPicture->setGeometry(area.center().x() - kSide / 2, area.center().y() - kSide / 2,
                                  kSide, kSide);
    m_loadingPicture->hide();

    // Started last, when the widgets are in place. The stop function sets m_stop before the event,
    // so a loader woken by it sees the flag and returns, and it clears m_loading so that a running
    // fill ends at its next check.
    m_threadId = ThreadLib::Create(&CVELMOHisPageDlg::ThreadFunc, this, [this] {
        m_stop = true;
        m_loading = 0;
        m_detailEvent.Set();
    });
    if (m_threadId != 0) {
        // The thread is named before it is resumed. With an id of 0 there is no loader, and the
        // destructor skips its end too.
        ThreadLib::SetName(u"LoadDetailThread", m_threadId);
        ThreadLib::Resume(m_threadId);
    }
}

// The timers' functions hold a bare pointer to the page, so both are stopped first. The loader is
// ended here, while the members it works on still exist.
CVELMOHisPageDlg::~CVELMOHisPageDlg()
{
    if (m_firstTimer != 0)
        m_scheduler.Stop(m_firstTimer);
    if (m_detailTimer != 0)
        m_scheduler.Stop(m_detailTimer);
    if (m_threadId != 0)
        ThreadLib::Kill(m_threadId, ThreadLib::kKillWaitMs);
}

unsigned CVELMOHisPageDlg::ThreadFunc(void* self)
{
    static_cast<CVELMOHisPageDlg*>(self)->LoaderLoop();
    return 0;
}

// Sleeps until the event is set, then builds the rows of whatever m_details holds. The same event
// wakes it to stop, so m_stop is checked after each wait.
void CVELMOHisPageDlg::LoaderLoop()
{
    while (true) {
        m_detailEvent.Wait();
        if (m_stop)
            return;
        m_loading = 1;
        // The choice these details belong to; a later choice makes its rows stale.
        const int generation = m_loadedGeneration.load();
        std::vector<CHistoryFileData> files;
        {
            std::lock_guard<std::mutex> guard(m_detailLock);
            // Swapping keeps the lock short and leaves m_details empty; the slow building then
            // works on the loader's own vector.
            files.swap(m_details);
        }
        ReportBatch batch;
        // Pieces of 20 rows are gathered until there are 1000. 2050 files make two hand-overs of
        // 1000 and a last one of 50.
        FillDetailRows(files, m_loading, [this, generation, &batch](std::vector<DetailRow> rows) {
            for (const DetailRow& row : rows)
                AddDetailRow(batch, row);
            if (batch.Rows() >= kRowsPerHandOver) {
                // Counted before the exchange empties the batch.
                const size_t count = batch.Rows();
                m_filled.Add(uint64_t(generation), std::exchange(batch, {}), count, false);
            }
        });
        const size_t count = batch.Rows();
        // Sent even when the batch is empty or the fill was stopped: its true marks the end, and
        // without it a run with no files would keep the busy picture up and the list disabled.
        m_filled.Add(uint64_t(generation), std::move(batch), count, true);
    }
}

// Runs on the window's thread and asks for at most 20000 rows a time, so that a very long run does
// not block the window.
void CVELMOHisPageDlg::TakeFilled()
{
    RowHandOver<ReportBatch>::Taken taken = m_filled.Take(kRowsAtOnce);
    if (taken.generation != uint64_t(m_generation.load()))
        return; // rows of a run no longer chosen
    // The parts are joined first so that the list takes them in a single append.
    ReportBatch rows;
    for (ReportBatch& part : taken.parts)
        rows.Append(std::move(part));
    m_detail->Rows().Append(rows);
    if (taken.done)
        OnDone(int(taken.generation));
}

// Ends the waiting state that ChooseRun began. The clear button comes back only while the
// operation state is -1; in another state it is left as it is.
void CVELMOHisPageDlg::OnDone(int generation)
{
    if (generation != m_generation.load())
        return;
    m_loadingPicture->hide();
    m_detail->setEnabled(true);
    if (m_app.m_nOperationState.load() == -1)
        m_clear->setEnabled(true);
}

void CVELMOHisPageDlg::FirstFill()
{
    // Cleared before the runs are asked for, so a mark set while the answer is on its way is not
    // wiped out.
    m_app.m_bHistoryDirty = 0;
    AskForRuns(true);
}

// The first showing starts the timer for the runs. Later ones do work only if ReleaseDetails or
// ChooseRun left a refill to do, and then choose the same run again.
void CVELMOHisPageDlg::OnShown()
{
    m_left = false;
    if (!m_started) {
        // The first showing asks for the runs: the program never holds them while it waits.
        m_started = true;
        m_firstTimer = m_scheduler.Start(kFirstFillMs, true, [this] {
            // The timer has fired, so its id is dropped and the destructor does not stop it again.
            m_firstTimer = 0;
            FirstFill();
        });
        return;
    }
    // Reads the mark and clears it in one step, so one release leads to one refill.
    if (!std::exchange(m_refillOnShow, false))
        return;
    // The run is found by its key, since its row may have moved when the list was sorted or filled
    // again. If no row has the key, nothing is chosen.
    for (int row = 0; row < m_summary->RowCount(); ++row)
        if (RunKeyOf(row) == m_strRunKey) {
            ChooseRun(row, kClickChoiceMs);
            return;
        }
}

// Gives up the file rows while the page is not shown; the runs and the chosen key stay, so OnShown
// can list the files again.
void CVELMOHisPageDlg::ReleaseDetails()
{
    m_left = true;
    if (!m_started)
        return;
    // A refill already waiting is kept; with no run chosen there is nothing to bring back.
    m_refillOnShow = m_refillOnShow || !m_strRunKey.empty();
    StopFill();
    {
        std::lock_guard<std::mutex> guard(m_detailLock);
        // Swapping with an empty vector gives up the storage, which clear() would keep.
        std::vector<CHistoryFileData>().swap(m_details);
    }
    m_detail->Clear();
    m_loadingPicture->hide();
    GiveFreedMemoryBack();
}

void CVELMOHisPageDlg::RefreshHistory()
{
    // A page never shown fills when it is.
    if (!m_started)
        return;
    // In states 0 and 2 the lists are left as they are.
    const int state = m_app.m_nOperationState.load();
    if (state == 0 || state == 2)
        return;
    // The runs come again, and with them the newest's files.
    m_refillOnShow = false;
    m_detail->Clear();
    AskForRuns(false);
}

// Lets one question for the runs be open at a time. A call made meanwhile gets no round, and
// m_firstAgain remembers whether such a call wanted the first fill; the answer then asks once
// more.
void CVELMOHisPageDlg::AskForRuns(bool first)
{
    if (m_app.Client() == nullptr) {
        FillSummaryList({});
        return;
    }
    const std::optional<uint64_t> round = m_runsCall.Open();
    if (!round) {
        m_firstAgain = m_firstAgain || first;
        return;
    }
    m_app.ServiceCalls().Call(
        this,
        [first](ServiceApi& api) {
            // The asking function captures only a plain value and no pointer to the page; what
            // changes the page is left to the answering function below.
            std::pair<HistoryAnswer<CSummaryFileData>, HistoryAnswer<CHistoryFileData>> answer;
            answer.first = AskSummaryHisData(api);
            if (first)
                answer.second = AskHistoryDetail(api, u"", 1);
            return answer;
        },
        [this, first, asked = *round](auto answer) {
            bool again = false;
            // Closed before the answer is used, so that the repeated question at the end can open
            // a new round.
            m_runsCall.Close(asked, again);
            std::vector<CSummaryFileData> runs;
            TakeSummaryHisData(std::move(answer.first), runs, m_app.Environment().prompter,
                               [this] { m_app.HandleServiceLost(); });
            FillSummaryList(std::move(runs));
            // This has to follow FillSummaryList, because the ChooseRun in it empties m_details.
            if (first) {
                std::lock_guard<std::mutex> guard(m_detailLock);
                m_details.clear();
                TakeHistoryDetailData(std::move(answer.second), m_details,
                                      m_app.Environment().prompter);
            }
            if (again)
                AskForRuns(std::exchange(m_firstAgain, false));
        });
}

void CVELMOHisPageDlg::FillSummaryList(std::vector<CSummaryFileData> runs)
{
    m_summary->Clear();
    // The rows below are added in the order of m_runs, because RunKeyOf and ChooseRun use a row's
    // id as an index into it.
    m_runs = std::move(runs);
    ReportBatch rows;
    for (const CSummaryFileData& run : m_runs) {
        const std::array<std::u16string, 6> cells = SummaryRowTexts(run);
        const size_t row = rows.Add({cells[0], cells[1], cells[2], cells[3], cells[4], cells[5]});
        // The row keeps its own key and kind (by its id), so two runs shown at one local time
        // stay apart.
        if (const std::optional<int64_t> moment = UtcTextToTime(run.m_strTimeKey))
            rows.SetKey(row, 0, *moment);
        // A run that shows no totals gets -1 and so sorts below a run of 0 bytes.
        rows.SetKey(row, 4,
                    ShowsTotals(run) ? int64_t(std::min<uint64_t>(run.m_ullSize, INT64_MAX)) : -1);
    }
    m_summary->Rows().Append(rows);
    // Without a row there is no run to choose.
    if (m_summary->RowCount() == 0)
        return;
    // Newest first.
    m_summary->SortByColumn(false, 0);
    m_summary->SetCurrentRow(0);
    m_strRunKey.clear();
    ChooseRun(0, kAutoChoiceMs);
}

// Goes through the row's id, because after sorting the row number no longer matches the place in
// m_runs. A row out of range gives an empty key.
std::u16string CVELMOHisPageDlg::RunKeyOf(int row) const
{
    if (row < 0 || row >= m_summary->RowCount())
        return {};
    return m_runs[m_summary->Rows().Id(row)].m_strTimeKey;
}

// The row must exist; the callers check that. Stopping comes before emptying, so that neither an
// old timer nor an old answer can put the former run's files back.
void CVELMOHisPageDlg::ChooseRun(int row, int delayMs)
{
    const CSummaryFileData& run = m_runs[m_summary->Rows().Id(row)];
    m_strRunKey = run.m_strTimeKey;
    m_bRunIsBackup = IsBackupKind(run.m_dwKind);
    StopFill();
    {
        std::lock_guard<std::mutex> guard(m_detailLock);
        m_details.clear();
    }
    m_detail->Clear();
    // Chosen while the user is elsewhere: its files are listed when the page is shown again.
    if (m_left) {
        m_refillOnShow = true;
        return;
    }
    // Both stay disabled until the last rows arrive and OnDone enables them.
    m_detail->setEnabled(false);
    m_clear->setEnabled(false);
    m_loadingPicture->show();
    // The picture lies over the detail list as its sibling, so it has to be brought to the front.
    m_loadingPicture->raise();
    ArmDetailTimer(delayMs);
}

void CVELMOHisPageDlg::OnSummaryClick(int row)
{
    if (row < 0 || row >= m_summary->RowCount())
        return;
    if (RunKeyOf(row) == m_strRunKey)
        return; // already shown or loading
    ChooseRun(row, kClickChoiceMs);
}

void CVELMOHisPageDlg::StopFill()
{
    // A running fill sees the cleared flag within 20 rows; its late rows carry an old number.
    ++m_generation;
    m_loading = 0;
    // Makes an answer still on its way count as outdated, so it is not taken for the newly chosen
    // run.
    m_detailCall.Renew();
    if (m_detailTimer != 0)
        m_scheduler.Stop(m_detailTimer);
    m_detailTimer = 0;
}

// Replaces a timer that is still waiting, so at most one is pending.
void CVELMOHisPageDlg::ArmDetailTimer(int ms)
{
    if (m_detailTimer != 0)
        m_scheduler.Stop(m_detailTimer);
    m_detailTimer = m_scheduler.Start(ms, true, [this] {
        // Cleared before the call, because OnDetailTimer may arm a new timer; clearing afterwards
        // would lose the new id.
        m_detailTimer = 0;
        OnDetailTimer();
    });
}

// Asks for the chosen run's files and tries again after kDetailPollMs as long as there is no
// client or the answer counts as -1.
void CVELMOHisPageDlg::OnDetailTimer()
{
    if (m_app.Client() == nullptr) {
        ArmDetailTimer(kDetailPollMs);
        return;
    }
    // Key and kind are copied into the call, so a choice made while it runs does not change what
    // it asks for.
    m_app.ServiceCalls().CallGated(
        m_detailCall, this,
        [key = m_strRunKey, backup = m_bRunIsBackup](ServiceApi& api) {
            return AskHistoryDetail(api, key, backup);
        },
        [this](HistoryAnswer<CHistoryFileData> answer) {
            int count = 0;
            {
                std::lock_guard<std::mutex> guard(m_detailLock);
                m_details.clear();
                count = TakeHistoryDetailData(std::move(answer), m_details,
                                              m_app.Environment().prompter);
            }
            if (count == -1) {
                ArmDetailTimer(kDetailPollMs);
                return;
            }
            // Set before the event: the loader reads this number when it wakes and marks its rows
            // with it.
            m_loadedGeneration = m_generation.load();
            m_detailEvent.Set();
        },
        [this] { OnDetailTimer(); }); // another run was chosen meanwhile
}

void CVELMOHisPageDlg::OnClearHistory()
{
    const int answer = m_app.Environment().prompter.ShowMessage(
        {UiText(pagetext::IDS_CHEAR_HIS), UiText(pagetext::IDS_CHEAR_HIS_TITLE),
         BoxIcon::Exclamation, BoxButtons::OkCancel});
    if (answer != kIdOk)
        return;
    // Stopped first, so that rows still being built do not turn up in the emptied list.
    StopFill();
    m_summary->Clear();
    // Emptied after the summary list, so no shown row is left pointing to a run that is gone.
    m_runs.clear();
    m_detail->Clear();
    if (ServiceApi* client = m_app.Client())
        m_app.ReportIfLost(client->ClearHistory());
    m_clear->setEnabled(false);
}

// Asks isHidden and not isVisible, because a picture on a page that is itself not shown is never
// visible, though loading may be going on.
bool CVELMOHisPageDlg::Loading() const
{
    return !m_loadingPicture->isHidden();
}

QWidget& CVELMOHisPageDlg::LoadingPicture() const
{
    return *m_loadingPicture;
}

// Lasts only until the page changes the button itself: ChooseRun disables it and OnDone may enable
// it.
void CVELMOHisPageDlg::EnableClear(bool enabled)
{
    m_clear->setEnabled(enabled);
}

} // namespace velmo::desktop
