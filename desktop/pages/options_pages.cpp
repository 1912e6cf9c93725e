/*
 * Puts the options sheet behind the page interface the main window uses. Nearly all calls are
 * forwarded to the one sheet owned here, which is built and loaded in the constructor and lives as
 * long as this object.
 */
#include "desktop/pages/options_pages.h"

#include "desktop/pages/opt_page_dlg.h"
#include "desktop/pages/opt_sch.h"
#include "desktop/shell/velmo_gui_app.h"

namespace velmo::desktop
{

OptionsPages::OptionsPages(CVELMOGUIApp& app)
    : m_app(app), m_sheet(std::make_unique<CVELMOOptPageDlg>(app))
{
    m_sheet->LoadOptionsIntoPages();
}

OptionsPages::~OptionsPages() = default;

QWidget* OptionsPages::Page(int page)
{
    return page == 3 ? m_sheet.get() : VelmoPages::Page(page);
}

void OptionsPages::LoadOptionsIntoPages()
{
    m_sheet->LoadOptionsIntoPages();
}

void OptionsPages::ApplyOptions()
{
    m_sheet->ApplyButtonForm();
}

bool OptionsPages::OptionsModified()
{
    return m_sheet->ApplyPending();
}

bool OptionsPages::ApplySucceeded()
{
    return m_sheet->Applied();
}

void OptionsPages::SetApplyState(int valid, int pageBit)
{
    m_sheet->SetApplyState(valid, pageBit);
}

void OptionsPages::SetActivePage(int page)
{
    m_sheet->SetActivePage(page);
}

int OptionsPages::AskApplyOrDiscard()
{
    COptWarningDlg question(m_sheet.get());
    // Only kIdOk counts as apply; any other result, whatever closed the question, is returned as
    // kIdCancel.
    return m_app.Environment().prompter.RunModal(question) == kIdOk ? kIdOk : kIdCancel;
}

int OptionsPages::ScheduleEnabled()
{
    // Reads the application's options and not the check box, so a tick that has not been applied
    // does not show here.
    return m_app.m_options.m_scheduling.m_bEnableScheduled != 0 ? 1 : 0;
}

void OptionsPages::SetScheduleEnabled(int enabled)
{
    m_sheet->Scheduling().SetScheduleEnabled(enabled);
}

} // namespace velmo::desktop
