/*
 * Runs the backup-set page: a list of folder records above a list of the current folder's files,
 * both with check boxes. Choosing a folder asks a loader thread for its files; the rows come back
 * through m_listed, carry a generation number and are dropped when that number is no longer
 * current. Finished listings are cached by path and shared, not copied. Before the current folder
 * changes or a save starts, StoreFileSelection writes the boxes back into the record. Saving hides
 * the controls until a timer sees the saver's answer, and then carries out the requested page
 * change.
 */
#include "desktop/pages/busets_page.h"

#include <algorithm>

#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPixmap>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>

#include "catalogue/key_lists.h"
#include "desktop/pages/busets_texts.h"
#include "desktop/pages/choose_folder_dlg.h"
#include "desktop/pages/default_folders.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/file_type_info.h"
#include "desktop/shell/freed_memory.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/window_texts.h"
#include "foundation/thread_lib.h"

namespace velmo::desktop
{

namespace
{

constexpr int kMargin = 8;

// Row states are 0 for none, 1 for some and 2 for all files selected. RowState translates back,
// and any other value counts as unchecked.
Qt::CheckState CheckOf(int state)
{
    return state == 2 ? Qt::Checked : state == 1 ? Qt::PartiallyChecked : Qt::Unchecked;
}

// True when the point (viewport coordinates) falls on the check box of a row's first cell.
bool OnCheckBox(const CVELMOListCtrl& list, const QPoint& point)
{
    const QModelIndex index = list.indexAt(point);
    if (!index.isValid() || index.column() != 0)
        return false;
    // The box is widened by two pixels on each side, so a click just beside it still counts.
    return list.CheckBoxRect(index.row()).adjusted(-2, -2, 2, 2).contains(point);
}

// The view points into the string's own buffer and is valid only while that string lives. A
// temporary is fine as an argument, since it lasts until the call ends.
std::u16string_view View(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size())};
}

// Rebuilds the selected count and size from the rows' flags. The totals over all files are left
// alone, as they do not depend on the boxes.
void Recount(FolderListing& listing)
{
    listing.selectedFiles = 0;
    listing.selectedKilobytes = 0;
    for (const FileRow& row : listing.rows)
        if (row.checked) {
            ++listing.selectedFiles;
            listing.selectedKilobytes += row.kilobytes;
        }
}

} // namespace

CVELMOBUSetsPageDlg::CVELMOBUSetsPageDlg(CVELMOGUIApp& app, BackupSetPageHost& host,
                                         QWidget* parent)
    : QWidget(parent), m_app(app), m_host(host), m_scheduler(app.Environment().scheduler),
      m_listing(std::make_shared<FolderListing>()),
      m_saver([&app] { return app.OpenServiceForThread(); },
              [&app](const ServiceResult& result) { app.ReportIfLost(result); }),
      m_listed([this] {
          // Rows are added on the loader thread, but widgets may be touched only on the GUI
          // thread. The queued call moves the work there.
          QMetaObject::invokeMethod(this, &CVELMOBUSetsPageDlg::TakeListedRows,
                                    Qt::QueuedConnection);
      })
{
    KeyFilter::Apply(this, KeyFilter::kAll);
    m_icons = FileTypeIcons(style()->standardIcon(QStyle::SP_FileIcon));
    setObjectName(QStringLiteral("155"));
    resize(DialogUnitsToPixels(412, 251));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    // The records have to be read before RefreshFolderList, further down, builds one row from each
    // of them.
    ReadFolderRecords();

    m_selectFolders = new QPushButton(UiQText(busetstext::IDC_BTN_CHOOSE_FOLDER), this);
    m_selectFolders->setObjectName(QStringLiteral("1136"));
    m_selectFolders->setGeometry(DialogUnitsRect(5, 5, 85, 16));
    m_startBackup = new QPushButton(UiQText(busetstext::IDC_BACKUPBTN_BACKUP), this);
    m_startBackup->setObjectName(QStringLiteral("1158"));
    m_startBackup->setGeometry(DialogUnitsRect(233, 5, 85, 16));
    m_schedule = new QPushButton(UiQText(busetstext::IDC_BACKUPBTN_SCHEDULE), this);
    m_schedule->setObjectName(QStringLiteral("1159"));
    m_schedule->setGeometry(DialogUnitsRect(322, 5, 85, 16));
    for (QPushButton* button : {m_selectFolders, m_startBackup, m_schedule})
        button->setAutoDefault(false);
    connect(m_selectFolders, &QPushButton::clicked, this, &CVELMOBUSetsPageDlg::OnSelectFolders);
    connect(m_startBackup, &QPushButton::clicked, this, &CVELMOBUSetsPageDlg::OnStartBackup);
    connect(m_schedule, &QPushButton::clicked, this, &CVELMOBUSetsPageDlg::OnScheduleBackup);

    m_folderList = new CVELMOListCtrl(CVELMOListCtrl::kModeBackupFolders, this);
    m_folderList->setObjectName(QStringLiteral("1092"));
    m_folderList->setGeometry(DialogUnitsRect(5, 25, 402, 100));
    m_fileList = new CVELMOListCtrl(CVELMOListCtrl::kModeBackupFiles, this);
    m_fileList->setObjectName(QStringLiteral("1150"));
    m_fileList->setGeometry(DialogUnitsRect(5, 130, 402, 116));
    InitFolderList();
    InitFileList();
    m_app.m_knownFolderNames = BuildKnownFolderNames();
    RefreshFolderList();
    m_app.m_nSelectedFolderCount = CountSelectedFolders(m_records);

    m_loadingAnimation = new QProgressBar(this);
    m_loadingAnimation->setRange(0, 0);
    m_loadingAnimation->setTextVisible(false);
    m_loadingAnimation->hide();
    m_savingAnimation = new CBusyPicture(this);
    m_savingAnimation->hide();
    m_savingText = new QLabel(UiQText(busetstext::IDS_SAVE_CHANGE), this);
    m_savingText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_savingText->setStyleSheet(QStringLiteral("color: black; background: transparent"));
    m_savingText->hide();
    LayoutControls();

    connect(&m_saver, &BackupSetSaver::saved, this, &CVELMOBUSetsPageDlg::OnSaved);

    // This function ends the loader wherever it is: the flag and the new generation make keepGoing
    // false inside a listing, and the event wakes a loader that is waiting for work.
    m_loaderId = ThreadLib::Create(&CVELMOBUSetsPageDlg::ThreadFunc, this, [this] {
        m_stop = true;
        ++m_generation;
        m_loadEvent.Set();
    });
    if (m_loaderId != 0) {
        ThreadLib::SetName(u"LoadFilesThread", m_loaderId);
        ThreadLib::Resume(m_loaderId);
    }
}

