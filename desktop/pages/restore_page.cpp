/*
 * Loads a page in stages, each started by the answer to the one before: computers, then the chosen
 * computer's restore points, then the files of the newest ready point. Timers poll the service for
 * the first two; a worker thread runs the file query and hands finished rows to the window through
 * m_filled. A generation number, raised whenever a query is stopped or started, lets the window
 * drop rows of a point no longer chosen. m_queryLock guards what the two threads share: the
 * pending query, the busy and stop flags and the query's end. Checked files finally go through
 * PrepareRestore to the request thread.
 */
#include "desktop/pages/restore_page.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QMetaObject>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QPushButton>

#include "desktop/pages/history_texts.h"
#include "desktop/pages/restore_file_query.h"
#include "desktop/pages/restore_request_thread.h"
#include "desktop/pages/restore_select_dlg.h"
#include "desktop/pages/restore_texts.h"
#include "desktop/pages/restore_volumes.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/file_type_info.h"
#include "desktop/shell/freed_memory.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/velmo_gui_app.h"

namespace velmo::desktop
{

namespace
{

// The radio marks of the current restore point and the others.
constexpr std::u16string_view kCurrentMark = u"\u25CF";
constexpr std::u16string_view kOtherMark = u"\u25CB";
// The most file rows the window puts into the list at once before it answers the user again.
constexpr size_t kFileRowsAtOnce = 5000;

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

// A path of another computer may be Windows-shaped: split at its last "/" or "\", keeping
// the separator when it is the path's only one ("C:\", "/").
std::pair<std::u16string_view, std::u16string_view> FolderAndName(std::u16string_view path)
{
    // "C:\Users\a.txt" has its first separator at 2 and its last at 8, giving "C:\Users" and
    // "a.txt". In "C:\a.txt" both are at 2, so end becomes 3 and the folder is "C:\". A path
    // without a separator is all name, with an empty folder. The results are views into the
    // caller's text and must not outlive it.
    const size_t last = path.find_last_of(u"/\\");
    if (last == std::u16string_view::npos)
        return {{}, path};
    const size_t first = path.find_first_of(u"/\\");
    const size_t end = first == last ? last + 1 : last;
    return {path.substr(0, end), path.substr(last + 1)};
}

} // namespace

CVELMORestoreDlg::CVELMORestoreDlg(CVELMOGUIApp& app, QWidget* parent)
    : QWidget(parent), m_app(app), m_scheduler(app.Environment().scheduler),
      m_comboComputers(new QComboBox(this)), m_refresh(new QPushButton(this)),
      m_restore(new QPushButton(this)),
      m_listRestorePoints(new CVELMOListCtrl(CVELMOListCtrl::kModeRestoreUpper, this)),
      m_listFiles(new CVELMOListCtrl(CVELMOListCtrl::kModeRestoreLower, this)),
      m_busyAnimation(new CBusyPicture(this)), m_queryAnimation(new CBusyPicture(this)),
      m_filled([this] {
          // The queued call runs TakeFileRows in the page's own thread, whichever thread asks for
          // it; widgets may be touched only there.
          QMetaObject::invokeMethod(this, &CVELMORestoreDlg::TakeFileRows, Qt::QueuedConnection);
      })
{
    KeyFilter::Apply(this, KeyFilter::kAll);
    // Without this a plain child widget does not paint its palette's window colour, and the white
    // set below would not show.
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    // Object names are the dialog's control ids, stable for tests that drive the page.
    setObjectName(QStringLiteral("189"));
    m_comboComputers->setObjectName(QStringLiteral("1144"));
    m_refresh->setObjectName(QStringLiteral("2042"));
    m_restore->setObjectName(QStringLiteral("1075"));
    m_listRestorePoints->setObjectName(QStringLiteral("2048"));
    m_listFiles->setObjectName(QStringLiteral("2049"));
    m_refresh->setText(UiQText(restoretext::IDC_REFRESH_BUTTON));
    m_busyAnimation->hide();
    m_queryAnimation->hide();
    m_restore->setText(UiQText(restoretext::IDC_RESTORE_BUTTON));

    m_listRestorePoints->SetColumns({{&restoretext::IDS_POINT, 80},
                                     {&restoretext::IDS_BACKUP_TIME, 170},
                                     {&restoretext::IDS_NUMBER_FILE, 110},
                                     {&restoretext::IDS_TOTAL_SIZE, 110},
                                     {&restoretext::IDS_RESTOREPOINT_STATUS, 110}},
                                    {2, 3, 4});
    m_listRestorePoints->Rows().SetAlignment(0, Qt::AlignCenter);
    // Column 0 holds just the radio mark, which gives no useful order.
    m_listRestorePoints->HeaderCtrl()->SetColumnUnsorted(0);
    m_listRestorePoints->ShareWidth({}, {{1, kWidestTimeText}});
    m_listRestorePoints->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listRestorePoints->SetRowBlocking(true);

    m_listFiles->SetColumns({{&restoretext::IDS_FILE_NAME, 130},
                             {&restoretext::IDS_PATH, 160},
                             {&restoretext::IDS_SIZE, 110},
                             {&restoretext::IDS_MODIFIED, 120},
                             {&restoretext::IDD_VELMO_FILE_VERSION, 61}},
                            {2, 4});
    // The whole name and folder where their columns cut them.
    m_listFiles->Rows().SetTipColumns({0, 1});
    m_listFiles->ShareWidth({0, 1}, {{3, kWidestTimeText}});
    m_listFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Paths and names keep both ends readable when cut.
    m_listFiles->setTextElideMode(Qt::ElideMiddle);
    // The page passes itself as the HeaderCheckOwner, so the header box works through BusyFlag and
    // SelectAll.
    m_listFiles->HeaderCtrl()->SetCheckBoxMode(CVELMOHeaderCtrl::kModeRestoreFiles, this);
    // No file is listed yet. SelectRestorePoint sets the box to 1 before rows arrive, because new
    // rows come checked.
    m_listFiles->HeaderCtrl()->SetCheckState(0);
    connect(m_listFiles, &CVELMOListCtrl::rowCheckToggled, this,
            &CVELMORestoreDlg::OnFileCheckChanged);

    // QComboBox emits activated for a user's choice but not for setCurrentIndex, so refilling the
    // box in OnMachineAnswer does not start another load. With currentIndexChanged it would.
    connect(m_comboComputers, &QComboBox::activated, this, [this](int) { OnComputerSelChange(); });
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        m_refresh->setEnabled(false);
        OnComputerSelChange();
    });
    connect(m_restore, &QPushButton::clicked, this, &CVELMORestoreDlg::GetPersistFilePath);
    connect(m_listRestorePoints, &CVELMOListCtrl::rowClicked, this,
            &CVELMORestoreDlg::OnRestorePointClicked);

    browseFolder = [this] { return BrowseRestoreFolder(); };
    chooseDestination = [this](const RestoreSelectInfo& info) -> std::optional<int> {
        CVELMORestoreSelectDlg dialog(
            info, m_app.Environment().prompter,
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), this);
        // Cancel and a negative answer both become an empty optional, so a value that is returned
        // is zero or more.
        if (m_app.Environment().prompter.RunModal(dialog) == kIdCancel || dialog.Answer() < 0)
            return std::nullopt;
        return dialog.Answer();
    };

    m_requests = std::make_unique<RestoreRequestThread>(
        RestoreThreadHooks{[this] { return m_app.OpenServiceForThread(); },
                           [this](const ServiceResult& r) { m_app.ReportIfLost(r); },
                           m_app.m_restoreRequestLock, m_app.m_bRestoreRequestIdle},
        this);
    connect(m_requests.get(), &RestoreRequestThread::requestDone, this,
            [this](int outcome, int fault, const QString& path) {
                if (ReportRestoreStart(m_app.Environment().prompter, outcome, fault,
                                       path.toStdU16String()))
                    emit restoreStarted();
            });
    // Started last, because RunFileQueries uses the lock, the condition variable and m_filled as
    // soon as it runs.
    m_insertFiles = std::thread([this] { RunFileQueries(); });
}

