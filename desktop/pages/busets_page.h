#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QHash>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

#include "catalogue/backup_folder_info.h"
#include "desktop/pages/backup_set_saver.h"
#include "desktop/pages/folder_listing.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "foundation/sync.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidgetItem;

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
// check box. "LoadFilesThread" lists a folder's files (kept per folder until the folder set
// changes); leaving the page sends the whole selection through the saver "SaveChanges" while
// the page shows "Saving changes...", and the page switch asked for follows the save.
class CVELMOBUSetsPageDlg : public QWidget, public HeaderCheckOwner
{
    Q_OBJECT

  public:
    static constexpr int kLoadTimerMs = 1000; // timer 2003
    static constexpr int kSaveTimerMs = 200;  // timer 2019
    static constexpr int kRowsPerBatch = 100;
    // Per-row values of the file list: the row's index in the listing.
    static const int kFileIndexRole;

    CVELMOBUSetsPageDlg(CVELMOGUIApp& app, BackupSetPageHost& host, QWidget* parent = nullptr);
    ~CVELMOBUSetsPageDlg() override;

    // Saving (the main window's entries).
    void SaveBackupChanges(int request);
    void StoreFileSelection(int folder);
    void SetSaveFlag(int flag);
    bool SaveIdle() const;
    void SignalSaveEvent();
    int PostPageRequest(int request);

    // The user's actions.
    void OnSelectFolders();
    void OnStartBackup();
    void OnScheduleBackup();
    // A click in the folder list on row (-1: no row), on its check box or elsewhere.
    void OnFolderListClick(int row, bool onCheckBox);
    // A right click on a file's check box toggles it; the counts follow at the next store.
    void OnFileListRClick(QTreeWidgetItem* item);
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
    uint32_t SelectedFiles() const { return m_listing.selectedFiles; }
    uint32_t TotalFiles() const { return m_listing.totalFiles; }
    bool Saving() const { return m_saveTimer != 0; }

    // HeaderCheckOwner
    int BusyFlag() const override { return GetLoadingFlag(); }
    void SelectAll(int newState) override { SelectAllFolders(newState); }
    int AllFilesChecked() const override { return m_allFiles; }
    void CheckAllFileRows(bool checked) override;
    void UpdateSelectionTexts(int check) override;
    void SetAllFilesChecked(int flag) override;
    CVELMOHeaderCtrl* FolderListHeader() override;

  signals:
    void filesBatch(int generation, std::vector<velmo::desktop::FileRow> rows);
    void filesDone(int generation, bool complete);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct LoadRequest {
        int generation = 0;
        CBackupFolderInfo record;
        std::optional<std::vector<FileRow>> cached;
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
    void OnFilesBatch(int generation, const std::vector<FileRow>& rows);
    void OnFilesDone(int generation, bool complete);
    void OnFileChecked(QTreeWidgetItem* item);
    void SetFileChecked(QTreeWidgetItem* item, bool checked);
    void SyncListingFromBoxes();
    void OnLoadTimer();
    void StartLoadTimer();
    void OnSaveTimer();
    void OnSaved(int outcome, int selectedFolders);
    bool SendFirstRunFolders();
    void ShowNotSaved();
    void ShowControls(bool visible);
    QIcon IconFor(const std::u16string& name);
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
    QHash<QString, QIcon> m_icons;

    // UI thread only.
    std::vector<CBackupFolderInfo> m_records;
    int m_current = -1;
    int m_previous = -1;
    FolderListing m_listing; // the files shown, of the current folder
    std::map<std::u16string, FolderListing> m_cache;
    int m_loadMode = -1;
    int m_allFiles = 1;
    bool m_loading = false;
    bool m_applyingChecks = false;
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
    std::mutex m_requestLock; // guards m_request
    std::optional<LoadRequest> m_request;
    CEvent m_loadEvent{CEvent::ResetMode::Auto};
    std::atomic<bool> m_stop{false};
    uint32_t m_loaderId = 0;
};

} // namespace velmo::desktop

Q_DECLARE_METATYPE(std::vector<velmo::desktop::FileRow>)
