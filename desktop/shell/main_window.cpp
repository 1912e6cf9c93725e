/*
 * Runs the signed-in main window: it lays out the bars and pages, switches between pages, and
 * handles the tray icon, logout and exit. Page changes come together in SwitchPage, reached
 * directly or through the numbered messages of SendPageMessage. The app object holds the shared
 * state: m_nOperationState is -1 when idle and otherwise limits what may be opened, and m_nCurPage
 * decides whether edits must be saved or applied first. Logout clears m_bSignedIn and leads to a
 * new sign-in, while the exit path waits for saves and then emits ended().
 */
#include "desktop/shell/main_window.h"

#include <algorithm>
#include <utility>

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>
#include <QtGui/QCloseEvent>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include "desktop/shell/account_info.h"
#include "desktop/shell/account_notices.h"
#include "desktop/shell/bubble_dlg.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/event_wait.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/login_dlg.h"
#include "desktop/shell/look.h"
#include "desktop/shell/main_window_pages.h"
#include "desktop/shell/service_call_thread.h"
#include "desktop/shell/small_dialogs.h"
#include "desktop/shell/status_bar.h"
#include "desktop/shell/title_bar.h"
#include "desktop/shell/toolbar_dlg.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/web_addresses.h"
#include "desktop/shell/window_texts.h"

