/*
 * Builds the four real pages and passes calls between them and the main window. Calls from outside
 * reach a page through its pointer; until Create has filled that pointer they do nothing, give a
 * neutral answer or fall back to PlaceholderPages. Requests from the pages go the other way
 * through m_window and are dropped while it is null. PageShown remembers the page last shown, so
 * that it can tell which one is being left.
 */
#include "desktop/pages/velmo_pages.h"

#include <utility>

#include <QtWidgets/QComboBox>

#include "desktop/pages/net_error_dialog.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/velmo_gui_app.h"

namespace velmo::desktop
{

VelmoPages::VelmoPages() = default;

// Members are destroyed in reverse order of declaration: the backup-set page first, then restore,
// history and status.
VelmoPages::~VelmoPages() = default;

void VelmoPages::Create(CVELMOGUIApp& app)
{
    m_history = std::make_unique<CVELMOHisPageDlg>(app);
    m_busets = std::make_unique<CVELMOBUSetsPageDlg>(app, *this);
    m_status = std::make_unique<CVELMOStatusDlg>(app, *this, app.OpenServiceForThread());
    // Form 0 picks the path-too-long dialog, any other value the overwrite one. The status page
    // holds this function itself, so the plain page pointer captured here stays valid for as long
    // as the page can call it.
    m_status->runNetErrorDialog = [&app, page = m_status.get()](int form) {
        NetErrorDialog dialog(form == 0 ? NetErrorDialog::Form::PathTooLong
                                        : NetErrorDialog::Form::OverwriteRefused,
                              page);
        return app.Environment().prompter.RunModal(dialog);
    };
    CVELMOStatusDlg* page = m_status.get();
    // The page is passed as the context object, so Qt ends the connection when the page is
    // destroyed and the captured pointer is not used after that.
    QObject::connect(&app, &CVELMOGUIApp::statusChanged, page,
                     [page](int status) { page->OnServiceStatusEvent(status); });
    QObject::connect(&app, &CVELMOGUIApp::specialCase, page,
                     [page](int caseCode) { page->OnSpecialCaseEvent(caseCode); });

    m_restore = std::make_unique<CVELMORestoreDlg>(app);
    // An answer that arrives while the program exits no longer switches pages.
    QObject::connect(m_restore.get(), &CVELMORestoreDlg::restoreStarted, m_restore.get(),
                     [this, &app] {
                         if (app.ExitDone())
                             SendPageMessage(1724, 0, 1732);
                     });
    // The restore page asks for its lists when it is first shown.
}

QWidget* VelmoPages::Page(int page)
{
    // Each test also needs the page to exist, so before Create every index goes to the
    // placeholder; index 3 goes there afterwards too.
    if (page == 0 && m_status)
        return m_status.get();
    if (page == 2 && m_restore)
        return m_restore.get();
    if (page == 4 && m_history)
        return m_history.get();
    if (page == 1 && m_busets)
        return m_busets.get();
    return PlaceholderPages::Page(page);
}

void VelmoPages::PageShown(int page)
{
    // The first call finds -1 here, which matches no page, so nothing is released. Going from 1 to
    // 4 releases the backup-set files and then calls the history page's OnShown. Showing the same
    // page again releases nothing but still runs OnShown.
    const int left = std::exchange(m_shownPage, page);
    if (left != page) {
        if (left == 1 && m_busets)
            m_busets->ReleaseFiles();
        if (left == 2 && m_restore)
            m_restore->ReleaseFiles();
        if (left == 4 && m_history)
            m_history->ReleaseDetails();
    }
    if (page == 1 && m_busets)
        m_busets->OnShown();
    if (page == 4 && m_history)
        m_history->OnShown();
}

void VelmoPages::SendStatusPageMessage(int message)
{
    if (m_status)
        m_status->OnMessage(message);
}

void VelmoPages::RefreshProgress()
{
    if (m_status)
        m_status->RefreshProgress();
}

void VelmoPages::RefreshHistory()
{
    if (m_history)
        m_history->RefreshHistory();
}

int VelmoPages::HistoryRowCount()
{
    return m_history ? m_history->Summary().RowCount() : 0;
}

void VelmoPages::EnableHistoryClear(bool enabled)
{
    if (m_history)
        m_history->EnableClear(enabled);
}

void VelmoPages::OnComputerSelChange()
{
    if (m_restore)
        m_restore->OnComputerSelChange();
}

void VelmoPages::SelectFirstComputer()
{
    if (m_restore)
        m_restore->SelectFirstComputer();
}

void VelmoPages::EnableRestoreComputers(bool enabled)
{
    if (m_restore)
        m_restore->Computers().setEnabled(enabled);
}

void VelmoPages::SaveBackupChanges(int pageRequest)
{
    // Without the backup-set page the request goes on to the base class instead of being dropped.
    if (m_busets)
        m_busets->SaveBackupChanges(pageRequest);
    else
        PlaceholderPages::SaveBackupChanges(pageRequest);
}

void VelmoPages::StoreFileSelection()
{
    // The folder is read at the moment of the call, so this has to run before the current folder
    // changes if the old folder's selection is to be stored.
    if (m_busets)
        m_busets->StoreFileSelection(m_busets->CurrentFolder());
}

void VelmoPages::SetSaveFlag(int flag)
{
    if (m_busets)
        m_busets->SetSaveFlag(flag);
}

bool VelmoPages::SaveIdle()
{
    // With no page there is no save to wait for, so the answer is idle; false would keep a caller
    // waiting for nothing.
    return !m_busets || m_busets->SaveIdle();
}

void VelmoPages::SignalSaveEvent()
{
    if (m_busets)
        m_busets->SignalSaveEvent();
}

void VelmoPages::ReLoginAfterSave()
{
    if (!m_window)
        return;
    // Hidden first, so that the old window is off the screen while ReLogin runs.
    m_window->hide();
    m_window->ReLogin();
}

void VelmoPages::SendPageMessage(int message, int wParam, int lParam)
{
    if (m_window)
        m_window->SendPageMessage(message, wParam, lParam);
}

void VelmoPages::ShowAbout()
{
    if (m_window)
        m_window->OnAbout();
}

void VelmoPages::SwitchPage(int page)
{
    if (m_window)
        m_window->SwitchPage(page);
}

void VelmoPages::UpdateStorageSpaceText(uint64_t used, uint64_t total)
{
    if (m_window)
        m_window->UpdateStorageSpaceText(used, total);
}

void VelmoPages::UpdateNextScheduleText(int64_t next)
{
    if (m_window)
        m_window->UpdateNextScheduleText(next);
}

void VelmoPages::UpdateAccountTypePane()
{
    if (m_window)
        m_window->UpdateAccountTypePane(false);
}

void VelmoPages::Exit()
{
    if (m_window)
        m_window->ExitWithoutPrompt();
}

} // namespace velmo::desktop
