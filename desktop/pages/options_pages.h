#pragma once

#include <memory>

#include "desktop/pages/velmo_pages.h"

// The main window's pages with the options sheet in its slot besides the status and history
// pages; the others are still placeholders.
namespace velmo::desktop
{

class CVELMOGUIApp;
class CVELMOOptPageDlg;

class OptionsPages : public VelmoPages
{
  public:
    explicit OptionsPages(CVELMOGUIApp& app);
    ~OptionsPages() override;

    QWidget* Page(int page) override;
    void LoadOptionsIntoPages() override;
    void ApplyOptions() override;
    bool OptionsModified() override;
    bool ApplySucceeded() override;
    void SetApplyState(int valid, int pageBit) override;
    void SetActivePage(int page) override;
    int AskApplyOrDiscard() override;
    int ScheduleEnabled() override;
    void SetScheduleEnabled(int enabled) override;

    CVELMOOptPageDlg& Sheet() const { return *m_sheet; }

  private:
    CVELMOGUIApp& m_app;
    std::unique_ptr<CVELMOOptPageDlg> m_sheet;
};

} // namespace velmo::desktop
