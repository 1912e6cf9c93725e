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
#include "desktop/shell/history_queries.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "foundation/thread_lib.h"

namespace velmo::desktop
{

const int CVELMOHisPageDlg::kRunKeyRole = CVELMOListCtrl::kFirstOwnerRole;
const int CVELMOHisPageDlg::kRunKindRole = CVELMOListCtrl::kFirstOwnerRole + 1;

namespace
{

constexpr int kRowsBetweenChecks = 20;
// The most rows the window puts into the list at once before it answers the user again.
constexpr size_t kRowsAtOnce = 20000;

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

// A detail row as the list keeps it; made on the loader thread, as a row outside any list is
// plain data.
QTreeWidgetItem* DetailItem(const DetailRow& row)
{
    QStringList cells;
    for (const std::u16string& cell : row.cells)
        cells << Q(cell);
    auto* item = new QTreeWidgetItem(cells);
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    for (const int column : {0, 1, 4})
        item->setToolTip(column, cells[column]);
    item->setData(2, CVELMOListCtrl::kSortKeyRole, qlonglong(std::min<uint64_t>(row.bytes, INT64_MAX)));
    if (row.moment)
        item->setData(3, CVELMOListCtrl::kSortKeyRole, qlonglong(*row.moment));
    return item;
}

} // namespace

size_t FillDetailRows(const std::vector<CHistoryFileData>& files, const std::atomic<int>& loading,
                      const std::function<void(std::vector<DetailRow>)>& chunk)
{
    DetailRowMaker maker;
    std::vector<DetailRow> rows;
    size_t built = 0;
    for (const CHistoryFileData& file : files) {
        if (built != 0 && built % kRowsBetweenChecks == 0) {
            chunk(std::move(rows));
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
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideRight;
    }
};

} // namespace

CVELMOHisPageDlg::CVELMOHisPageDlg(CVELMOGUIApp& app, QWidget* parent)
    : QWidget(parent), m_app(app), m_scheduler(app.Environment().scheduler)
{
    KeyFilter::Apply(this, KeyFilter::kAll);
    resize(DialogUnitsToPixels(412, 251));
    m_summary = new CVELMOListCtrl(CVELMOListCtrl::kModeHistorySummary, this);
    m_summary->setGeometry(DialogUnitsRect(5, 5, 402, 110));
    m_summary->setSelectionMode(QAbstractItemView::SingleSelection);
    m_summary->SetColumns({{&pagetext::IDS_SUM_TIME, 120},
                           {&pagetext::IDS_SUM_TYPE, 90},
                           {&pagetext::IDS_SUM_TIME, 100},
                           {&pagetext::IDS_SUM_FILE, 90},
                           {&pagetext::IDS_SUM_SIZE, 95},
                           {&pagetext::IDS_DETIAL_RESULT, 85}},
                          {3, 4});
    // The duration caption's key ends in a blank.
    m_summary->headerItem()->setText(
        2, QString::fromStdU16String(Util_GetUIText(u"HistoryDialog", u"IDS_SUM_DURATION ",
                                                    u"Duration", LanguageFilePath())));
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
    m_detail->ShareWidth({0, 1, 4}, {{3, kWidestTimeText}}, {{4, usualResults}});
    m_detail->setTextElideMode(Qt::ElideMiddle);
    m_detail->setItemDelegateForColumn(4, new HistoryResultDelegate(m_detail));
    m_clear = new QPushButton(UiQText(pagetext::IDC_BTN_HIS_CHEAR), this);
    m_clear->setGeometry(DialogUnitsRect(315, 230, 92, 16));
    connect(m_clear, &QPushButton::clicked, this, &CVELMOHisPageDlg::OnClearHistory);
    connect(m_summary, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* row, int) { OnSummaryClick(row); });

    m_loadingPicture = new CBusyPicture(this);
    const QRect area = m_detail->geometry();
    constexpr int kSide = 32;
    m_loadingPicture->setGeometry(area.center().x() - kSide / 2, area.center().y() - kSide / 2,
                                  kSide, kSide);
    m_loadingPicture->hide();