// The timers go first so that no new poll begins, then the worker is told to stop and joined while
// the members it uses still exist.
CVELMORestoreDlg::~CVELMORestoreDlg()
{
    m_scheduler.Stop(m_machineTimer);
    m_scheduler.Stop(m_timestampTimer);
    {
        // Both flags change under the lock that the worker's wait conditions are checked under.
        // Otherwise the worker could test them, miss the notify and go on sleeping while join
        // waits for it.
        std::lock_guard lock(m_queryLock);
        m_stopThread = true;
        m_bQueryBusy = false;
    }
    m_queryWake.notify_all();
    // A std::thread that is destroyed while still joinable ends the program, and the worker uses
    // this page until it returns.
    m_insertFiles.join();
    m_requests.reset();
}

void CVELMORestoreDlg::resizeEvent(QResizeEvent*)
{
    m_comboComputers->setGeometry(DialogUnitsRect(5, 5, 200, 13));
    m_refresh->setGeometry(DialogUnitsRect(270, 5, 65, 13));
    m_restore->setGeometry(DialogUnitsRect(342, 5, 65, 13));
    // The lists take the page's width and share its height as the dialog's 102 : 116.
    const int margin = DialogUnitsRect(5, 0, 0, 0).left();
    const int top = DialogUnitsRect(0, 23, 0, 0).top();
    const int gap = DialogUnitsRect(0, 5, 0, 0).top();
    // One gap lies between the lists and the other below the lower one.
    const int listsHeight = height() - top - 2 * gap;
    // Integer division rounds down and the lower list takes the remainder: a height of 440 gives
    // 205 for the points and 235 for the files.
    const int upper = listsHeight * 102 / 218;
    m_listRestorePoints->setGeometry(margin, top, width() - 2 * margin, upper);
    m_listFiles->setGeometry(margin, top + upper + gap, width() - 2 * margin, listsHeight - upper);
    // Both pictures stand over the file list: the loading one near its top, the query's in
    // its middle.
    const QRect files = m_listFiles->geometry();
    constexpr int kSide = 32;
    m_busyAnimation->setGeometry(files.center().x() - kSide / 2, files.top() + 40, kSide, kSide);
    m_queryAnimation->setGeometry(files.center().x() - kSide / 2, files.center().y() - kSide / 2,
                                  kSide, kSide);
}

