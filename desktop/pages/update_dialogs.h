#pragma once

#include <mutex>
#include <string>

#include <QtWidgets/QDialog>

#include "desktop/pages/progress_status_info.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/service_api.h"

class QLabel;
class QPushButton;

namespace velmo::desktop
{

class CGGProgressBar;
class CVELMOGUIApp;
class InstallerLauncher;

// The update download's progress: polls the service four times a second, shows the bytes
// downloaded, hides to the tray, cancels, and hands the finished installer to the desktop.
class CUpdatesDialog : public QDialog
{
    Q_OBJECT

  public:
    static constexpr int kPollMs = 250;
    static constexpr int kInstallerDelayMs = 5000;
    static constexpr int kInstallerRetryMs = 2000;
    static constexpr int kInstallerGiveUpMs = 30000;
    // No progress and no final state for this long means the download is lost.
    static constexpr int kStallMs = 120000;

    CUpdatesDialog(CVELMOGUIApp& app, InstallerLauncher& launcher, const std::u16string& version,
                   QWidget* parent = nullptr);
    ~CUpdatesDialog() override;

    // Starts polling; a refused download ends at once with the update-error form.
    void Start(bool refused);
    void OnTimer();
    void OnCancel();
    void OnHide();
    void OnTrayClick();

    // kIdOk, kIdCancel, or 0 while running.
    int EndCode() const { return m_nEndCode; }
    QString StateText() const;
    QString NoticeText() const;
    CGGProgressBar& Bar() const { return *m_bar; }
    QPushButton& CancelButton() const { return *m_cancel; }
    // The error dialog, behind a seam so a test never blocks in it.
    std::function<void()> showUpdateError;

    // done x 100 / total; 1 when the total is 0 or the share is below 1 per cent.
    static int Percent(uint64_t done, uint64_t total);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    // A progress snapshot's list (empty: none came), on the main thread.
    void OnProgress(const Bytes& list);
    void End(int code);
    void Failed();
    void ArmPoll();
    void TryInstaller();

    CVELMOGUIApp& m_app;
    InstallerLauncher& m_launcher;
    Scheduler& m_scheduler;
    TrayIcon& m_tray;
    ProgressStatusInfo m_record;
    CGGProgressBar* m_bar = nullptr;
    QLabel* m_state = nullptr;
    QLabel* m_notice = nullptr;
    QPushButton* m_hide = nullptr;
    QPushButton* m_cancel = nullptr;
    std::mutex m_cancelLock;
    Scheduler::TimerId m_timer = 0;
    int m_nEndCode = 0;
    bool m_bTrayShown = false;
    int64_t m_lastChangeMs = 0;
    uint64_t m_lastDone = 0;
    int64_t m_installerStartMs = 0;
};

// The update offer: required (only Update) or available (Update and Skip). Taking it asks the
// service for the download and runs the progress dialog.
class CVelmoCheckUpdateDlg : public QDialog
{
    Q_OBJECT

  public:
    CVelmoCheckUpdateDlg(CVELMOGUIApp& app, InstallerLauncher& launcher, bool available,
                         const std::u16string& version, QWidget* parent = nullptr);

    // Update: answers the offer's result (kIdOk or kIdCancel).
    int OnOK();
    QString Text() const;
    QPushButton& UpdateButton() const { return *m_update; }
    QPushButton& SkipButton() const { return *m_skip; }
    // Runs the progress dialog; tests replace it.
    std::function<int(CUpdatesDialog&)> runProgress;

  private:
    CVELMOGUIApp& m_app;
    InstallerLauncher& m_launcher;
    std::u16string m_version;
    QLabel* m_text = nullptr;
    QPushButton* m_update = nullptr;
    QPushButton* m_skip = nullptr;
};

} // namespace velmo::desktop