    m_threadId = ThreadLib::Create(&CVELMOHisPageDlg::ThreadFunc, this, [this] {
        m_stop = true;
        m_loading = 0;
        m_detailEvent.Set();
    });
    if (m_threadId != 0) {
        ThreadLib::SetName(u"LoadDetailThread", m_threadId);
        ThreadLib::Resume(m_threadId);
    }
    m_firstTimer = m_scheduler.Start(kFirstFillMs, true, [this] {
        m_firstTimer = 0;
        FirstFill();
    });
}

CVELMOHisPageDlg::~CVELMOHisPageDlg()
{
    if (m_firstTimer != 0)
        m_scheduler.Stop(m_firstTimer);
    if (m_detailTimer != 0)
        m_scheduler.Stop(m_detailTimer);
    if (m_threadId != 0)
        ThreadLib::Kill(m_threadId, ThreadLib::kKillWaitMs);
    std::lock_guard<std::mutex> guard(m_filledLock);
    qDeleteAll(m_filled);
}

unsigned CVELMOHisPageDlg::ThreadFunc(void* self)
{
    static_cast<CVELMOHisPageDlg*>(self)->LoaderLoop();
    return 0;
}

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
            files.swap(m_details);
        }
        FillDetailRows(files, m_loading, [this, generation](std::vector<DetailRow> rows) {
            std::vector<QTreeWidgetItem*> items;
            items.reserve(rows.size());
            for (const DetailRow& row : rows)
                items.push_back(DetailItem(row));
            HandOver(generation, std::move(items), false);
        });
        HandOver(generation, {}, true);
    }
}

void CVELMOHisPageDlg::HandOver(int generation, std::vector<QTreeWidgetItem*> rows, bool last)
{
    std::vector<QTreeWidgetItem*> stale;
    bool post = false;
    {
        std::lock_guard<std::mutex> guard(m_filledLock);
        if (generation != m_filledGeneration) {
            stale.swap(m_filled);
            m_filledGeneration = generation;
            m_filledDone = false;
        }
        m_filled.insert(m_filled.end(), rows.begin(), rows.end());
        m_filledDone = m_filledDone || last;
        // One call of the window's at a time, however fast the loader goes: the window takes
        // all that waits when it comes to it, and answers the user in between.
        post = !std::exchange(m_takePosted, true);
    }
    qDeleteAll(stale);
    if (post)
        QMetaObject::invokeMethod(this, &CVELMOHisPageDlg::TakeFilled, Qt::QueuedConnection);
}

void CVELMOHisPageDlg::TakeFilled()
{
    QList<QTreeWidgetItem*> rows;
    int generation = 0;
    bool done = false;
    bool more = false;
    {
        std::lock_guard<std::mutex> guard(m_filledLock);
        generation = m_filledGeneration;
        const size_t taken = std::min(m_filled.size(), kRowsAtOnce);
        rows = QList<QTreeWidgetItem*>(m_filled.begin(), m_filled.begin() + std::ptrdiff_t(taken));
        m_filled.erase(m_filled.begin(), m_filled.begin() + std::ptrdiff_t(taken));
        more = !m_filled.empty();
        done = !more && m_filledDone;
        m_filledDone = m_filledDone && !done;
        m_takePosted = more;
    }
    if (more)
        QMetaObject::invokeMethod(this, &CVELMOHisPageDlg::TakeFilled, Qt::QueuedConnection);
    if (generation != m_generation.load()) {
        qDeleteAll(rows); // rows of a run no longer chosen
        return;
    }
    m_detail->addTopLevelItems(rows);
    if (done)
        OnDone(generation);
}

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
    m_app.m_bHistoryDirty = 0;
    AskForRuns(true);
}