void CVELMORestoreDlg::ShowLoading(bool on)
{
    m_busyAnimation->setVisible(on);
    if (on)
        m_busyAnimation->raise();
}

// A query counts as busy from the moment it is queued, since m_pendingQuery covers the time before
// the worker picks it up and sets m_bQueryBusy.
bool CVELMORestoreDlg::QueryBusy() const
{
    std::lock_guard lock(m_queryLock);
    return m_bQueryBusy || m_pendingQuery.has_value();
}

// Ends the locked state set while lists load. It is called when the point list has no ready point
// or when the current file query has ended.
void CVELMORestoreDlg::EnableControls(bool restoreAllowed)
{
    m_listRestorePoints->setEnabled(true);
    m_listFiles->setEnabled(true);
    // Unlike the lists and Refresh, the computer box stays disabled while the operation state is
    // 0.
    m_comboComputers->setEnabled(m_app.m_nOperationState != 0);
    m_restore->setEnabled(restoreAllowed);
    m_refresh->setEnabled(true);
}

void CVELMORestoreDlg::OnInitDialog()
{
    m_started = true;
    m_machines.clear();
    m_comboComputers->clear();
    m_comboComputers->setEnabled(false);
    m_restore->setEnabled(false);
    // Makes OnMachineAnswer choose the first computer once the list arrives.
    m_nComputerIndex = 0;
    ShowLoading(true);
    AskForMachines();
}

// Starts the chain from the top. A pending read of restore points is cancelled, because
// OnMachineAnswer schedules a new one for the computer it settles on.
void CVELMORestoreDlg::AskForMachines()
{
    m_machineCall.Renew();
    m_timestampCall.Renew();
    m_scheduler.Stop(m_timestampTimer);
    if (m_app.Client() != nullptr)
        m_app.ServiceCalls().Call(
            this, [](ServiceApi& api) { return api.QueryNewMachineInfo(); },
            [this](ServiceResult result) { m_app.ReportIfLost(result); });
    // The request goes out first and the list is read 500 ms later. Stopping the old timer keeps
    // two polls from running side by side.
    m_scheduler.Stop(m_machineTimer);
    m_machineTimer = m_scheduler.Start(500, true, [this] { OnMachineTimer(); });
}

