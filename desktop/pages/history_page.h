#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include "catalogue/run_records.h"
#include "desktop/pages/history_texts.h"
#include "desktop/pages/row_hand_over.h"
#include "desktop/shell/report_rows.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/service_call_thread.h"
#include "foundation/sync.h"

class QPushButton;

namespace velmo::desktop
{

class CBusyPicture;
class CVELMOGUIApp;
class CVELMOListCtrl;

// Builds the detail rows of a run in chunks of 20, the language file's texts read once; before
// every 20th row it stops when |loading| has been cleared (a new run was chosen). Answers the
// rows built.
size_t FillDetailRows(const std::vector<CHistoryFileData>& files, const std::atomic<int>& loading,
                      const std::function<void(std::vector<DetailRow>)>& chunk);

// Page 4: the runs of the history above, the files of the chosen run below, and the button
// that clears the history. The files of a run are read by the service on its own time and
// filled in by the thread "LoadDetailThread", which a new choice stops. The page fills when it
// is first shown, and gives the files back when the user leaves it.
class CVELMOHisPageDlg : public QWidget
{
    Q_OBJECT

  public:
    static constexpr int kFirstFillMs = 500;
    static constexpr int kAutoChoiceMs = 500;
    static constexpr int kClickChoiceMs = 100;
    static constexpr int kDetailPollMs = 500;

    explicit CVELMOHisPageDlg(CVELMOGUIApp& app, QWidget* parent = nullptr);
    ~CVELMOHisPageDlg() override;

    // The page is shown: its first showing fills it, a later one lists the chosen run's files
    // again after a leave.
    void OnShown();
    // The user left the page: the files go, a running fill stops.
    void ReleaseDetails();
    void RefreshHistory();
    void OnSummaryClick(int row);
    void OnClearHistory();
    void EnableClear(bool enabled);

    CVELMOListCtrl& Summary() const { return *m_summary; }
    CVELMOListCtrl& Detail() const { return *m_detail; }
    QPushButton& ClearButton() const { return *m_clear; }
    const std::u16string& CurrentRunKey() const { return m_strRunKey; }
    // The stored time key of the run a summary row shows.
    std::u16string RunKeyOf(int row) const;
    bool Loading() const;
    // Turns over the detail list while a run's details load.
    QWidget& LoadingPicture() const;

  private:
    void FirstFill();
    // The runs are asked for off the main thread; the first fill also asks for the details of
    // no run, as the service expects.
    void AskForRuns(bool first);
    void FillSummaryList(std::vector<CSummaryFileData> runs);
    void ChooseRun(int row, int delayMs);
    void OnDetailTimer();
    void StopFill();
    void ArmDetailTimer(int ms);
    // The window takes what the loader handed over, a bounded batch at a time.
    void TakeFilled();
    void OnDone(int generation);
    static unsigned ThreadFunc(void* self);
    void LoaderLoop();

    CVELMOGUIApp& m_app;
    Scheduler& m_scheduler;
    CVELMOListCtrl* m_summary = nullptr;
    CVELMOListCtrl* m_detail = nullptr;
    QPushButton* m_clear = nullptr;
    CBusyPicture* m_loadingPicture = nullptr;
    std::vector<CSummaryFileData> m_runs; // by the summary row's id
    std::u16string m_strRunKey;
    int m_bRunIsBackup = 1;
    bool m_started = false; // the first fill was asked for
    bool m_left = false;    // not shown since the user left
    bool m_refillOnShow = false;
    Scheduler::TimerId m_firstTimer = 0;
    Scheduler::TimerId m_detailTimer = 0;

    std::mutex m_detailLock; // guards m_details
    std::vector<CHistoryFileData> m_details;
    // The calls of the first fill, a refresh and the detail poll, one of each kind at a time.
    CallGate m_runsCall;
    bool m_firstAgain = false; // a first fill came while runs were being asked for
    CallGate m_detailCall;
    std::atomic<int> m_loading{0};
    std::atomic<int> m_generation{0};
    std::atomic<int> m_loadedGeneration{0};
    CEvent m_detailEvent{CEvent::ResetMode::Auto};
    // Rows the loader made and the window has not taken yet, of one choice (generation).
    RowHandOver<ReportBatch> m_filled;
    std::atomic<bool> m_stop{false};
    uint32_t m_threadId = 0;
};

} // namespace velmo::desktop