void CVELMOHisPageDlg::RefreshHistory()
{
    const int state = m_app.m_nOperationState.load();
    if (state == 0 || state == 2)
        return;
    m_detail->clear();
    AskForRuns(false);
}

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
            std::pair<HistoryAnswer<CSummaryFileData>, HistoryAnswer<CHistoryFileData>> answer;
            answer.first = AskSummaryHisData(api);
            if (first)
                answer.second = AskHistoryDetail(api, u"", 1);
            return answer;
        },
        [this, first, asked = *round](auto answer) {
            bool again = false;
            m_runsCall.Close(asked, again);
            std::vector<CSummaryFileData> runs;
            TakeSummaryHisData(std::move(answer.first), runs, m_app.Environment().prompter,
                               [this] { m_app.HandleServiceLost(); });
            FillSummaryList(runs);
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

void CVELMOHisPageDlg::FillSummaryList(const std::vector<CSummaryFileData>& runs)
{
    m_summary->clear();
    for (const CSummaryFileData& run : runs) {
        QStringList cells;
        for (const std::u16string& cell : SummaryRowTexts(run))
            cells << Q(cell);
        auto* row = new QTreeWidgetItem(cells);
        row->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
        row->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
        // The row keeps its own key and kind, so two runs shown at one local time stay apart.
        row->setData(0, kRunKeyRole, Q(run.m_strTimeKey));
        row->setData(0, kRunKindRole, run.m_dwKind);
        // Runs sort by their moments, whatever the local clock did, and by their sizes.
        if (const std::optional<int64_t> moment = UtcTextToTime(run.m_strTimeKey))
            row->setData(0, CVELMOListCtrl::kSortKeyRole, qlonglong(*moment));
        row->setData(4, CVELMOListCtrl::kSortKeyRole,
                     ShowsTotals(run) ? qlonglong(std::min<uint64_t>(run.m_ullSize, INT64_MAX)) : -1);
        m_summary->addTopLevelItem(row);
    }
    if (m_summary->topLevelItemCount() == 0)
        return;
    // Newest first.
    m_summary->SortByColumn(false, 0);
    QTreeWidgetItem* first = m_summary->topLevelItem(0);
    m_summary->setCurrentItem(first);
    m_strRunKey.clear();
    ChooseRun(first, kAutoChoiceMs);
}

void CVELMOHisPageDlg::ChooseRun(QTreeWidgetItem* row, int delayMs)
{
    m_strRunKey = row->data(0, kRunKeyRole).toString().toStdU16String();
    m_bRunIsBackup = IsBackupKind(row->data(0, kRunKindRole).toUInt());
    StopFill();
    {
        std::lock_guard<std::mutex> guard(m_detailLock);
        m_details.clear();
    }
    m_detail->clear();
    m_detail->setEnabled(false);
    m_clear->setEnabled(false);
    m_loadingPicture->show();
    m_loadingPicture->raise();
    ArmDetailTimer(delayMs);
}

void CVELMOHisPageDlg::OnSummaryClick(QTreeWidgetItem* row)
{
    if (row == nullptr || m_summary->indexOfTopLevelItem(row) < 0)
        return;
    if (row->data(0, kRunKeyRole).toString().toStdU16String() == m_strRunKey)
        return; // already shown or loading
    ChooseRun(row, kClickChoiceMs);
}

void CVELMOHisPageDlg::StopFill()
{
    // A running fill sees the cleared flag within 20 rows; its late rows carry an old number.
    ++m_generation;
    m_loading = 0;
    m_detailCall.Renew();
    if (m_detailTimer != 0)
        m_scheduler.Stop(m_detailTimer);
    m_detailTimer = 0;
}

void CVELMOHisPageDlg::ArmDetailTimer(int ms)
{
    if (m_detailTimer != 0)
        m_scheduler.Stop(m_detailTimer);
    m_detailTimer = m_scheduler.Start(ms, true, [this] {
        m_detailTimer = 0;
        OnDetailTimer();
    });
}

void CVELMOHisPageDlg::OnDetailTimer()
{
    if (m_app.Client() == nullptr) {
        ArmDetailTimer(kDetailPollMs);
        return;
    }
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
    StopFill();
    m_summary->clear();
    m_detail->clear();
    if (ServiceApi* client = m_app.Client())
        m_app.ReportIfLost(client->ClearHistory());
    m_clear->setEnabled(false);
}

bool CVELMOHisPageDlg::Loading() const
{
    return !m_loadingPicture->isHidden();
}

QWidget& CVELMOHisPageDlg::LoadingPicture() const
{
    return *m_loadingPicture;
}

void CVELMOHisPageDlg::EnableClear(bool enabled)
{
    m_clear->setEnabled(enabled);
}

} // namespace velmo::desktop