void CVELMORestoreDlg::OnComputerSelChange()
{
    // A page never shown asks for its lists when it is.
    if (!m_started)
        return;
    const int sel = m_comboComputers->currentIndex();
    if (sel < 0 || sel >= int(m_machines.size()))
        return;
    // Taken before the lists are cleared, while sel still matches m_machines; the file query and
    // the restore request use these two texts.
    m_strMachineGuid = m_machines[sel].m_strMachineGUID;
    m_strMachineName = m_machines[sel].m_strMachineName;
    StopFileQuery();
    // The id indexes m_points, which is emptied below, so it must not keep its old value.
    m_currentPoint = -1;
    m_comboComputers->setEnabled(false);
    m_restore->setEnabled(false);
    m_refresh->setEnabled(false);
    m_listRestorePoints->Clear();
    m_points.clear();
    m_listFiles->Clear();
    m_fileRecords.Clear();
    // Remembered because OnMachineAnswer clears and refills the box, which loses the user's
    // choice.
    m_nComputerIndex = sel;
    ShowLoading(true);
    AskForMachines();
}

void CVELMORestoreDlg::SelectFirstComputer()
{
    // The flag is cleared before anything else, since SelectRestorePoint returns without queuing a
    // query while it is set.
    const bool left = std::exchange(m_released, false);
    if (!m_started) {
        // The first showing asks for the lists: nothing shown before can be stale.
        m_started = true;
        m_app.m_bRestoreRefreshPending = 0;
        m_app.m_nSignInRestoreFlag = 1;
        OnInitDialog();
        return;
    }
    // With an empty box or a query under way, both app flags keep their values, so a later showing
    // can still act on them.
    if (m_comboComputers->count() != 0 && !QueryBusy() &&
        (m_app.m_bRestoreRefreshPending != 0 || m_app.m_nSignInRestoreFlag == 0)) {
        m_app.m_bRestoreRefreshPending = 0;
        m_app.m_nSignInRestoreFlag = 1;
        // Just the first entry is loaded again here; for another computer control goes on to the
        // file relisting below.
        if (m_comboComputers->currentIndex() == 0) {
            OnComputerSelChange();
            return;
        }
    }
    // Back on the page: the current point's files are listed again.
    const int row = PointRow(m_currentPoint);
    // Relists when the page was left, its point is still in the list and no rows are there or on
    // their way.
    if (left && row >= 0 && m_listFiles->RowCount() == 0 && !QueryBusy())
        SelectRestorePoint(row);
}

void CVELMORestoreDlg::ReleaseFiles()
{
    if (!m_started)
        return;
    m_released = true;
    // Stopped before the clearing, so rows already handed over carry an old generation and cannot
    // refill the empty list. m_currentPoint stays, which lets SelectFirstComputer list the same
    // point again.
    StopFileQuery();
    m_listFiles->Clear();
    m_fileRecords.Clear();
    // Comes after both clears, when the memory of the rows and records has been freed.
    GiveFreedMemoryBack();
}

using ListAnswer = std::pair<ServiceResult, Bytes>;

// One step of the computer poll. The first function makes the service call and fills a pair of
// result and data; the second receives that pair in OnMachineAnswer. Without a client the poll
// ends here, as the timer is not started again.
void CVELMORestoreDlg::OnMachineTimer()
{
    if (m_app.Client() == nullptr)
        return;
    m_app.ServiceCalls().CallGated(
        m_machineCall, this,
        [](ServiceApi& api) {
            ListAnswer answer;
            answer.first = api.GetAllMachineInfo(answer.second);
            return answer;
        },
        [this](ListAnswer answer) { OnMachineAnswer(answer.first, answer.second); },
        [this] { OnMachineTimer(); });
}

// A lost service ends the poll, while another failure is tried again after 1000 ms. A list with
// computers fills the box, settles the choice and moves on to the restore points.
void CVELMORestoreDlg::OnMachineAnswer(const ServiceResult& result, const Bytes& blob)
{
    m_app.ReportIfLost(result);
    if (result.Lost())
        return;
    if (!result.Ok()) {
        m_machineTimer = m_scheduler.Start(1000, true, [this] { OnMachineTimer(); });
        return;
    }
    if (blob.empty())
        return;
    CPropertyBag list;
    list.ParseBuffer(blob.data(), blob.size());
    Util_ParseMachineList(list, m_machines);
    m_comboComputers->clear();
    const QString computer = UiQText(restoretext::IDS_COMPUTER);
    for (const CMachineInfo& machine : m_machines)
        m_comboComputers->addItem(computer + Q(machine.m_strMachineName));
    if (m_machines.empty())
        return;
    // The new list may be shorter: a remembered index of 3 with two computers falls back to 0.
    if (m_nComputerIndex >= int(m_machines.size()))
        m_nComputerIndex = 0;
    m_comboComputers->setCurrentIndex(m_nComputerIndex);
    m_strMachineGuid = m_machines[m_nComputerIndex].m_strMachineGUID;
    m_strMachineName = m_machines[m_nComputerIndex].m_strMachineName;
    // Queued ahead of the list's first read.
    if (m_app.Client() != nullptr)
        m_app.ServiceCalls().Call(
            this,
            [guid = m_strMachineGuid](ServiceApi& api) { return api.RequestTimestampList(guid); },
            [this](ServiceResult result) { m_app.ReportIfLost(result); });
    m_timestampCall.Renew();
    m_scheduler.Stop(m_timestampTimer);
    // Gives the service 500 ms to act on the request above before the first read.
    m_timestampTimer = m_scheduler.Start(500, true, [this] { OnTimestampTimer(); });
}

