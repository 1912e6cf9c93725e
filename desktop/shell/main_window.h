#pragma once

#include <memory>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "desktop/shell/seams.h"
#include "desktop/shell/startup_steps.h"
#include "desktop/shell/ui_text.h"

// The desktop program's one top-level window: title banner, navigation bar, five pages and the
// status bar; the tray icon and its menu, page switching, the bubble, log-out and the exits.
namespace velmo::desktop
{

class CAboutDlg;
class CTitleBar;
class CVELMOGUIApp;
struct ShellEnvironment;
class ServiceApi;
class CVELMOToolBarDlg;
class CVelmoStatusBar;
class MainWindowPages;
class VelmoBubbleDLG;

class CVELMOGUIDlg : public QWidget, public MainWindowControl
{
    Q_OBJECT

  public:
    static constexpr int kExitWaitBoundMs = 120000;
    static constexpr int kTimeZoneCheckMs = 60000;

    CVELMOGUIDlg(CVELMOGUIApp& app, MainWindowPages& pages, QWidget* parent = nullptr);
    ~CVELMOGUIDlg() override;

    // The window's private messages, sent synchronously: 1724-1744.
    void SendPageMessage(int message, int wParam = 0, int lParam = 0);

    void SwitchPage(int page) override;
    void Activate() override;
    void Exit() override { OnExit(); }
    void ExitWithoutPrompt() override;

    void ShowBubble(int kind, int completed);
    VelmoBubbleDLG* Bubble() const;
    void CloseBubble();

    void UpdateNextScheduleText(int64_t time);
    void UpdateStorageSpaceText(uint64_t used, uint64_t total);
    void UpdateNextSchedulePane(bool hover);
    void UpdateAccountTypePane(bool hover);

    void OnExit();
    void OnBackupNow();
    void OnToggleSchedule();
    void OnTrayClick(TrayClick click);
    void OnAbout();
    void Logout();
    void FinishLogout();
    void ReLogin();
    void ShowOpenWindows(int show);
    bool IsModalOpen() const;
    void CloseChildWindows();
    // The close box and Alt+F4: hidden to the tray, or the program ends when there is none.
    void HideToTray();
    // The backup-set page's save before the program ends or the session closes.
    void SaveOnTheWayOut();
    // Compares the system zone's standard offset with the last one seen.
    void CheckTimeZone();
    std::function<int()> zoneOffset; // seconds east of UTC; the system's by default

    // True once an exit path ended the window.
    bool Ended() const { return m_bEnded; }
    CVELMOToolBarDlg* ToolBar() const { return m_toolBar; }
    CTitleBar* TitleBar() const { return m_titleBar; }
    CVelmoStatusBar* StatusBar() const { return m_statusBar; }

  signals:
    void ended();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // The window menu's "About Velmo..." item, on a right click in the window.
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    bool RefusedFor(int page);
    void Warn(const UiTextEntry& text);
    void WarnBusy(int state);
    void ShowTrayIcon();
    void HideTrayIcon();
    void ExitSteps(bool ask);
    void OnFirstRunTip();
    void OnScheduleClick();
    void OnAccountClick();
    std::u16string BuildQuery(const std::u16string& address) const;
    ServiceApi* Api() const;

    CVELMOGUIApp& m_app;
    MainWindowPages& m_pages;
    ShellEnvironment& m_env;
    CTitleBar* m_titleBar = nullptr;
    CVELMOToolBarDlg* m_toolBar = nullptr;
    CVelmoStatusBar* m_statusBar = nullptr;
    QPointer<VelmoBubbleDLG> m_bubble;
    int m_zoneOffset = 0;
    Scheduler::TimerId m_zoneTimer = 0;
    Scheduler::TimerId m_firstRunTimer = 0;
    bool m_bEnded = false;
    // The tray's schedule toggle waiting for the options sheet to show (-1: none): leaving the
    // backup-set page first saves, and the sheet comes only after that.
    int m_scheduleToggle = -1;
    bool m_bExiting = false;
};

} // namespace velmo::desktop
