#pragma once

class QWidget;

// What the main window expects of its five pages; the page code fills it in.
namespace velmo::desktop
{

class MainWindowPages
{
  public:
    virtual ~MainWindowPages() = default;

    // Page widgets: 0 status, 1 backup sets, 2 restore, 3 options, 4 history.
    virtual QWidget* Page(int page) = 0;
    // The page switch showed this page (the one shown before, if another, was left).
    virtual void PageShown(int page) { (void)page; }

    // Status page: 1732 a restore was started, 1736 start a backup.
    virtual void SendStatusPageMessage(int message) = 0;
    virtual void RefreshProgress() = 0;

    // Backup-set page.
    virtual void SaveBackupChanges(int pageRequest) = 0;
    virtual void StoreFileSelection() = 0;
    virtual void SetSaveFlag(int flag) = 0;
    virtual bool SaveIdle() = 0; // read under the page's save lock
    virtual void SignalSaveEvent() = 0;

    // Restore page.
    virtual void OnComputerSelChange() = 0;
    virtual void SelectFirstComputer() = 0;

    // History page.
    virtual void RefreshHistory() = 0;
    virtual int HistoryRowCount() = 0;
    virtual void EnableHistoryClear(bool enabled) = 0;

    // Options sheet.
    virtual void LoadOptionsIntoPages() = 0;
    virtual void ApplyOptions() = 0; // the Apply command
    virtual bool OptionsModified() = 0;
    virtual bool ApplySucceeded() = 0;
    virtual void SetApplyState(int valid, int pageBit) = 0;
    virtual void SetActivePage(int page) = 0;
    // The leaving question: kIdOk applies, anything else discards.
    virtual int AskApplyOrDiscard() = 0;
    virtual int ScheduleEnabled() = 0;
    virtual void SetScheduleEnabled(int enabled) = 0;
};

} // namespace velmo::desktop