CVELMOBUSetsPageDlg::~CVELMOBUSetsPageDlg()
{
    // The timers' functions and the loader all use this object, so they are stopped before its
    // members go away.
    if (m_loadTimer != 0)
        m_scheduler.Stop(m_loadTimer);
    if (m_saveTimer != 0)
        m_scheduler.Stop(m_saveTimer);
    if (m_loaderId != 0)
        ThreadLib::Kill(m_loaderId, ThreadLib::kKillWaitMs);
}

// Fills m_records from the service's serialized list. With no client, a failed call, an empty
// answer or one that does not parse, the records stay as they were and the page opens without an
// error of its own.
void CVELMOBUSetsPageDlg::ReadFolderRecords()
{
    ServiceApi* client = m_app.Client();
    if (client == nullptr)
        return;
    Bytes blob;
    const ServiceResult result = client->GetBackupFolderList(blob);
    m_app.ReportIfLost(result);
    if (!result.Ok() || blob.empty())
        return;
    CPropertyBag list;
    if (list.ParseBuffer(blob.data(), blob.size()))
        Util_ParseFolderList(m_records, list);
}

void CVELMOBUSetsPageDlg::InitFolderList()
{
    m_folderList->SetColumns({{&busetstext::IDS_FLODER_NAME, 150},
                              {&busetstext::IDS_FLOFER_FILES, 105},
                              {&busetstext::IDS_FLOFER_SIZES, 100},
                              {&busetstext::IDS_FLOFER_PATH, 226}},
                             {1, 2});
    // The whole name and path where a long folder name makes their columns cut them.
    m_folderList->Rows().SetTipColumns({0, 3});
    m_folderList->ShareWidth({0, 3});
    m_folderList->setTextElideMode(Qt::ElideMiddle);
    m_folderList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Row i shows record i: this list never sorts.
    m_folderList->header()->setSectionsClickable(false);
    m_folderList->HeaderCtrl()->SetCheckBoxMode(CVELMOHeaderCtrl::kModeFolders, this);
    m_folderList->HeaderCtrl()->SetCheckState(1);
    m_folderList->viewport()->installEventFilter(this);
    m_folderList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_folderList, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
        const int row = m_folderList->RowAt(point);
        // Right clicks pass through eventFilter to the list and can move its selection, so the
        // current folder's row is selected again. Refresh acts on that folder only, which is why
        // it is enabled just when the click fell on its row.
        if (m_current >= 0)
            m_folderList->SelectRow(m_current);
        QMenu menu(this);
        QAction* refresh = menu.addAction(UiQText(busetstext::IDC_BACKUP_REFRESH));
        refresh->setEnabled(RefreshEnabledFor(row));
        // A menu closed without a choice returns null, which never equals refresh.
        if (menu.exec(m_folderList->viewport()->mapToGlobal(point)) == refresh)
            OnRefresh();
    });
}

void CVELMOBUSetsPageDlg::InitFileList()
{
    m_fileList->SetColumns({{&busetstext::IDS_FILE_NAME, 150},
                            {&busetstext::IDS_FILE_FOLDER, 100},
                            {&busetstext::IDS_FILE_SIZE, 100},
                            {&busetstext::IDS_FILE_TYPE, 100},
                            {&busetstext::IDS_FILE_DATE, 131}},
                           {2});
    // Sizes, types and dates show whole; names and folders share the rest and keep both ends
    // readable when cut.
    // The whole name and folder where their columns cut them.
    m_fileList->Rows().SetTipColumns({0, 1});
    m_fileList->ShareWidth({0, 1}, {{4, kWidestTimeText}});
    m_fileList->setTextElideMode(Qt::ElideMiddle);
    m_fileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_fileList->HeaderCtrl()->SetCheckBoxMode(CVELMOHeaderCtrl::kModeFiles, this);
    m_fileList->HeaderCtrl()->SetCheckState(1);
    m_fileList->viewport()->installEventFilter(this);
    connect(m_fileList, &CVELMOListCtrl::rowCheckToggled, this,
            &CVELMOBUSetsPageDlg::OnFileChecked);
}

void CVELMOBUSetsPageDlg::LayoutControls()
{
    const int width = this->width();
    const int top = kMargin;
    m_selectFolders->move(kMargin, top);
    m_startBackup->move(m_startBackup->x(), top);
    m_schedule->setGeometry(m_schedule->x(), top,
                            std::max(m_schedule->width(), width - kMargin - m_schedule->x()),
                            m_schedule->height());
    const int listTop = top + m_selectFolders->height() + kMargin;
    m_folderList->setGeometry(kMargin, listTop, width - 2 * kMargin, m_folderList->height());
    // QRect's bottom() is the last row inside, one less than top plus height. A list at 40 with
    // height 200 has bottom 239, so the file list starts at 239 + 1 + 8 = 248.
    const int filesTop = m_folderList->geometry().bottom() + 1 + kMargin;
    m_fileList->setGeometry(kMargin, filesTop, width - 2 * kMargin,
                            std::max(40, height() - kMargin - filesTop));
    const QPoint centre = m_fileList->geometry().center();
    m_loadingAnimation->setGeometry(centre.x() - 50, centre.y() - 4, 100, 9);
    m_savingAnimation->setGeometry(width / 2 - 16, height() / 2 - 32, 32, 32);
    m_savingText->setGeometry(width * 3 / 8, height() / 2 + 8, width / 4,
                              std::max(height() / 8, 20));
}

