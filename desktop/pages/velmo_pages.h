#pragma once

#include <memory>

#include "desktop/pages/busets_page.h"
#include "desktop/pages/history_page.h"
#include "desktop/pages/placeholder_pages.h"
#include "desktop/pages/restore_page.h"
#include "desktop/pages/status_page.h"

namespace velmo::desktop
{

class CVELMOGUIApp;
class CVELMOGUIDlg;

// The pages of the running program: the status, backup-set, restore and history pages for
// real, the options sheet added by OptionsPages.
class VelmoPages : public PlaceholderPages, public StatusPageHost, public BackupSetPageHost
{
  public:
    VelmoPages();
    ~VelmoPages() override;

    // Creates the real pages; call before the main window is built, which takes them in.
    void Create(CVELMOGUIApp& app);
    // The window the pages ask for page switches, texts and the exit.
    void SetWindow(CVELMOGUIDlg* window) { m_window = window; }
    CVELMOStatusDlg* StatusPage() const { return m_status.get(); }
    CVELMOHisPageDlg* HistoryPage() const { return m_history.get(); }
    CVELMORestoreDlg* RestorePage() const { return m_restore.get(); }
    CVELMOBUSetsPageDlg* BackupSetPage() const { return m_busets.get(); }

    QWidget* Page(int page) override;
    // The page left gives its large lists back; the page shown fills again what it gave back.
    void PageShown(int page) override;
    void SendStatusPageMessage(int message) override;
    void RefreshProgress() override;
    void RefreshHistory() override;
    int HistoryRowCount() override;
    void EnableHistoryClear(bool enabled) override;
    void OnComputerSelChange() override;
    void SelectFirstComputer() override;
    void SaveBackupChanges(int pageRequest) override;
    void StoreFileSelection() override;
    void SetSaveFlag(int flag) override;
    bool SaveIdle() override;
    void SignalSaveEvent() override;

  private:
    void SendPageMessage(int message, int wParam, int lParam) override;
    void ShowAbout() override;
    void SwitchPage(int page) override;
    void UpdateStorageSpaceText(uint64_t used, uint64_t total) override;
    void UpdateNextScheduleText(int64_t next) override;
    void UpdateAccountTypePane() override;
    void Exit() override;
    void EnableRestoreComputers(bool enabled) override;
    void ReLoginAfterSave() override;

    CVELMOGUIDlg* m_window = nullptr;
    int m_shownPage = -1;
    std::unique_ptr<CVELMOStatusDlg> m_status;
    std::unique_ptr<CVELMOHisPageDlg> m_history;
    std::unique_ptr<CVELMORestoreDlg> m_restore;
    std::unique_ptr<CVELMOBUSetsPageDlg> m_busets;
};

} // namespace velmo::desktop