namespace velmo::desktop
{

namespace
{

constexpr int kFirstRunTimerMs = 500;
constexpr int kWaitStepMs = 500;

// The standard offset leaves out daylight saving, so a summer-time change does not count as a new
// time zone in CheckTimeZone.
int SystemStandardOffset()
{
    return QTimeZone::systemTimeZone().standardTimeOffset(QDateTime::currentDateTimeUtc());
}

} // namespace

// The tray icon, the key filter and the scheduler are handed callbacks that capture this window,
// so whatever is registered here must be undone in the destructor. Page widgets are borrowed from
// the MainWindowPages object, and a page may be null.
CVELMOGUIDlg::CVELMOGUIDlg(CVELMOGUIApp& app, MainWindowPages& pages, QWidget* parent)
    : QWidget(parent), m_app(app), m_pages(pages), m_env(app.Environment())
{
    setObjectName(QStringLiteral("VelmoMainWnd"));
    // Its bars and pages: keys neither close the window nor press a button.
    KeyFilter::Apply(this, KeyFilter::kAll);
    setWindowTitle(QStringLiteral("Velmo"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // In dialog units the banner takes the top 42 rows and the navigation column and page area the
    // next 251. Of the 304 rows of the client area that leaves 11 for the status bar.
    const QRect banner = DialogUnitsRect(0, 0, 531, 42), nav = DialogUnitsRect(0, 42, 119, 251),
                area = DialogUnitsRect(119, 42, 412, 251);
    const QSize client = DialogUnitsToPixels(531, 304);
    setFixedSize(client);
    // Centred on the screen: with no window manager nothing else would place it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect free = screen->availableGeometry();
        move(free.x() + std::max(0, (free.width() - width()) / 2),
             free.y() + std::max(0, (free.height() - height()) / 2));
    }
    if (Api() != nullptr)
        Api()->WriteRegDword(u"SOFTWARE\\Velmo\\Velmo Client", u"UnInstall_Tag", 0);

    m_titleBar = new CTitleBar(banner.size(), app.m_strProgramDir, m_env.urlOpener, this);
    m_titleBar->move(banner.topLeft());
    m_titleBar->buildQuery = [this](const std::u16string& a) { return BuildQuery(a); };
    m_titleBar->onLogout = [this] { Logout(); };
    m_titleBar->SetUserName(app.m_strUserName,
                            AccountAddress(app.m_strServerWebName, u"/login.php"));

    m_toolBar = new CVELMOToolBarDlg(
        nav.size(), [this](int message) { SendPageMessage(message); }, this);
    m_toolBar->move(nav.topLeft());
    // Page 0 spans the full width, over the navigation column too, which is why the toolbar is
    // hidden whenever page 0 is shown. QRect::right() is the last column inside the rectangle,
    // hence the + 1.
    const QRect statusArea(nav.left(), nav.top(), banner.right() - nav.left() + 1, nav.height());
    for (int page = 0; page < 5; ++page) {
        QWidget* widget = pages.Page(page);
        if (widget == nullptr)
            continue;
        // Reparenting hides a widget, so visibility is set explicitly afterwards.
        widget->setParent(this);
        widget->setGeometry(page == 0 ? statusArea : area);
        widget->setVisible(page == 0);
    }
    m_toolBar->hide();

    m_statusBar = new CVelmoStatusBar(client.width(), this);
    m_statusBar->move(0, nav.bottom() + 1);
    m_statusBar->setFixedHeight(client.height() - nav.bottom() - 1);
    const AccountFigures::Snapshot figures = app.m_account.Get();
    m_statusBar->UpdateStorageSpaceText(figures.profile.m_ullUsedSpace,
                                        figures.profile.m_ullTotalSpace);
    // Stays 0 when the schedule is off or there is no service client; otherwise the service call
    // supplies the next run time.
    int64_t next = 0;
    if (pages.ScheduleEnabled() != 0 && Api() != nullptr)
        Api()->SetOptionsApply(0, next);
    m_statusBar->UpdateNextScheduleText(next, pages.ScheduleEnabled() != 0);
    m_statusBar->SetAccountType(figures.accountType);
    connect(m_statusBar, &CVelmoStatusBar::scheduleClicked, this, &CVELMOGUIDlg::OnScheduleClick);
    connect(m_statusBar, &CVelmoStatusBar::accountClicked, this, &CVELMOGUIDlg::OnAccountClick);

    ShowTrayIcon();

    KeyFilter::Program().SetAltF4Handler([this] { HideToTray(); });

    // Held as a replaceable function so that the source of the offset can be swapped;
    // CheckTimeZone compares later readings with the one stored here.
    zoneOffset = SystemStandardOffset;
    m_zoneOffset = zoneOffset();
    m_zoneTimer = m_env.scheduler.Start(kTimeZoneCheckMs, false, [this] { CheckTimeZone(); });
    // Qt emits this when the desktop session is ending, which may not pass through ExitSteps, so
    // pending backup edits are saved from here as well.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { SaveOnTheWayOut(); });
    connect(&m_app, &CVELMOGUIApp::scheduleTimeChanged, this,
            [this](qint64 next) { UpdateNextScheduleText(next); });

    if (m_app.m_nFirstRunFlag == 0)
        m_firstRunTimer = m_env.scheduler.Start(kFirstRunTimerMs, true, [this] {
            // The timer has fired and is forgotten, so the destructor will not stop an id that is
            // no longer running.
            m_firstRunTimer = 0;
            OnFirstRunTip();
        });
}

// Timers and handlers go first, since their callbacks would otherwise reach a destroyed window.
CVELMOGUIDlg::~CVELMOGUIDlg()
{
    if (m_zoneTimer != 0)
        m_env.scheduler.Stop(m_zoneTimer);
    if (m_firstRunTimer != 0)
        m_env.scheduler.Stop(m_firstRunTimer);
    KeyFilter::Program().SetAltF4Handler({});
    CloseBubble();
    m_env.trayIcon.SetClickHandler({});
    // The pages belong to their owner, not to this window.
    for (int page = 0; page < 5; ++page) {
        // Detached before the QWidget destructor runs, because that destructor deletes the
        // remaining children.
        if (QWidget* widget = m_pages.Page(page))
            widget->setParent(nullptr);
    }
}

// May be null, so callers test the result before using it.
ServiceApi* CVELMOGUIDlg::Api() const
{
    return m_app.Client();
}

// Name and password are read at the time of the call, so links opened after another sign-in carry
// the new user.
std::u16string CVELMOGUIDlg::BuildQuery(const std::u16string& address) const
{
    return Util_BuildAutoLoginQuery(address, m_app.m_strUserName, m_app.m_strPassword);
}

void CVELMOGUIDlg::ShowTrayIcon()
{
    m_env.trayIcon.SetToolTip(u"Velmo");
    m_env.trayIcon.SetClickHandler([this](TrayClick click) { OnTrayClick(click); });
    m_env.trayIcon.Show();
}

void CVELMOGUIDlg::HideTrayIcon()
{
    m_env.trayIcon.Hide();
}

void CVELMOGUIDlg::Warn(const UiTextEntry& text)
{
    m_env.prompter.ShowMessage(
        {UiText(text), UiText(wintext::IDS_WARNING), BoxIcon::Exclamation, BoxButtons::Ok});
}

// States 0 and 1 give the backup text, 2 and 3 the restore text. Any other value, such as the 4
// passed by the schedule handlers, gives the general text.
void CVELMOGUIDlg::WarnBusy(int state)
{
    if (state == 0 || state == 1)
        Warn(wintext::IDS_BACKUP);
    else if (state == 2 || state == 3)
        Warn(wintext::IDS_RESTORE);
    else
        Warn(wintext::IDS_DEF_USER_ACTION);
}

// Warns and returns true when the operation state forbids the page. Pages 1 and 2 need the idle
// state -1, pages 3 and 4 are closed only in states 0 and 2, and page 0 is never refused. In state
// 1, for example, page 1 is refused with the backup text while page 3 opens.
bool CVELMOGUIDlg::RefusedFor(int page)
{
    const int state = m_app.m_nOperationState;
    if ((page == 1 || page == 2) && state != -1) {
        WarnBusy(state);
        return true;
    }
    if ((page == 3 || page == 4) && (state == 0 || state == 2)) {
        WarnBusy(state);
        return true;
    }
    return false;
}

// Carries out a page change, or stops before it when the page is refused, when the backup-set page
// must save first, or when applying the options fails. In those cases m_nCurPage is not updated
// here, so a caller that needs the new page must check it afterwards.
void CVELMOGUIDlg::SwitchPage(int page)
{
    if (m_app.m_bSignedIn == 0 || page < 0 || page > 4)
        return;
    if (isHidden() || isMinimized()) {
        showNormal();
        raise();
    }
    if (RefusedFor(page)) {
        // A refused switch also drops a waiting schedule toggle, so that a later visit to page 3
        // does not carry it out by surprise.
        m_scheduleToggle = -1;
        return;
    }
    const int current = m_app.m_nCurPage;
    if (current == 1 && page != 1) {
        // Leaving page 1 hands the target page to the save instead of switching now. The return
        // comes before m_scheduleToggle is taken, so the toggle outlives the save.
        m_pages.SaveBackupChanges(page);
        return;
    }
    // Takes the toggle and resets it to -1, meaning none, so it is used at most once.
    const int toggle = std::exchange(m_scheduleToggle, -1);
    if (current == 3 && page != 3 && m_pages.OptionsModified()) {
        if (m_pages.AskApplyOrDiscard() == kIdOk) {
            m_pages.ApplyOptions();
            // Stays on the options page when applying fails, with the user's edits still in place.
            if (!m_pages.ApplySucceeded())
                return;
        } else {
            // Any answer but OK discards the edits by loading the options over them and clearing
            // the apply state.
            m_pages.LoadOptionsIntoPages();
            m_pages.SetApplyState(0, 0);
        }
    }
    for (int p = 0; p < 5; ++p) {
        if (QWidget* widget = m_pages.Page(p))
            widget->setVisible(p == page);
    }
    m_toolBar->setVisible(page != 0);
    switch (page) {
    case 1:
        m_toolBar->HighlightButton(1);
        break;
    case 2:
        m_pages.SelectFirstComputer();
        m_toolBar->HighlightButton(2);
        break;
    case 3:
        m_toolBar->HighlightButton(3);
        m_pages.LoadOptionsIntoPages();
        m_pages.SetApplyState(0, 0);
        // The toggle comes after the reload, which would undo it, and waits to be applied.
        if (toggle != -1) {
            m_pages.SetActivePage(0);
            m_pages.SetScheduleEnabled(toggle);
            m_pages.SetApplyState(1, 8);
        }
        break;
    case 4:
        // The history is read again only after something marked it stale, for instance a new
        // sign-in or the next account's data would not appear.
        if (m_app.m_bHistoryDirty != 0) {
            m_pages.RefreshHistory();
            m_app.m_bHistoryDirty = 0;
        }
        if (m_pages.HistoryRowCount() == 0)
            m_pages.EnableHistoryClear(false);
        m_toolBar->HighlightButton(4);
        break;
    default:
        break;
    }
    if (QWidget* widget = m_pages.Page(page))
        widget->setFocus();
    // Set near the end because the checks above need the page being left, and before PageShown so
    // that it already finds the new page current.
    m_app.m_nCurPage = page;
    m_pages.PageShown(page);
}

// Translates message numbers into page switches and actions. For 1724 the lParam picks the
// variant: 1732 and 1736 are passed on to the status page after switching to page 0.
void CVELMOGUIDlg::SendPageMessage(int message, int wParam, int lParam)
{
    switch (message) {
    case 1724:
        if (lParam == 1732) {
            SwitchPage(0);
            m_pages.SendStatusPageMessage(1732);
        } else if (lParam == 1736) {
            // From page 1 the save goes first and the message is not sent here;
            // m_bBackupNowRequested is left as it was, so the request is not lost.
            if (m_app.m_nCurPage == 1) {
                m_pages.SaveBackupChanges(0);
                return;
            }
            SwitchPage(0);
            m_pages.SendStatusPageMessage(1736);
            m_app.m_bBackupNowRequested = 0;
        } else {
            SwitchPage(0);
            m_app.m_nCurPage = 0;
        }
        break;
    case 1725:
        SwitchPage(1);
        break;
    case 1727:
        SwitchPage(3);
        // SwitchPage may have returned early, so the first sheet is selected only if page 3 really
        // became current.
        if (wParam == 1 && m_app.m_nCurPage == 3)
            m_pages.SetActivePage(0);
        break;
    case 1728:
        SwitchPage(4);
        break;
    case 1729:
        SwitchPage(2);
        break;
    case 1734:
        ShowBubble(wParam, lParam);
        break;
    case 1744:
        Logout();
        break;
    default:
        break;
    }
}

void CVELMOGUIDlg::Activate()
{
    showNormal();
    raise();
    activateWindow();
}

// Replaces a bubble already on screen, so m_bubble refers to the latest one. The callback given to
// the bubble sends 1728, which opens page 4.
void CVELMOGUIDlg::ShowBubble(int kind, int completed)
{
    CloseBubble();
    auto* bubble =
        new VelmoBubbleDLG(kind, completed, m_env.scheduler, [this] { SendPageMessage(1728); });
    m_bubble = bubble;
    bubble->Start();
    activateWindow();
}

VelmoBubbleDLG* CVELMOGUIDlg::Bubble() const
{
    return m_bubble;
}

void CVELMOGUIDlg::CloseBubble()
{
    if (m_bubble)
        m_bubble->CloseBubble();
    m_bubble = nullptr;
}

void CVELMOGUIDlg::UpdateNextScheduleText(int64_t time)
{
    m_statusBar->UpdateNextScheduleText(time, m_pages.ScheduleEnabled() != 0);
}

void CVELMOGUIDlg::UpdateStorageSpaceText(uint64_t used, uint64_t total)
{
    m_statusBar->UpdateStorageSpaceText(used, total);
}

void CVELMOGUIDlg::UpdateNextSchedulePane(bool hover)
{
    m_statusBar->UpdateNextSchedulePane(hover);
}

void CVELMOGUIDlg::UpdateAccountTypePane(bool hover)
{
    // The plan may have changed since the pane was last set (the polling thread reads it).
    m_statusBar->SetAccountType(m_app.m_account.Get().accountType);
    m_statusBar->UpdateAccountTypePane(hover);
}

void CVELMOGUIDlg::OnScheduleClick()
{
    const int state = m_app.m_nOperationState;
    // States 1 and 3 are let through like idle, matching what RefusedFor allows for page 3.
    if (state == -1 || state == 1 || state == 3)
        SendPageMessage(1727, 1);
    else
        WarnBusy(state == 0 || state == 2 ? state : 4);
}

void CVELMOGUIDlg::OnAccountClick()
{
    m_env.urlOpener.Open(BuildQuery(AccountAddress(m_app.m_strServerWebName, u"/login/")));
}

// The flag is raised before the page check. On page 1 it stays raised while the save runs;
// elsewhere the message goes out at once and the flag is lowered again.
void CVELMOGUIDlg::OnBackupNow()
{
    m_app.m_bBackupNowRequested = 1;
    if (m_app.m_nCurPage == 1) {
        m_pages.SaveBackupChanges(0);
        return;
    }
    SwitchPage(0);
    m_pages.SendStatusPageMessage(1736);
    m_app.m_bBackupNowRequested = 0;
}

// Nothing is applied here: the wanted value is stored and page 3 opened. With the schedule on,
// m_scheduleToggle becomes 0, and SwitchPage puts that into the options and marks them as changed.
void CVELMOGUIDlg::OnToggleSchedule()
{
    const int enabled = m_pages.ScheduleEnabled();
    const int state = m_app.m_nOperationState;
    if (state != -1 && state != 1 && state != 3) {
        WarnBusy(state == 0 || state == 2 ? state : 4);
        return;
    }
    // The sheet's page switch carries out the toggle, now or after the backup-set page's save.
    m_scheduleToggle = enabled != 0 ? 0 : 1;
    SendPageMessage(1727, 1);
}

// A left click toggles between shown and hidden, where a minimized window counts as hidden. Other
// clicks build the menu from the current state and act on the id it returns. Clicks are ignored
// while nobody is signed in.
void CVELMOGUIDlg::OnTrayClick(TrayClick click)
{
    if (m_app.m_bSignedIn == 0)
        return;
    if (click == TrayClick::Left) {
        if (isVisible() && !isMinimized()) {
            hide();
            ShowOpenWindows(0);
        } else {
            showNormal();
            raise();
            activateWindow();
            ShowOpenWindows(5);
        }
        return;
    }
    const int state = m_app.m_nOperationState;
    const bool modal = IsModalOpen();
    const bool scheduled = m_pages.ScheduleEnabled() != 0;
    std::vector<TrayMenuItem> items;
    if (isVisible())
        items.push_back({UiText(wintext::ID_STATUSDLG_HIDE), 32782, true});
    else
        items.push_back({UiText(wintext::ID_STATUSDLG_SHOW), 32781, true});
    // A new backup needs the idle state, while the schedule entry is closed only in states 0 and
    // 2. In state 1 the first is therefore grey and the second usable, unless a modal dialog is
    // open, which greys both.
    items.push_back({UiText(wintext::ID_SYSTRAY_BACKUP), 32784, state == -1 && !modal});
    items.push_back(
        {UiText(scheduled ? wintext::ID_SYSTRAY_NO_SCHEDULE : wintext::ID_SYSTRAY_SCHEDULE), 32785,
         state != 0 && state != 2 && !modal});
    items.push_back({UiText(wintext::ID_STATUSDLG_CLOSE), 32780, !modal});
    switch (m_env.trayIcon.PopupMenu(items)) {
    case 32780:
        OnExit();
        break;
    case 32781:
        show();
        ShowOpenWindows(5);
        break;
    case 32782:
        hide();
        ShowOpenWindows(0);
        break;
    case 32784:
        OnBackupNow();
        break;
    case 32785:
        OnToggleSchedule();
        break;
    default:
        break;
    }
}

bool CVELMOGUIDlg::IsModalOpen() const
{
    // Every modal dialog and box of the program runs through the prompter.
    return !m_env.prompter.OpenCaptions().empty();
}

// Hides (0) or shows (5) the open dialogs along with the main window; other values are ignored.
// Dialogs are recognised by comparing window titles with the prompter's captions, so a dialog's
// title must equal its caption to be found.
void CVELMOGUIDlg::ShowOpenWindows(int show)
{
    if (show != 0 && show != 5)
        return;
    const std::vector<std::u16string> open = m_env.prompter.OpenCaptions();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget == this || widget == m_bubble)
            continue;
        const std::u16string title = widget->windowTitle().toStdU16String();
        if (std::find(open.begin(), open.end(), title) == open.end())
            continue;
        widget->setVisible(show == 5);
    }
    // The loop skips the bubble, which is closed rather than hidden and does not come back with
    // the dialogs.
    if (show == 0)
        CloseBubble();
}