void CVELMOBUSetsPageDlg::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The saving text is the last control the constructor makes. Once it exists, LayoutControls
    // can touch the others as well; a resize before that has nothing to lay out.
    if (m_savingText != nullptr)
        LayoutControls();
}

bool CVELMOBUSetsPageDlg::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick)
        return QWidget::eventFilter(watched, event);
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint point = mouse->position().toPoint();
    // Left clicks on the folder list are handled here and kept from the view, so OnFolderListClick
    // alone decides which row is selected. The second press of a double click is swallowed without
    // action, so a double click on a box switches it once.
    if (watched == m_folderList->viewport() && mouse->button() == Qt::LeftButton) {
        if (type == QEvent::MouseButtonPress)
            OnFolderListClick(m_folderList->RowAt(point), OnCheckBox(*m_folderList, point));
        return true;
    }
    if (watched == m_fileList->viewport() && mouse->button() == Qt::RightButton &&
        type == QEvent::MouseButtonPress && OnCheckBox(*m_fileList, point)) {
        OnFileListRClick(m_fileList->RowAt(point));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- The folder list ----

int CVELMOBUSetsPageDlg::RowState(int row) const
{
    // Callers may pass -1 for "no current folder"; it reads as unchecked.
    if (row < 0 || row >= m_folderList->RowCount())
        return 0;
    const int state = m_folderList->Rows().Check(row);
    return state == Qt::Checked ? 2 : state == Qt::PartiallyChecked ? 1 : 0;
}

void CVELMOBUSetsPageDlg::SetRowState(int row, int state)
{
    m_folderList->Rows().SetCheck(row, CheckOf(state));
}

void CVELMOBUSetsPageDlg::WriteFolderCells(int row, uint32_t selected, uint32_t total,
                                           double selectedKb)
{
    if (row < 0 || row >= m_folderList->RowCount())
        return;
    ReportRows& folders = m_folderList->Rows();
    folders.SetText(row, 1, View(QStringLiteral("%1/%2").arg(selected).arg(total)));
    folders.SetText(row, 2, Util_FormatSizeText(static_cast<uint64_t>(selectedKb * 1024)));
}

void CVELMOBUSetsPageDlg::WriteCurrentCells()
{
    WriteFolderCells(m_current, m_listing->selectedFiles, m_listing->totalFiles,
                     m_listing->selectedKilobytes);
}

// Partly checked rows count as checked, and just state 0 fails. The current row is left out
// because callers know its new state already, so with a single folder the answer is true.
bool CVELMOBUSetsPageDlg::AreOtherRowsChecked() const
{
    for (int row = 0; row < m_folderList->RowCount(); ++row)
        if (row != m_current && RowState(row) == 0)
            return false;
    return true;
}

void CVELMOBUSetsPageDlg::SetFolderHeader(int state)
{
    if (m_folderList->HeaderCtrl()->CheckState() != state)
        m_folderList->HeaderCtrl()->SetCheckState(state);
}

CVELMOHeaderCtrl* CVELMOBUSetsPageDlg::FolderListHeader()
{
    return m_folderList->HeaderCtrl();
}

void CVELMOBUSetsPageDlg::RefreshFolderList()
{
    m_folderList->Clear();
    if (m_app.m_nFirstRunFlag == 0 && !m_defaultsApplied) {
        // The first run's defaults replace the service's selection once; a later refresh (after
        // the chooser) keeps what the user chose.
        m_defaultsApplied = true;
        std::vector<CBackupFolderInfo> defaults = GetDefaultFolders();
        if (!defaults.empty()) {
            m_records = std::move(defaults);
            SendFirstRunFolders();
        }
    }
    bool allChecked = true;
    ReportBatch rows;
    for (const CBackupFolderInfo& record : m_records) {
        // The record stores kilobytes times 10000. A value of 15000 is 1.5 KB, and times 1024 that
        // gives 1536 bytes.
        const std::u16string size = Util_FormatSizeText(
            static_cast<uint64_t>(static_cast<double>(record.m_ullFileSize) / 10000 * 1024));
        const std::u16string count = QString::number(record.m_dwFileCount).toStdU16String();
        std::u16string files;
        std::u16string selected = size;
        switch (record.m_dwCheckFlag) {
        case 2:
            // A fully selected folder of three files shows "3/3". With a count of 0 both cells
            // show "-", as they do while a folder is being read.
            files = record.m_dwFileCount != 0 ? count + u"/" + count : u"-";
            selected = record.m_dwFileCount != 0 ? size : u"-";
            break;
        case 1:
            files = QString::number(record.m_unCheckFiles.size()).toStdU16String() + u"/" + count;
            break;
        default:
            files = u"0/" + count;
            // One unselected folder is enough to clear the check box in the header.
            allChecked = false;
            break;
        }
        std::u16string path = record.m_strFolderPath;
        if (!path.ends_with(u'/'))
            path += u'/';
        const size_t row = rows.Add({record.m_strName, files, selected, path});
        if (record.m_dwCheckFlag <= 2)
            rows.Look(row).check = uint8_t(CheckOf(static_cast<int>(record.m_dwCheckFlag)));
    }
    // One row is added per record and in the same order, so a row number can be used directly as
    // an index into m_records.
    m_folderList->Rows().Append(rows);
    if (!allChecked)
        SetFolderHeader(0);
}

// Sends the records over the page's own client and waits for the answer, while later saves go
// through m_saver. A lost service is left to ReportIfLost; a refusal shows the page's message. The
// result is true only when the service accepted the list.
bool CVELMOBUSetsPageDlg::SendFirstRunFolders()
{
    ServiceApi* client = m_app.Client();
    if (client == nullptr)
        return false;
    const ServiceResult result = client->AddNewFolder(1, BuildFolderListBlob(m_records));
    m_app.ReportIfLost(result);
    if (result.Lost())
        return false;
    m_app.m_nSelectedFolderCount = CountSelectedFolders(m_records);
    if (!result.Ok())
        ShowNotSaved();
    return result.Ok();
}

void CVELMOBUSetsPageDlg::CancelLoading()
{
    if (!m_loading)
        return;
    // The loader sees the new number within ten files; its late rows carry the old one.
    ++m_generation;
    m_loading = false;
    // A kept listing being shown again stays whole; one being read is not.
    if (!std::exchange(m_showingKept, false))
        m_listing->complete = false;
    // The counts of a folder read halfway would be wrong, so its cells go back to "-". The listing
    // is marked incomplete for the same reason: StoreFileSelection then relies on the row's box
    // and does not cache it.
    if (m_current >= 0 && m_current < m_folderList->RowCount()) {
        m_folderList->Rows().SetText(m_current, 1, u"-");
        m_folderList->Rows().SetText(m_current, 2, u"-");
    }
}

void CVELMOBUSetsPageDlg::SwitchCurrentFolder(int row)
{
    // Both calls work on the folder being left, so they come before m_current moves.
    // StoreFileSelection ignores any folder but the current one, and CancelLoading resets the
    // cells of the current row.
    StoreFileSelection(m_current);
    CancelLoading();
    m_previous = m_current;
    m_current = row;
}

void CVELMOBUSetsPageDlg::OnFolderListClick(int row, bool onCheckBox)
{
    // The load mode tells how listed files get their boxes: 1 checks them all, 0 clears them all,
    // -1 follows the record. A plain click follows the record.
    m_loadMode = -1;
    m_folderList->clearSelection();
    if (onCheckBox && row >= 0) {
        if (row == m_current) {
            if (!m_loading) {
                // A partly checked row has state 1, not 0, so a click on its box clears it. A
                // further click then selects everything.
                const bool check = RowState(row) == 0;
                CheckAllFileRows(check);
                ToggleRow(row, check);
                WriteCurrentCells();
            }
        } else {
            SwitchCurrentFolder(row);
            const bool check = RowState(row) == 0;
            ToggleRow(row, check);
            // The files of this folder are not listed yet, so the click is remembered here and
            // applied to each row as it arrives.
            m_loadMode = check ? 1 : 0;
            RequestLoad();
            StartLoadTimer();
        }
    } else if (row != m_current) {
        // A click below the last row gives -1. The old folder is still stored, and RequestLoad
        // then just empties the file list.
        SwitchCurrentFolder(row);
        m_fileList->HeaderCtrl()->SetCheckState(row >= 0 && RowState(row) == 2 ? 1 : 0);
        RequestLoad();
    }
    if (m_current >= 0 && m_current < m_folderList->RowCount()) {
        m_folderList->SelectRow(m_current);
        m_folderList->SetCurrentRow(m_current);
    }
}

void CVELMOBUSetsPageDlg::ToggleRow(int row, bool check)
{
    SetRowState(row, check ? 2 : 0);
    m_fileList->HeaderCtrl()->SetCheckState(check ? 1 : 0);
    m_allFiles = check ? 1 : 0;
    // Clearing one folder always clears the folder header. Checking one sets it only if no other
    // row is unchecked. The row passed must be the current one, because AreOtherRowsChecked skips
    // m_current.
    if (!check)
        SetFolderHeader(0);
    else if (AreOtherRowsChecked())
        SetFolderHeader(1);
}

void CVELMOBUSetsPageDlg::SelectAllFolders(int check)
{
    if (m_folderList->RowCount() == 0)
        return;
    // There must be a current folder whose files can be shown, so the first one is taken when none
    // was chosen.
    if (m_current < 0)
        m_current = 0;
    if (check == 1) {
        m_folderList->setFocus();
        m_folderList->SelectRow(m_current);
        m_loadMode = 1;
        for (int row = 0; row < m_folderList->RowCount(); ++row) {
            SetRowState(row, 2);
            // The flag is written into each record here, since StoreFileSelection would later
            // update the current folder alone and the others would be sent with their old state.
            m_records[row].m_dwCheckFlag = 2;
        }
        m_fileList->HeaderCtrl()->SetCheckState(1);
        m_allFiles = 1;
        RequestLoad();
        StartLoadTimer();
        return;
    }
    for (int row = 0; row < m_folderList->RowCount(); ++row) {
        SetRowState(row, 0);
        m_records[row].m_dwCheckFlag = 0;
    }
    CancelLoading();
    m_fileList->Clear();
    // The old listing may also be held by m_cache, so a new object is made instead of changing the
    // shared one. Cached listings can stay: their boxes are set anew from the record's flag when
    // they are shown again.
    m_listing = std::make_shared<FolderListing>();
    m_listing->complete = false;
    m_fileList->HeaderCtrl()->SetCheckState(0);
    m_allFiles = 0;
    m_folderList->setFocus();
    m_folderList->clearSelection();
    // With no current folder, a following StoreFileSelection does nothing, so the cleared flags
    // cannot be overwritten from the emptied file list.
    m_current = -1;
}

bool CVELMOBUSetsPageDlg::RefreshEnabledFor(int row) const
{
    return m_current >= 0 && row == m_current && m_folderList->isEnabled() &&
           m_fileList->isEnabled() && !m_loading;
}

void CVELMOBUSetsPageDlg::OnRefresh()
{
    if (m_current < 0)
        return;
    const std::u16string path = m_records[m_current].m_strFolderPath;
    if (m_cache.contains(path)) {
        // The boxes go into the record first, so the fresh listing can restore them. Erasing has
        // to come second, because StoreFileSelection puts a complete listing back into the cache.
        StoreFileSelection(m_current);
        m_cache.erase(path);
    }
    if (!m_loading) {
        // Read again as the record now says, whatever the last click asked for.
        m_loadMode = -1;
        RequestLoad();
    }
}

// ---- Listing ----

void CVELMOBUSetsPageDlg::RequestLoad()
{
    // The new number makes whatever is still under way outdated: a running listing stops at its
    // next check, and rows or queued calls with the old number are ignored.
    const int generation = ++m_generation;
    m_fileList->Clear();
    m_showingKept = false;
    m_listing = std::make_shared<FolderListing>();
    m_listing->complete = false;
    if (m_current < 0 || m_current >= static_cast<int>(m_records.size())) {
        m_loading = false;
        return;
    }
    m_loading = true;
    m_fileList->setEnabled(false);
    m_loadingAnimation->show();
    m_loadingAnimation->raise();
    const CBackupFolderInfo& record = m_records[m_current];
    if (auto kept = m_cache.find(record.m_strFolderPath); kept != m_cache.end()) {
        // Shown again from the one copy kept, as the record and the click now say.
        m_listing = kept->second;
        // Without a select-all click the record decides: flag 2 checks each row, flag 0 clears
        // each row, and flag 1 keeps the box the row had when it was last shown.
        for (FileRow& row : m_listing->rows)
            row.checked = m_loadMode == 1   ? true
                          : m_loadMode == 0 ? false
                                            : record.m_dwCheckFlag == 2 ||
                                                  (record.m_dwCheckFlag == 1 && row.checked);
        Recount(*m_listing);
        m_showingKept = true;
        ShowKeptRows(generation);
        return;
    }
    m_folderList->Rows().SetText(m_current, 1, u"-");
    m_folderList->Rows().SetText(m_current, 2, u"-");
    LoadRequest request;
    request.generation = generation;
    // The loader gets its own copy of the record, so the page can change m_records while the
    // listing runs.
    request.record = record;
    {
        std::lock_guard<std::mutex> guard(m_requestLock);
        // There is one request slot. If the user clicks through several folders quickly, a request
        // the loader has not taken yet is replaced and that folder is never read.
        m_request = std::move(request);
    }
    m_loadEvent.Set();
}

// Shows one batch and queues itself for the next, so the window can handle clicks in between. The
// list's row count is the place to go on from: with batches of 100, a listing of 250 rows needs
// three calls, ending at 100, 200 and 250. A change of folder in between ends the chain through
// the generation test.
void CVELMOBUSetsPageDlg::ShowKeptRows(int generation)
{
    if (generation != m_generation.load())
        return;
    ShowRows(size_t(m_fileList->RowCount()));
    if (size_t(m_fileList->RowCount()) < m_listing->rows.size()) {
        QMetaObject::invokeMethod(
            this, [this, generation] { ShowKeptRows(generation); }, Qt::QueuedConnection);
        return;
    }
    m_showingKept = false;
    OnFilesDone(generation, true);
}

void CVELMOBUSetsPageDlg::ShowRows(size_t first)
{
    ReportRows& list = m_fileList->Rows();
    const std::vector<FileRow>& rows = m_listing->rows;
    // Rows are appended in listing order from the first one not shown. The list's row ids are
    // later used as indexes into listing.rows, so no row may be skipped or added twice.
    const size_t end = std::min(rows.size(), first + size_t(kRowsPerBatch));
    ReportBatch batch;
    for (size_t i = first; i < end; ++i) {
        const FileRow& row = rows[i];
        const size_t added =
            batch.Add({row.name, row.folder, row.sizeText, row.typeName, row.dateText});
        RowLook& look = batch.Look(added);
        look.check = row.checked ? Qt::Checked : Qt::Unchecked;
        look.icon = list.IconIndex(
            m_icons.IconFor(QStringView(row.name.data(), qsizetype(row.name.size()))));
    }
    list.Append(batch);
}

unsigned CVELMOBUSetsPageDlg::ThreadFunc(void* self)
{
    static_cast<CVELMOBUSetsPageDlg*>(self)->LoaderLoop();
    return 0;
}

void CVELMOBUSetsPageDlg::LoaderLoop()
{
    while (true) {
        m_loadEvent.Wait();
        if (m_stop)
            return;
        std::optional<LoadRequest> request;
        {
            std::lock_guard<std::mutex> guard(m_requestLock);
            // Swapping empties the slot under the lock. A wake-up that finds nothing in it goes
            // back to waiting.
            request.swap(m_request);
        }
        if (!request)
            continue;
        const int generation = request->generation;
        const auto keepGoing = [this, generation] {
            return !m_stop && m_generation.load() == generation;
        };
        bool complete = false;
        try {
            complete = ListFolderFiles(request->record, keepGoing,
                                       [this, generation](std::vector<FileRow> rows) {
                                           const size_t count = rows.size();
                                           m_listed.Add(uint64_t(generation), std::move(rows),
                                                        count, false);
                                       })
                           .complete;
        } catch (const std::exception&) {
            // A listing that throws ends as incomplete. The closing entry below is still sent, so
            // the page leaves its loading state.
            complete = false;
        }
        {
            std::lock_guard<std::mutex> guard(m_requestLock);
            // The result is stored before the closing entry is added, because TakeListedRows reads
            // it as soon as it sees that entry.
            m_listedEnd = {generation, complete && keepGoing()};
        }
        m_listed.Add(uint64_t(generation), {}, 0, true);
    }
}

void CVELMOBUSetsPageDlg::TakeListedRows()
{
    RowHandOver<std::vector<FileRow>>::Taken taken = m_listed.Take(size_t(kRowsPerBatch));
    const int generation = int(taken.generation);
    if (generation != m_generation.load() || m_current < 0)
        return; // rows of a folder no longer shown
    const CBackupFolderInfo& record = m_records[m_current];
    FolderListing& listing = *m_listing;
    for (std::vector<FileRow>& rows : taken.parts)
        for (FileRow& row : rows) {
            // The same rule as for a kept listing in RequestLoad, but with flag 1 the box comes
            // from the row as the loader delivered it.
            row.checked = m_loadMode == 1   ? true
                          : m_loadMode == 0 ? false
                                            : record.m_dwCheckFlag == 2 ||
                                                  (record.m_dwCheckFlag == 1 && row.checked);
            ++listing.totalFiles;
            listing.totalKilobytes += row.kilobytes;
            if (row.checked) {
                ++listing.selectedFiles;
                listing.selectedKilobytes += row.kilobytes;
            }
            listing.rows.push_back(std::move(row));
        }
    taken.parts.clear();
    while (size_t(m_fileList->RowCount()) < listing.rows.size())
        ShowRows(size_t(m_fileList->RowCount()));
    if (!taken.done)
        return;
    bool complete = false;
    {
        std::lock_guard<std::mutex> guard(m_requestLock);
        // The generation is compared as well, since the loader may have finished another listing
        // and replaced the pair since these rows were taken.
        complete = m_listedEnd.first == generation && m_listedEnd.second;
    }
    OnFilesDone(generation, complete);
}

void CVELMOBUSetsPageDlg::OnFilesDone(int generation, bool complete)
{
    if (generation != m_generation.load())
        return;
    m_loading = false;
    m_loadingAnimation->hide();
    m_fileList->setEnabled(true);
    // The page is usable again even after a failed listing, but such a listing is neither cached
    // nor counted, and the folder's cells keep their "-".
    if (!complete || m_current < 0)
        return;
    m_listing->complete = true;
    // The cache and m_listing now share one object, so later box changes in this folder show in
    // the cached listing too.
    m_cache[m_records[m_current].m_strFolderPath] = m_listing;
    WriteCurrentCells();
    const uint32_t total = m_listing->totalFiles;
    const uint32_t selected = m_listing->selectedFiles;
    if (total == 0) {
        // An empty folder keeps the state the user gave it.
        m_allFiles = RowState(m_current) == 2 ? 1 : 0;
    } else if (selected == total) {
        SetRowState(m_current, 2);
        m_allFiles = 1;
    } else if (selected == 0) {
        SetRowState(m_current, 0);
        m_allFiles = 0;
    } else {
        m_allFiles = 0;
    }
    m_fileList->HeaderCtrl()->SetCheckState(m_allFiles);
}

void CVELMOBUSetsPageDlg::StartLoadTimer()
{
    if (m_loadTimer != 0)
        m_scheduler.Stop(m_loadTimer);
    m_loadTimer = m_scheduler.Start(kLoadTimerMs, false, [this] { OnLoadTimer(); });
}

void CVELMOBUSetsPageDlg::OnLoadTimer()
{
    // While the folder is being read the timer is left running. The first tick after the load has
    // ended releases the file list and stops it.
    if (m_loading)
        return;
    m_loadingAnimation->hide();
    m_fileList->setEnabled(true);
    m_scheduler.Stop(m_loadTimer);
    m_loadTimer = 0;
}

// ---- The file list ----

bool CVELMOBUSetsPageDlg::SetListedFileChecked(uint32_t id, bool checked)
{
    FolderListing& listing = *m_listing;
    // An id without a listed file changes nothing and returns false, so callers leave its box
    // alone. True means the file exists, even if it already had the wanted state.
    if (id >= listing.rows.size())
        return false;
    FileRow& row = listing.rows[id];
    // Counts move only on a real change, so checking all files when some are checked already does
    // not count those twice.
    if (row.checked != checked) {
        row.checked = checked;
        if (checked) {
            listing.selectedFiles = std::min(listing.selectedFiles + 1, listing.totalFiles);
            listing.selectedKilobytes += row.kilobytes;
        } else {
            listing.selectedFiles -= listing.selectedFiles > 0 ? 1 : 0;
            listing.selectedKilobytes -= row.kilobytes;
        }
        // Repeatedly adding and subtracting doubles leaves rounding residue. The clamp keeps the
        // size between 0 and the total, so WriteFolderCells never converts a negative number to an
        // unsigned one.
        listing.selectedKilobytes =
            std::clamp(listing.selectedKilobytes, 0.0, listing.totalKilobytes);
    }
    return true;
}

void CVELMOBUSetsPageDlg::SetFileChecked(int row, bool checked)
{
    if (SetListedFileChecked(m_fileList->Rows().Id(row), checked))
        m_fileList->Rows().SetCheck(row, checked ? Qt::Checked : Qt::Unchecked);
}

void CVELMOBUSetsPageDlg::OnFileChecked(int row)
{
    if (m_current < 0)
        return;
    ReportRows& files = m_fileList->Rows();
    // The list has switched the box before it reports the click, so the new state is read from it
    // and copied to the listing.
    const bool checked = files.Check(row) == Qt::Checked;
    SetFileChecked(row, checked);
    // A check on one of several selected rows applies to them all.
    const std::vector<int> selected = m_fileList->SelectedRows();
    // The binary search needs the selected rows in ascending order. If the clicked row is not
    // among them, the click applies to that row alone.
    if (selected.size() > 1 && std::binary_search(selected.begin(), selected.end(), row)) {
        std::vector<int> listed;
        for (const int other : selected)
            if (SetListedFileChecked(files.Id(other), checked))
                listed.push_back(other);
        files.SetChecks(listed, checked ? Qt::Checked : Qt::Unchecked);
    }
    const uint32_t total = m_listing->totalFiles;
    const uint32_t chosen = m_listing->selectedFiles;
    if (chosen == 0) {
        SetFolderHeader(0);
        SetRowState(m_current, 0);
        m_fileList->HeaderCtrl()->SetCheckState(0);
        m_allFiles = 0;
    } else {
        // With 3 of 5 files chosen the folder row becomes partly checked and the file header stays
        // clear. The folder header can still be set, because a partly checked folder counts as
        // checked there.
        const bool all = chosen == total;
        SetRowState(m_current, all ? 2 : 1);
        m_fileList->HeaderCtrl()->SetCheckState(all ? 1 : 0);
        m_allFiles = all ? 1 : 0;
        if (AreOtherRowsChecked())
            SetFolderHeader(1);
    }
    WriteCurrentCells();
}

void CVELMOBUSetsPageDlg::OnFileListRClick(int row)
{
    if (row < 0)
        return;
    ReportRows& files = m_fileList->Rows();
    // Only the box in the list is switched here. The listing and its counts catch up in
    // SyncListingFromBoxes, which StoreFileSelection runs before it uses them.
    files.SetCheck(row, files.Check(row) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void CVELMOBUSetsPageDlg::CheckAllFileRows(bool checked)
{
    ReportRows& files = m_fileList->Rows();
    for (int row = 0; row < files.Count(); ++row)
        SetListedFileChecked(files.Id(row), checked);
    files.SetAllChecks(checked ? Qt::Checked : Qt::Unchecked);
}

void CVELMOBUSetsPageDlg::UpdateSelectionTexts(int check)
{
    if (m_current < 0)
        return;
    SetRowState(m_current, check == 1 ? 2 : 0);
    // The selected numbers come from the flags in the listing and not from the visible boxes, so
    // the flags must be up to date by then.
    Recount(*m_listing);
    WriteCurrentCells();
}

void CVELMOBUSetsPageDlg::SetAllFilesChecked(int flag)
{
    m_allFiles = flag;
    SetFolderHeader(flag == 1 && AreOtherRowsChecked() ? 1 : 0);
}

void CVELMOBUSetsPageDlg::SyncListingFromBoxes()
{
    const ReportRows& files = m_fileList->Rows();
    std::vector<FileRow>& rows = m_listing->rows;
    for (int row = 0; row < files.Count(); ++row)
        if (const uint32_t id = files.Id(row); id < rows.size())
            rows[id].checked = files.Check(row) == Qt::Checked;
    Recount(*m_listing);
}

// ---- Saving ----

void CVELMOBUSetsPageDlg::StoreFileSelection(int folder)
{
    // The boxes on screen belong to the current folder only, so another index must not be written
    // from them. While an exit is saving, the records stay as they are.
    if (folder < 0 || folder >= static_cast<int>(m_records.size()) || folder != m_current ||
        m_app.m_bExitSaving != 0)
        return;
    SyncListingFromBoxes();
    const FolderListing& listing = *m_listing;
    int flag = RowState(folder);
    // Of five files, none checked gives 0, three give 1 and five give 2. For an empty or
    // unfinished listing these counts say nothing, and the state of the folder's own box is
    // stored.
    if (listing.complete && listing.totalFiles != 0) {
        // The boxes decide, right-clicked ones included; the row shows what is kept.
        flag = listing.selectedFiles == 0 ? 0 : listing.selectedFiles == listing.totalFiles ? 2 : 1;
        SetRowState(folder, flag);
        WriteCurrentCells();
    }
    CBackupFolderInfo& record = m_records[folder];
    // The member function hides the free function of the same name, so the call has to be
    // qualified; without that it would look for a member with these arguments.
    velmo::desktop::StoreFileSelection(record, static_cast<uint32_t>(flag), listing);
    // Kept by reference: the listing stays one copy.
    if (listing.complete)
        m_cache[record.m_strFolderPath] = m_listing;
}

void CVELMOBUSetsPageDlg::SetSaveFlag(int flag)
{
    std::lock_guard<std::mutex> guard(m_saveLock);
    m_saveIdle = flag;
}

bool CVELMOBUSetsPageDlg::SaveIdle() const
{
    std::lock_guard<std::mutex> guard(m_saveLock);
    return m_saveIdle != 0;
}

void CVELMOBUSetsPageDlg::SignalSaveEvent()
{
    // Save takes its list by value, so the worker has a copy and the page may go on editing
    // m_records.
    m_saver.Save(m_records);
}

void CVELMOBUSetsPageDlg::ShowControls(bool visible)
{
    for (QWidget* widget : std::initializer_list<QWidget*>{m_folderList, m_fileList, m_startBackup,
                                                           m_schedule, m_selectFolders})
        widget->setVisible(visible);
}

void CVELMOBUSetsPageDlg::SaveBackupChanges(int request)
{
    m_pendingRequest = request;
    // The boxes have to reach the record before the records are handed to the saver, or the latest
    // clicks would be missing from what is sent.
    StoreFileSelection(m_current);
    ShowControls(false);
    m_loadingAnimation->hide();
    SetSaveFlag(0);
    m_saver.Save(m_records);
    m_savingAnimation->show();
    m_savingAnimation->raise();
    m_savingText->show();
    m_savingText->raise();
    // Draws the saving picture at once instead of at the next turn of the event loop.
    repaint();
    if (m_saveTimer != 0)
        m_scheduler.Stop(m_saveTimer);
    m_saveTimer = m_scheduler.Start(kSaveTimerMs, false, [this] { OnSaveTimer(); });
}

void CVELMOBUSetsPageDlg::OnSaved(int outcome, int selectedFolders)
{
    // Without an answer from the service the number it holds is unknown, so the old count stays.
    if (outcome != static_cast<int>(SaveOutcome::Lost))
        m_app.m_nSelectedFolderCount = selectedFolders;
    if (outcome == static_cast<int>(SaveOutcome::Refused)) {
        // The service kept its old selection: a backup now would run that one.
        m_startBackupRequest = 0;
        m_app.m_bBackupNowRequested = 0;
        ShowNotSaved();
    }
    // If another save was started meanwhile, this report is not the last one. The flag then stays
    // 0 and the page hidden until that save has been reported too. A lost or refused save also
    // releases the page.
    if (m_saver.IsIdle())
        SetSaveFlag(1);
}

void CVELMOBUSetsPageDlg::ShowNotSaved()
{
    m_app.Environment().prompter.ShowMessage({UiText(busetstext::IDS_SELECTION_NOT_SAVED), u"Velmo",
                                              BoxIcon::Exclamation, BoxButtons::Ok});
}

void CVELMOBUSetsPageDlg::OnSaveTimer()
{
    if (!SaveIdle())
        return;
    ShowControls(true);
    m_scheduler.Stop(m_saveTimer);
    m_saveTimer = 0;
    m_savingAnimation->hide();
    m_savingText->hide();
    if (m_loading)
        m_loadingAnimation->show();
    // An exit under way carries out no page change and starts nothing.
    if (m_app.m_bExitSaving != 0)
        return;
    // PostPageRequest is called for its effect as well as its result. It returns 0 only for
    // request 5, the re-login, which is carried out when nobody is signed in. In the other cases a
    // backup asked for earlier is started now, after the selection was saved.
    if (PostPageRequest(m_pendingRequest) == 0 && m_app.m_bSignedIn == 0) {
        m_host.ReLoginAfterSave();
    } else if (m_startBackupRequest == 1 || m_app.m_bBackupNowRequested != 0) {
        m_host.SendStatusPageMessage(1736);
        m_startBackupRequest = 0;
        m_app.m_bBackupNowRequested = 0;
    }
}

int CVELMOBUSetsPageDlg::PostPageRequest(int request)
{
    // Indexed by requests 0 to 4. Request 5 returns before the lookup, so the range test below
    // leaves no index beyond the table.
    static constexpr int kMessages[] = {1724, 1725, 1729, 1727, 1728};
    if (request == 5) {
        // The re-login that follows shows the status page; the selection is saved already.
        m_app.m_nCurPage = 0;
        return 0;
    }
    if (request < 0 || request > 5)
        return 1;
    m_app.m_nCurPage = request;
    // "Scheduled Backup" asked for the options at their first tab.
    const int firstTab = request == 3 && std::exchange(m_openScheduling, false) ? 1 : 0;
    m_host.SendPageMessage(kMessages[request], firstTab, 0);
    return 1;
}

// ---- Buttons ----

void CVELMOBUSetsPageDlg::OnSelectFolders()
{
    CancelLoading();
    StoreFileSelection(m_current);
    CChooseFolderDlg chooser(m_records, ListLocalFolders, this);
    // Any result but OK returns before the merge, so the records and the cache stay as they are.
    if (m_app.Environment().prompter.RunModal(chooser) != kIdOk)
        return;
    chooser.MergeFolderSelection(m_records, m_app.m_knownFolderNames);
    // The merge can add, drop or change records. Kept listings may no longer match them, and the
    // old row numbers may point at other folders, so both are reset before the list is rebuilt.
    m_cache.clear();
    m_listing = std::make_shared<FolderListing>();
    m_listing->complete = false;
    m_current = -1;
    m_previous = -1;
    RefreshFolderList();
    if (m_records.empty()) {
        SetFolderHeader(0);
        m_fileList->HeaderCtrl()->SetCheckState(0);
    }
    m_fileList->Clear();
    GiveFreedMemoryBack();
}

void CVELMOBUSetsPageDlg::ReleaseFiles()
{
    // Tells OnShown to read the current folder again. The boxes are gone after this and the new
    // listing is incomplete, so a selection worth keeping must have been stored before.
    m_left = true;
    CancelLoading();
    m_fileList->Clear();
    m_cache.clear();
    m_listing = std::make_shared<FolderListing>();
    m_listing->complete = false;
    GiveFreedMemoryBack();
}

void CVELMOBUSetsPageDlg::OnShown()
{
    // The mark is cleared by the first show after ReleaseFiles, so showing the page again does not
    // read the folder a second time.
    if (!std::exchange(m_left, false) || m_current < 0)
        return;
    // Read again as the record now says.
    m_loadMode = -1;
    RequestLoad();
}

void CVELMOBUSetsPageDlg::OnStartBackup()
{
    const int state = m_app.m_nOperationState;
    if (state == -1) {
        // The wish is only noted here. OnSaveTimer acts on it once the save has been answered, and
        // OnSaved withdraws it if the service refused the selection.
        m_startBackupRequest = 1;
        m_host.SendPageMessage(1724, 0, 1736);
        return;
    }
    // Any state but -1 means something is under way: 0 and 1 are named as a backup, 2 and 3 as a
    // restore, the rest by a general text.
    const UiTextEntry& text = state == 0 || state == 1   ? wintext::IDS_BACKUP
                              : state == 2 || state == 3 ? wintext::IDS_RESTORE
                                                         : wintext::IDS_DEF_USER_ACTION;
    m_app.Environment().prompter.ShowMessage(
        {UiText(text), UiText(busetstext::IDS_BACKUPDLG_ERROR), BoxIcon::None, BoxButtons::Ok});
}

void CVELMOBUSetsPageDlg::OnScheduleBackup()
{
    // Set before the message goes out, because the page change it leads to may read the mark in
    // PostPageRequest.
    m_openScheduling = true;
    m_host.SendPageMessage(1727, 1, 0);
}

} // namespace velmo::desktop