void CVELMORestoreDlg::OnTimestampTimer()
{
    if (m_app.Client() == nullptr)
        return;
    // The GUID and name are captured by value: the call runs off the main thread, where the
    // members may be changing.
    m_app.ServiceCalls().CallGated(
        m_timestampCall, this,
        [guid = m_strMachineGuid, name = m_strMachineName](ServiceApi& api) {
            ListAnswer answer;
            answer.first = api.GetAllTimestampInfo(guid, name, answer.second);
            return answer;
        },
        [this](ListAnswer answer) { OnTimestampAnswer(answer.first, answer.second); },
        [this] { OnTimestampTimer(); });
}

// Same retry rule as for the computers: lost ends the poll, other failures wait 1000 ms.
void CVELMORestoreDlg::OnTimestampAnswer(const ServiceResult& result, const Bytes& blob)
{
    m_app.ReportIfLost(result);
    if (result.Lost())
        return;
    if (!result.Ok()) {
        m_timestampTimer = m_scheduler.Start(1000, true, [this] { OnTimestampTimer(); });
        return;
    }
    std::vector<CDBTimeStampInfo> points;
    CPropertyBag list;
    // An empty or unreadable answer leaves points empty. That is still taken as an answer: the
    // loading picture goes and the controls come back, with no further poll.
    if (!blob.empty() && list.ParseBuffer(blob.data(), blob.size()))
        Util_ParseTimestampList(points, list);
    m_listRestorePoints->Clear();
    m_points.clear();
    ShowLoading(false);
    FillRestorePointList(std::move(points));
}

void CVELMORestoreDlg::FillRestorePointList(std::vector<CDBTimeStampInfo> points)
{
    // Newest first: row r shows the point n - 1 - r, and its id is r.
    std::reverse(points.begin(), points.end());
    // Kept in the order in which the rows are added, so a row's id indexes this vector directly.
    m_points = std::move(points);
    const std::u16string readyText = UiText(restoretext::IDS_RESTOREPOINT_READY);
    const std::u16string preparingText = UiText(restoretext::IDS_RESTOREPOINT_PREPARE);
    ReportBatch rows;
    int first = -1;
    for (const CDBTimeStampInfo& point : m_points) {
        // Status 0 means ready; a point with another status is shown dimmed and cannot be chosen.
        const bool ready = point.m_dwStatus == 0;
        const size_t row = rows.Add(
            {kOtherMark, Util_FormatServiceTime(static_cast<int64_t>(point.m_ullTimeStamp)),
             QString::number(point.m_dwFileNumber).toStdU16String(),
             Util_FormatSizeText(point.m_ullFileSize), ready ? readyText : preparingText});
        rows.Look(row).usable = ready;
        rows.Look(row).dim = !ready;
        // Keeps the first ready row, which is the newest ready point: with statuses 1, 0, 0 from
        // the top, row 1 is chosen.
        if (ready && first < 0)
            first = int(row);
    }
    m_listRestorePoints->Rows().Append(rows);
    // Without a ready point Restore stays pressable: it says that no file is chosen.
    if (first < 0) {
        EnableControls(true);
        return;
    }
    m_listRestorePoints->SetCurrentRow(first);
    SelectRestorePoint(first);
}