void CVELMOGUIDlg::CloseChildWindows()
{
    const std::vector<std::u16string> open = m_env.prompter.OpenCaptions();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget == this || widget == m_bubble || !widget->isWindow())
            continue;
        const std::u16string title = widget->windowTitle().toStdU16String();
        if (std::find(open.begin(), open.end(), title) != open.end())
            widget->close();
    }
}

// Saves the backup-set page before the program or session ends. Each wait keeps events running and
// is bounded by kExitWaitBoundMs, so a save that never finishes cannot hold up the exit for good.
// Without a signed-in user it returns at once, as when the sign-in after a logout is cancelled.
void CVELMOGUIDlg::SaveOnTheWayOut()
{
    if (m_app.m_bSignedIn == 0)
        return;
    if (!m_pages.SaveIdle()) {
        // A save under way already carries the page's selection: let it reach the service.
        m_app.m_bExitSaving = 1;
        WaitKeepingEventsAlive(m_env.scheduler, m_env.clock, kExitWaitBoundMs, kWaitStepMs,
                               [this] { return m_pages.SaveIdle(); });
        m_app.m_bExitSaving = 0;
        return;
    }
    if (m_app.m_nCurPage != 1)
        return;
    // The selection and the save flag must be in place before the event is signalled, because the
    // save acts on them.
    m_pages.StoreFileSelection();
    m_pages.SetSaveFlag(0);
    m_app.m_bExitSaving = 1;
    m_pages.SignalSaveEvent();
    WaitKeepingEventsAlive(m_env.scheduler, m_env.clock, kExitWaitBoundMs, kWaitStepMs,
                           [this] { return m_pages.SaveIdle(); });
    m_app.m_bExitSaving = 0;
}

