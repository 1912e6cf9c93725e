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

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

} // namespace

size_t FillDetailRows(const std::vector<CHistoryFileData>& files, const std::atomic<int>& loading,
                      const std::function<void(std::vector<DetailRow>)>& chunk)
{
    std::vector<DetailRow> rows;
    size_t built = 0;
    for (const CHistoryFileData& file : files) {
        if (built != 0 && built % kRowsBetweenChecks == 0) {
            chunk(std::move(rows));
            rows.clear();
            if (loading.load() == 0)
                return built;
        }
        rows.push_back(DetailRowTexts(file));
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
    qRegisterMetaType<std::vector<DetailRow>>();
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

    connect(this, &CVELMOHisPageDlg::detailChunk, this, &CVELMOHisPageDlg::OnChunk,
            Qt::QueuedConnection);
    connect(this, &CVELMOHisPageDlg::detailDone, this, &CVELMOHisPageDlg::OnDone,
            Qt::QueuedConnection);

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
            files = m_details;
        }
        FillDetailRows(files, m_loading, [this, generation](std::vector<DetailRow> rows) {
            emit detailChunk(generation, std::move(rows));
        });
        emit detailDone(generation);
    }
}

void CVELMOHisPageDlg::OnChunk(int generation, const std::vector<DetailRow>& rows)
{
    if (generation != m_generation.load())
        return; // rows of a run no longer chosen
    for (const DetailRow& row : rows) {
        QStringList cells;
        for (const std::u16string& cell : row)
            cells << Q(cell);
        auto* item = new QTreeWidgetItem(cells);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        for (const int column : {0, 1, 4})
            item->setToolTip(column, cells[column]);
        m_detail->addTopLevelItem(item);
    }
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
        m_summary->addTopLevelItem(row);
    }
    if (m_summary->topLevelItemCount() == 0)
        return;
    // Newest first: the stored keys sort as the moments do, whatever the local clock did.
    std::vector<QTreeWidgetItem*> rows;
    while (m_summary->topLevelItemCount() > 0)
        rows.push_back(m_summary->takeTopLevelItem(0));
    std::stable_sort(rows.begin(), rows.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return a->data(0, kRunKeyRole).toString() > b->data(0, kRunKeyRole).toString();
    });
    for (QTreeWidgetItem* row : rows)
        m_summary->addTopLevelItem(row);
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