// A click on the current point is ignored, which keeps the user's check marks; choosing it again
// would clear and reload its files. Ids are compared because a row number can change when the list
// is sorted.
void CVELMORestoreDlg::OnRestorePointClicked(int row)
{
    if (row < 0 || int(m_listRestorePoints->Rows().Id(row)) == m_currentPoint ||
        !m_listRestorePoints->IsRowUsable(row))
        return;
    SelectRestorePoint(row);
}

// Searches by id, since a point's row need not equal its id once the list is sorted. The loop
// condition also rejects a negative id, so "no current point" gives -1.
int CVELMORestoreDlg::PointRow(int id) const
{
    const ReportRows& points = m_listRestorePoints->Rows();
    for (int row = 0; id >= 0 && row < points.Count(); ++row)
        if (int(points.Id(row)) == id)
            return row;
    return -1;
}

// Moves the radio mark, empties the file list and queues a query for the point's files. The row
// must be a valid one, because its id is used as an index into m_points.
void CVELMORestoreDlg::SelectRestorePoint(int row)
{
    ReportRows& points = m_listRestorePoints->Rows();
    // The old mark goes before the new one is set, so choosing the same point again still ends
    // with the filled mark.
    const int current = PointRow(m_currentPoint);
    if (current >= 0)
        points.SetText(current, 0, kOtherMark);
    points.SetText(row, 0, kCurrentMark);
    m_listRestorePoints->SetCurrentRow(row);
    m_currentPoint = int(points.Id(row));
    StopFileQuery();
    m_listFiles->Clear();
    m_fileRecords.Clear();
    m_listFiles->HeaderCtrl()->SetCheckState(1);
    ShowLoading(false);
    // Chosen while the user is elsewhere: its files are listed when the page is shown again.
    if (m_released)
        return;
    // These stay disabled until FileQueryEnded sees the end of this query and calls
    // EnableControls.
    m_comboComputers->setEnabled(false);
    m_restore->setEnabled(false);
    m_refresh->setEnabled(false);
    m_listFiles->setEnabled(false);
    m_queryAnimation->show();
    m_queryAnimation->raise();
    const CDBTimeStampInfo& point = m_points[size_t(m_currentPoint)];
    FileQuery query;
    // StopFileQuery has already raised the number once: from 4 it goes to 5 there and to 6 here,
    // so rows marked 4 no longer match.
    query.generation = ++m_generation;
    query.machineGuid = m_strMachineGuid;
    query.time = point.m_ullTimeStamp;
    query.files = point.m_dwFileNumber;
    {
        std::lock_guard lock(m_queryLock);
        // There is one slot, not a queue: a point chosen later replaces one the worker has not yet
        // taken.
        m_pendingQuery = query;
    }
    // Wakes a waiting worker, and also one sleeping inside the query that was just stopped.
    m_queryWake.notify_all();
}

// Does not wait for the worker. Clearing the busy flag makes keepGoing return false, and clearing
// the slot drops a query not yet begun. The generation belongs to the main thread, so it is raised
// outside the lock.
void CVELMORestoreDlg::StopFileQuery()
{
    // Rows of a stopped query still on their way are dropped by their generation.
    ++m_generation;
    m_queryAnimation->hide();
    std::lock_guard lock(m_queryLock);
    m_bQueryBusy = false;
    m_pendingQuery.reset();
}