void CVELMOGUIDlg::OnExit()
{
    ExitSteps(true);
}

void CVELMOGUIDlg::ExitWithoutPrompt()
{
    ExitSteps(false);
}

void CVELMOGUIDlg::ExitSteps(bool ask)
{
    // The waits below keep handling events, so another exit request can arrive in the middle; it
    // ends here instead of running the steps twice.
    if (m_bEnded || m_bExiting)
        return;
    const int state = m_app.m_nOperationState;
    if (ask && (state == 0 || state == 2)) {
        const std::u16string text = state == 0 ? u"Backup is in progress, are you sure to exit?"
                                               : u"Restore is in progress, are you sure to exit?";
        if (m_env.prompter.ShowMessage(
                {text, u"Velmo", BoxIcon::Exclamation, BoxButtons::OkCancel}) != kIdOk)
            return;
    }
    // Set only after the question, so that answering Cancel leaves a later exit possible.
    m_bExiting = true;
    CloseBubble();
    CloseChildWindows();
    HideTrayIcon();
    m_app.BeginExit();
    // Hidden before the waits, so the window does not linger while they run.
    hide();
    SaveOnTheWayOut();
    WaitKeepingEventsAlive(m_env.scheduler, m_env.clock, kExitWaitBoundMs, kWaitStepMs, [this] {
        // The flag is read under its lock on each check, and the lock is released between checks.
        std::lock_guard<std::mutex> guard(m_app.m_restoreRequestLock);
        return m_app.m_bRestoreRequestIdle != 0;
    });
    // Set before the signal so that a close triggered by a listener is accepted by closeEvent.
    m_bEnded = true;
    emit ended();
}

