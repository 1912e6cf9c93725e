#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

#include "catalogue/backup_folder_info.h"
#include "desktop/pages/backup_set_saver.h"
#include "desktop/pages/folder_listing.h"
#include "desktop/pages/row_hand_over.h"
#include "desktop/shell/file_type_info.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "foundation/sync.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace velmo::desktop
{

class CVELMOGUIApp;
class CBusyPicture;
class CVELMOListCtrl;

// What the backup-set page asks of the window around it.
class BackupSetPageHost
{
  public:
    virtual ~BackupSetPageHost() = default;
    // The main window's page messages: 1724 status, 1725, 1727 options, 1728, 1729.
    virtual void SendPageMessage(int message, int wParam = 0, int lParam = 0) = 0;
    // 1736: the status page starts a backup.
    virtual void SendStatusPageMessage(int message) = 0;
    // Hides the main window and runs the sign-in again.
    virtual void ReLoginAfterSave() = 0;
};

// Page 1: the chosen folders above, the files of the folder picked there below, each with a
// check box. "LoadFilesThread" lists a folder's files (kept per folder, once, until the folder
// set changes or the user leaves the page); leaving the page sends the whole selection through
// the saver "SaveChanges" while the page shows "Saving changes...", and the page switch asked
// for follows the save. Back on the page, the current folder is listed again.
class CVELMOBUSetsPageDlg : public QWidget, public HeaderCheckOwner
{
    Q_OBJECT

  public:
    static constexpr int kLoadTimerMs = 1000; // timer 2003
    static constexpr int kSaveTimerMs = 200;  // timer 2019
    // The most rows the window puts into the file list at once before it answers the user.
    static constexpr int kRowsPerBatch = 5000;

    CVELMOBUSetsPageDlg(CVELMOGUIApp& app, BackupSetPageHost& host, QWidget* parent = nullptr);
    ~CVELMOBUSetsPageDlg() override;

    // Saving (the main window's entries).
    void SaveBackupChanges(int request);
    void StoreFileSelection(int folder);
    void SetSaveFlag(int flag);
    bool SaveIdle() const;
    void SignalSaveEvent();
    int PostPageRequest(int request);

    // The page is shown: after a leave, the current folder is listed again.
    void OnShown();
    // The user left the page (its selection saved): the listings and the file rows go.
    void ReleaseFiles();

    // The user's actions.
    void OnSelectFolders();
    void OnStartBackup();
    void OnScheduleBackup();
    // A click in the folder list on row (-1: no row), on its check box or elsewhere.
    void OnFolderListClick(int row, bool onCheckBox);
    // A right click on a file's check box toggles it; the counts follow at the next store.
    void OnFileListRClick(int row);
    void OnRefresh();
    bool RefreshEnabledFor(int row) const;
    void RefreshFolderList();
    void SelectAllFolders(int check);

    int GetLoadingFlag() const { return m_loading ? 1 : 0; }
    int CurrentFolder() const { return m_current; }
    const std::vector<CBackupFolderInfo>& Records() const { return m_records; }
    CVELMOListCtrl& FolderList() const { return *m_folderList; }
    CVELMOListCtrl& FileList() const { return *m_fileList; }
    QPushButton& SelectFoldersButton() const { return *m_selectFolders; }
    QPushButton& StartBackupButton() const { return *m_startBackup; }
    QPushButton& ScheduleButton() const { return *m_schedule; }
    // 0 unchecked, 1 partly checked, 2 checked.
    int RowState(int row) const;
    uint32_t SelectedFiles() const { return m_listing->selectedFiles; }
    uint32_t TotalFiles() const { return m_listing->totalFiles; }
    // The folders whose listings are kept.
    size_t CachedFolders() const { return m_cache.size(); }
    bool Saving() const { return m_saveTimer != 0; }

    // HeaderCheckOwner
    int BusyFlag() const override { return GetLoadingFlag(); }
    void SelectAll(int newState) override { SelectAllFolders(newState); }
    int AllFilesChecked() const override { return m_allFiles; }
    void CheckAllFileRows(bool checked) override;
    void UpdateSelectionTexts(int check) override;
    void SetAllFilesChecked(int flag) override;
    CVELMOHeaderCtrl* FolderListHeader() override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct LoadRequest {
        int generation = 0;
        CBackupFolderInfo record;
    };

    void ReadFolderRecords();
    void InitFolderList();
    void InitFileList();
    void LayoutControls();
    void SetRowState(int row, int state);
    void WriteFolderCells(int row, uint32_t selected, uint32_t total, double selectedKb);
    void WriteCurrentCells();
    bool AreOtherRowsChecked() const;
    void SetFolderHeader(int state);
    // The row checked or unchecked by a click on its box, with both headers.
    void ToggleRow(int row, bool check);
    void SwitchCurrentFolder(int row);
    void CancelLoading();
    void RequestLoad();
    // The window takes the rows the loader handed over, a bounded number at a time.
    void TakeListedRows();
    // A kept listing shown again: its rows go into the list a bounded number at a time.
    void ShowKeptRows(int generation);
    // Rows of the current listing from |first| on, as the list shows them.
    void ShowRows(size_t first);
    void OnFilesDone(int generation, bool complete);
    void OnFileChecked(int row);
    // The row's box and its file in the listing; answers whether the file was in the listing.
    void SetFileChecked(int row, bool checked);
    bool SetListedFileChecked(uint32_t id, bool checked);
    void SyncListingFromBoxes();
    void OnLoadTimer();
    void StartLoadTimer();
    void OnSaveTimer();
    void OnSaved(int outcome, int selectedFolders);
    bool SendFirstRunFolders();
    void ShowNotSaved();
    void ShowControls(bool visible);
    static unsigned ThreadFunc(void* self);
    void LoaderLoop();

    CVELMOGUIApp& m_app;
    BackupSetPageHost& m_host;
    Scheduler& m_scheduler;
    CVELMOListCtrl* m_folderList = nullptr;
    CVELMOListCtrl* m_fileList = nullptr;
    QPushButton* m_selectFolders = nullptr;
    QPushButton* m_startBackup = nullptr;
    QPushButton* m_schedule = nullptr;
    QProgressBar* m_loadingAnimation = nullptr;
    CBusyPicture* m_savingAnimation = nullptr;
    QLabel* m_savingText = nullptr;
    FileTypeIcons m_icons;

    // UI thread only.
    std::vector<CBackupFolderInfo> m_records;
    int m_current = -1;
    int m_previous = -1;
    // The files of the current folder; row i of the file list shows the file of id i. A whole
    // listing is kept once, shared by the cache: the cache names it by its folder's path.
    std::shared_ptr<FolderListing> m_listing;
    std::map<std::u16string, std::shared_ptr<FolderListing>> m_cache;
    bool m_showingKept = false; // a kept listing's rows go into the list
    bool m_left = false;        // not shown since the user left
    int m_loadMode = -1;
    int m_allFiles = 1;
    bool m_loading = false;
    bool m_defaultsApplied = false;
    int m_pendingRequest = 1;
    int m_startBackupRequest = 0;
    bool m_openScheduling = false;
    Scheduler::TimerId m_loadTimer = 0;
    Scheduler::TimerId m_saveTimer = 0;

    mutable std::mutex m_saveLock; // guards m_saveIdle
    int m_saveIdle = 1;
    BackupSetSaver m_saver;

    // Shared with "LoadFilesThread".
    std::atomic<int> m_generation{0};
    RowHandOver<std::vector<FileRow>> m_listed;
    // The listing's end: its generation and whether it read every file.
    std::pair<int, bool> m_listedEnd{0, false};
    std::mutex m_requestLock; // guards m_request
    std::optional<LoadRequest> m_request;
    CEvent m_loadEvent{CEvent::ResetMode::Auto};
    std::atomic<bool> m_stop{false};
    uint32_t m_loaderId = 0;
};

} // namespace velmo::desktop