// The body of the worker thread: wait for a query, run it page by page, record how it ended, then
// wait again until the page is destroyed.
void CVELMORestoreDlg::RunFileQueries()
{
    // Linux allows 15 characters plus the terminator for a thread name; this one has 12.
    pthread_setname_np(pthread_self(), "Insert Files");
    std::shared_ptr<ServiceApi> api;
    for (;;) {
        FileQuery query;
        {
            std::unique_lock lock(m_queryLock);
            // The stop flag alone must satisfy the wait, or the destructor's join would hang when
            // no query is pending.
            m_queryWake.wait(lock, [this] { return m_stopThread || m_pendingQuery; });
            if (m_stopThread)
                return;
            // The slot is emptied and the busy flag set under one lock, so QueryBusy cannot see a
            // moment in between and report idle.
            query = std::move(*m_pendingQuery);
            m_pendingQuery.reset();
            m_bQueryBusy = true;
        }
        // The connection is opened with the first query and kept for later ones. If opening fails,
        // this query ends without rows and the next one tries again.
        if (!api)
            api = m_app.OpenServiceForThread();
        bool unlisted = false;
        if (api) {
            FileQueryHooks hooks;
            hooks.keepGoing = [this] {
                std::lock_guard lock(m_queryLock);
                return m_bQueryBusy && !m_stopThread;
            };
            // Waits on the condition variable instead of simply sleeping, so a stop that is
            // notified ends the pause early.
            hooks.sleep = [this](int ms) {
                std::unique_lock lock(m_queryLock);
                m_queryWake.wait_for(lock, std::chrono::milliseconds(ms),
                                     [this] { return !m_bQueryBusy || m_stopThread; });
            };
            // The generation is copied from the query: m_generation belongs to the main thread and
            // may already stand for another point.
            hooks.onPage = [this, generation =
                                      query.generation](std::vector<CRestoreBackupFileItem> files) {
                // The rows' texts are made here, off the window's thread.
                FilePart part;
                for (const CRestoreBackupFileItem& file : files) {
                    const auto [folder, name] = FolderAndName(file.m_strFullPath);
                    // The service lists the time as the server keeps it, the UTC wall clock;
                    // the record keeps that text for the restore list.
                    const std::u16string modified = LocalTimeText(file.m_strLastModifyTime);
                    // The size is passed in KB, so 1536 bytes become 1.5. When the time could not
                    // be converted, the service's own text is shown instead of an empty cell.
                    const size_t row = part.rows.Add(
                        {name, folder, Util_FormatSizeKBText(double(file.m_ullFileSize) / 1024.0),
                         modified.empty() ? file.m_strLastModifyTime : modified,
                         file.m_strVersionValue});
                    // New rows come checked, as the header already shows.
                    part.rows.Look(row).check = Qt::Checked;
                }
                // Read before the move, which leaves the vector without its files.
                const size_t count = files.size();
                part.files = std::move(files);
                m_filled.Add(generation, std::move(part), count, false);
            };
            hooks.reportIfLost = [this](const ServiceResult& r) { m_app.ReportIfLost(r); };
            hooks.openService = [this] { return m_app.OpenServiceForThread(); };
            unlisted = QueryFileList(*api, query.machineGuid, query.time, query.files, hooks) ==
                       FileQueryEnd::Unlisted;
        }
        {
            // Recorded before the final hand-over below, because TakeFileRows reads m_queryEnd as
            // soon as it sees that the query is done.
            std::lock_guard lock(m_queryLock);
            m_bQueryBusy = false;
            m_queryEnd = {query.generation, unlisted};
        }
        // An empty part marked as done ends each query, even one that was stopped or found no
        // files. Without it the window would keep its controls disabled.
        m_filled.Add(query.generation, {}, 0, true);
    }
}

void CVELMORestoreDlg::TakeFileRows()
{
    RowHandOver<FilePart>::Taken taken = m_filled.Take(kFileRowsAtOnce);
    // Checked before the list is touched, so rows of an earlier point do not mix with those of the
    // current one.
    if (taken.generation != m_generation)
        return; // rows of a point no longer chosen
    ReportRows& list = m_listFiles->Rows();
    ReportBatch rows;
    for (FilePart& part : taken.parts) {
        // One icon per file type, looked up once.
        for (size_t row = 0; row < part.rows.Rows(); ++row) {
            // Icons are set here and not by the worker, since the list and its icons belong to the
            // window's thread.
            const std::u16string_view name = part.rows.Text(row, 0);
            part.rows.Look(row).icon =
                list.IconIndex(m_icons.IconFor(QStringView(name.data(), qsizetype(name.size()))));
        }
        // Records are added in the same order as their rows. GetPersistFilePath finds a record by
        // its row's id, so a skipped or reordered record would restore the wrong file.
        for (const CRestoreBackupFileItem& file : part.files)
            m_fileRecords.Add(file);
        rows.Append(std::move(part.rows));
    }
    list.Append(rows);
    if (!taken.done)
        return;
    bool unlisted = false;
    {
        std::lock_guard lock(m_queryLock);
        // m_queryEnd holds just the latest end, so its generation must match before its failure
        // flag is believed.
        unlisted = m_queryEnd.first == taken.generation && m_queryEnd.second;
    }
    FileQueryEnded(taken.generation, unlisted);
}