void CVELMOGUIDlg::OnAbout()
{
    CAboutDlg about(m_app, this);
    m_env.prompter.RunModal(about);
}

// Refused in any state but idle. Clearing m_bSignedIn makes tray clicks and SwitchPage do nothing
// until ReLogin sets it again.
void CVELMOGUIDlg::Logout()
{
    if (m_app.m_bSignedIn == 0)
        return;
    const int state = m_app.m_nOperationState;
    if (state != -1) {
        WarnBusy(state);
        return;
    }
    CloseBubble();
    HideTrayIcon();
    m_app.m_bSignedIn = 0;
    FinishLogout();
}

// Unsaved edits on page 1 go to the save first, with 5, a number outside the pages 0 to 4, in
// place of a target page. In that case the sign-in dialog is not opened by this call.
void CVELMOGUIDlg::FinishLogout()
{
    if (m_pages.SaveIdle() && m_app.m_nCurPage == 1) {
        m_pages.SaveBackupChanges(5);
        return;
    }
    hide();
    ReLogin();
}

// Clears the stored sign-in mark before asking, so a cancelled dialog does not leave the old
// session marked as signed in. Cancel exits the program; OK reloads the account figures and brings
// the window back on page 0.
void CVELMOGUIDlg::ReLogin()
{
    m_app.m_nSignInFlag = 0;
    if (Api() != nullptr)
        Api()->WriteRegDword(kConfigKey, u"SignIn_Flag", 0);
    CVELMOLoginDlg login(m_app);
    const int answer = m_env.prompter.RunModal(login);
    if (answer == kIdCancel) {
        OnExit();
        return;
    }
    if (answer != kIdOk)
        return;
    m_titleBar->SetUserName(m_app.m_strUserName,
                            AccountAddress(m_app.m_strServerWebName, u"/login.php"));
    m_app.QueryAccountSpace();
    m_app.QueryAccountType();
    const AccountFigures::Snapshot figures = m_app.m_account.Get();
    m_statusBar->SetAccountType(figures.accountType);
    UpdateStorageSpaceText(figures.profile.m_ullUsedSpace, figures.profile.m_ullTotalSpace);
    ShowTrayIcon();
    m_app.m_bRestoreRefreshPending = 1;
    m_app.m_bHistoryDirty = 1;
    // Must come before SwitchPage, which returns at once while nobody is signed in.
    m_app.m_bSignedIn = 1;
    m_app.m_nSignInFlag = 1;
    SwitchPage(0);
    show();
    m_app.RememberSignIn();
    if (ServiceApi* api = Api()) {
        api->WriteRegString(kConfigKey, u"UserName", m_app.m_strUserName);
        api->WriteRegDword(kConfigKey, u"SignIn_Flag", 1);
    }
    m_pages.OnComputerSelChange();
    m_pages.RefreshProgress();
}

