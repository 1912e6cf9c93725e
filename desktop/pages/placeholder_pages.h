#pragma once

#include <QtWidgets/QWidget>

#include "desktop/shell/main_window_pages.h"

// The five pages as plain placeholders until the page code lands: each shows its name, and the
// operations the main window asks of them do nothing or report "idle".
namespace velmo::desktop
{

class PlaceholderPages : public MainWindowPages
{
  public:
    PlaceholderPages();
    ~PlaceholderPages() override;

    QWidget* Page(int page) override;
    void SendStatusPageMessage(int) override {}
    void RefreshProgress() override {}
    void SaveBackupChanges(int pageRequest) override;
    void StoreFileSelection() override {}
    void SetSaveFlag(int) override {}
    bool SaveIdle() override { return true; }
    void SignalSaveEvent() override {}
    void OnComputerSelChange() override {}
    void SelectFirstComputer() override {}
    void RefreshHistory() override {}
    int HistoryRowCount() override { return 0; }
    void EnableHistoryClear(bool) override {}
    void LoadOptionsIntoPages() override {}
    void ApplyOptions() override {}
    bool OptionsModified() override { return false; }
    bool ApplySucceeded() override { return true; }
    void SetApplyState(int, int) override {}
    void SetActivePage(int) override {}
    int AskApplyOrDiscard() override { return 0; }
    int ScheduleEnabled() override { return m_scheduleEnabled; }
    void SetScheduleEnabled(int enabled) override { m_scheduleEnabled = enabled; }

    // The main window that asks for pages again once a save has finished.
    std::function<void(int)> switchAfterSave;

  private:
    QWidget* m_pages[5] = {};
    int m_scheduleEnabled = 1;
};

} // namespace velmo::desktop