void CVELMORestoreDlg::OnFileCheckChanged(int row)
{
    ReportRows& files = m_listFiles->Rows();
    const auto state = Qt::CheckState(files.Check(row));
    const std::vector<int> selected = m_listFiles->SelectedRows();
    // With rows 2, 3 and 5 selected, a click on the box of row 3 gives all three its new state,
    // while a click on row 4 changes that row alone. The binary search relies on the selected rows
    // being in ascending order.
    if (selected.size() > 1 && std::binary_search(selected.begin(), selected.end(), row))
        files.SetChecks(selected, state);
    // Stops at the first row that is not fully checked, which is enough to clear the header box.
    bool all = true;
    for (int i = 0; i < files.Count() && all; ++i)
        all = files.Check(i) == Qt::Checked;
    m_listFiles->HeaderCtrl()->SetCheckState(all ? 1 : 0);
}

// A state of 1 checks all rows and another value unchecks them; the header box takes the same
// value, so the two agree.
void CVELMORestoreDlg::SelectAll(int newState)
{
    m_listFiles->Rows().SetAllChecks(newState == 1 ? Qt::Checked : Qt::Unchecked);
    m_listFiles->HeaderCtrl()->SetCheckState(newState);
}

void CVELMORestoreDlg::FileQueryEnded(uint64_t generation, bool unlisted)
{
    if (generation != m_generation)
        return;
    // The index is tested first, because -1 would read outside m_points. Restore is enabled only
    // for a point whose status is 0.
    const bool ready = m_currentPoint >= 0 && m_points[size_t(m_currentPoint)].m_dwStatus == 0;
    EnableControls(ready);
    m_queryAnimation->hide();
    if (unlisted)
        m_app.Environment().prompter.ShowMessage({UiText(restoretext::IDS_FILE_LIST_FAILED),
                                                  UiText(restoretext::IDS_VELMO),
                                                  BoxIcon::Exclamation, BoxButtons::Ok});
}

std::u16string CVELMORestoreDlg::BrowseRestoreFolder()
{
    // Qt's own dialog, run through the prompter like every modal window of the program, so the
    // exit and the tray find it and a scripted run can answer it.
    QFileDialog dialog(this, QStringLiteral("Select Restore Folder:"));
    dialog.setObjectName(QStringLiteral("SelectRestoreFolder"));
    // With a native dialog, Qt's own child widgets, such as the button looked up below, would not
    // be there to adjust.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Opens at the top of the folder tree, not wherever the program was started.
    dialog.setDirectory(QDir::rootPath());
    // The dialog's new-folder button speaks the program's language.
    if (auto* newFolder = dialog.findChild<QWidget*>(QStringLiteral("newFolderButton")))
        newFolder->setToolTip(UiQText(restoretext::IDS_NEW_FOLDER));
    if (m_app.Environment().prompter.RunModal(dialog) != kIdOk)
        return {};
    // Directory mode lets the user choose one folder, so the first entry is the answer. An empty
    // text means that nothing was chosen.
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? std::u16string() : chosen.first().toStdU16String();
}

// Collects the checked files and lets PrepareRestore put its questions through the seams.
// Submitting does not report success: the outcome comes back later through requestDone, which may
// emit restoreStarted.
void CVELMORestoreDlg::GetPersistFilePath()
{
    if (m_comboComputers->count() == 0)
        return;
    std::vector<CRestoreBackupFileItem> checked;
    const ReportRows& files = m_listFiles->Rows();
    // Goes from row to id to record, so the right files are taken even when sorting has moved the
    // rows.
    for (int row = 0; row < files.Count(); ++row)
        if (files.Check(row) == Qt::Checked)
            checked.push_back(m_fileRecords.Record(files.Id(row)));
    const std::u16string user = qEnvironmentVariable("USER").toStdU16String();
    RestorePrepareSeams seams{
        m_app.Environment().prompter, chooseDestination, browseFolder, FreeBytesAt,
        [user](const std::vector<std::u16string>& paths) { return MissingVolumes(paths, user); }};
    // Called even when no file is checked, so that this case is answered there. It also learns
    // whether files are listed at all and whether the first computer in the box is the chosen one.
    std::optional<CDownLoadData> request =
        PrepareRestore(m_app.m_nOperationState, !m_fileRecords.Empty(), checked,
                       m_comboComputers->currentIndex() == 0, seams);
    // An empty optional means there is nothing to submit, and the page stays as it is.
    if (request)
        m_requests->Submit(std::move(*request), m_strMachineGuid, m_strMachineName);
}

} // namespace velmo::desktop