// Does nothing while the offset is unchanged. A move from 3600 to 7200 seconds, for example,
// reloads the history and asks for the next run time, which reaches the status bar in the second
// callback.
void CVELMOGUIDlg::CheckTimeZone()
{
    const int offset = zoneOffset ? zoneOffset() : 0;
    if (offset == m_zoneOffset)
        return;
    m_zoneOffset = offset;
    m_pages.RefreshHistory();
    if (Api() != nullptr) {
        // Asked off the main thread: the check runs on a timer.
        m_app.ServiceCalls().Call(
            this,
            [](ServiceApi& api) {
                int64_t next = 0;
                api.SetOptionsApply(1, next);
                return next;
            },
            [this](int64_t next) { UpdateNextScheduleText(next); });
    } else {
        UpdateNextScheduleText(0);
    }
    m_pages.OnComputerSelChange();
}

void CVELMOGUIDlg::OnFirstRunTip()
{
    CVykMessageBox tip(
        QString::fromStdU16String(UiText(wintext::IDS__FIRSTRUN_TIP)),
        QString::fromStdU16String(UiText(wintext::IDS__FIRSTRUN_TIP_TITLE)), m_app.m_nFirstRunFlag,
        Api(), [this](int page) { SwitchPage(page); }, this);
    m_env.prompter.RunModal(tip);
}

// Closing the window only hides it as long as the exit steps have not finished; after them the
// close is accepted.
void CVELMOGUIDlg::closeEvent(QCloseEvent* event)
{
    if (m_bEnded) {
        event->accept();
        return;
    }
    event->ignore();
    HideToTray();
}

void CVELMOGUIDlg::HideToTray()
{
    // Without a tray nothing would bring a hidden window back: closing then exits.
    if (!m_env.trayIcon.Available()) {
        OnExit();
        return;
    }
    hide();
    CloseBubble();
}

void CVELMOGUIDlg::contextMenuEvent(QContextMenuEvent* event)
{
    const QString about = UiQText(wintext::IDS_ABOUTBOX);
    // With no text for the entry there is nothing to show, so no empty menu pops up.
    if (about.isEmpty())
        return;
    QMenu menu;
    menu.addAction(about, this, &CVELMOGUIDlg::OnAbout);
    menu.exec(event->globalPos());
}

void CVELMOGUIDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The same colour as the QDialog rule in the style sheet, which does not match this plain
    // QWidget.
    painter.fillRect(rect(), QColor(0xf3, 0xf5, 0xf8));
}

} // namespace velmo::desktop
