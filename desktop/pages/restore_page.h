#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QtWidgets/QWidget>

#include "catalogue/key_lists.h"
#include "desktop/pages/restore_file_table.h"
#include "desktop/pages/restore_prepare.h"
#include "desktop/pages/row_hand_over.h"
#include "desktop/shell/file_type_info.h"
#include "desktop/shell/report_rows.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/service_call_thread.h"
#include "desktop/shell/velmo_header_ctrl.h"

class QComboBox;
class QPushButton;

namespace velmo::desktop
{

class CBusyPicture;
class CVELMOGUIApp;
class CVELMOListCtrl;
class RestoreRequestThread;

// Page 2: the account's computers, the chosen computer's restore points and the files of one
// point; "Restore..." hands the checked files to the restore request. Each point row keeps its
// own time and status and each file row its own record (by the row's id), so nothing is
// rebuilt from shown text. The page asks for its lists when it is first shown, and gives the
// files' rows back when the user leaves it.
class CVELMORestoreDlg : public QWidget, private HeaderCheckOwner
{
    Q_OBJECT

  public:
    explicit CVELMORestoreDlg(CVELMOGUIApp& app, QWidget* parent = nullptr);
    ~CVELMORestoreDlg() override;

    // The first machine request and the computer timer.
    void OnInitDialog();
    void OnComputerSelChange();
    // The page is shown: the first showing asks for the computers; a later one reloads when
    // the lists may be stale, and lists the current point's files again after a leave.
    void SelectFirstComputer();
    // The user left the page: the file rows and their records go, a running query stops.
    void ReleaseFiles();
    bool Started() const { return m_started; }
    // A click on a restore point's row.
    void OnRestorePointClicked(int row);
    // "Restore...".
    void GetPersistFilePath();

    // The folder dialog titled "Select Restore Folder:" (object name "SelectRestoreFolder"),
    // run through the prompter; an empty text when none was chosen.
    std::u16string BrowseRestoreFolder();
    // The folder dialog as the request uses it; tests may replace it.
    std::function<std::u16string()> browseFolder;
    // The destination dialog; tests replace it.
    std::function<std::optional<int>(const RestoreSelectInfo&)> chooseDestination;

    QComboBox& Computers() { return *m_comboComputers; }
    CVELMOListCtrl& RestorePoints() { return *m_listRestorePoints; }
    CVELMOListCtrl& FileList() { return *m_listFiles; }
    QPushButton& RestoreButton() { return *m_restore; }
    QPushButton& RefreshButton() { return *m_refresh; }
    // Turns while the computers and restore points load, and while a point's files do.
    CBusyPicture& LoadingPicture() { return *m_busyAnimation; }
    CBusyPicture& QueryPicture() { return *m_queryAnimation; }
    bool QueryBusy() const;

  signals:
    // The service accepted a restore: the main window shows the status page (1724, 1732).
    void restoreStarted();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct FileQuery {
        uint64_t generation = 0;
        std::u16string machineGuid;
        uint64_t time = 0;
        uint32_t files = 0;
    };
    // A page of files on its way to the window: the rows the list shows and their records.
    struct FilePart {
        ReportBatch rows;
        std::vector<CRestoreBackupFileItem> files;
    };

    // The computers are asked for again: a machine request, then the computer timer.
    void AskForMachines();
    void OnMachineTimer();
    void OnMachineAnswer(const ServiceResult& result, const Bytes& blob);
    void OnTimestampTimer();
    void OnTimestampAnswer(const ServiceResult& result, const Bytes& blob);
    void FillRestorePointList(std::vector<CDBTimeStampInfo> points);
    // The row of the point whose id is |id| in the point list; -1 when none.
    int PointRow(int id) const;
    void SelectRestorePoint(int row);
    void StopFileQuery();
    // The window takes the files the query thread handed over, a bounded number at a time.
    void TakeFileRows();
    void FileQueryEnded(uint64_t generation, bool unlisted);
    void RunFileQueries();
    void EnableControls(bool restoreAllowed);
    void ShowLoading(bool on);
    // A check box of a file row changed: the whole selection follows a row inside it, and the
    // header's box shows whether every row is checked.
    void OnFileCheckChanged(int row);
    int BusyFlag() const override { return QueryBusy() ? 1 : 0; }
    void SelectAll(int newState) override;

    CVELMOGUIApp& m_app;
    Scheduler& m_scheduler;
    QComboBox* m_comboComputers;
    QPushButton* m_refresh;
    QPushButton* m_restore;
    CVELMOListCtrl* m_listRestorePoints;
    CVELMOListCtrl* m_listFiles;
    CBusyPicture* m_busyAnimation;
    CBusyPicture* m_queryAnimation;
    std::vector<CMachineInfo> m_machines;
    std::u16string m_strMachineGuid;
    std::u16string m_strMachineName;
    int m_nComputerIndex = 0;
    bool m_started = false;                 // shown once: the lists were asked for
    bool m_released = false;                // the files were given back when the user left
    std::vector<CDBTimeStampInfo> m_points; // by the point row's id
    int m_currentPoint = -1;                // the current point's id
    RestoreFileTable m_fileRecords;         // by the file row's id
    FileTypeIcons m_icons;
    Scheduler::TimerId m_machineTimer = 0;
    Scheduler::TimerId m_timestampTimer = 0;
    // The timers' calls run off the main thread: a slow service never holds the window.
    CallGate m_machineCall;
    CallGate m_timestampCall;
    std::unique_ptr<RestoreRequestThread> m_requests;

    // "Insert Files": the query it runs, and its busy flag (cleared to stop it).
    mutable std::mutex m_queryLock;
    std::condition_variable m_queryWake;
    std::optional<FileQuery> m_pendingQuery;
    bool m_bQueryBusy = false;
    bool m_stopThread = false;
    uint64_t m_generation = 0; // main thread: the query whose rows are wanted
    // The query's end: its generation and whether the service could not list the files.
    std::pair<uint64_t, bool> m_queryEnd{0, false};
    RowHandOver<FilePart> m_filled;
    std::thread m_insertFiles;
};

} // namespace velmo::desktop
