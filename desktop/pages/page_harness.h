#pragma once

#include <cstdint>
#include <vector>

#include <QtTest/QtTest>

#include "desktop/pages/page_texts.h"
#include "desktop/pages/velmo_pages.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/toolbar_dlg.h"
#include "desktop/shell/vyk_button.h"
#include "desktop/shell/windows_test_harness.h"

// For the window tests and the benchmarks: the main window with the real pages.
namespace velmo::desktop
{

// The main window of a running application with the real pages, showing the given page, for
// the body to run in.
template <typename Body> void InWindowOnPage(CVELMOGUIApp& app, int shown, Body body)
{
    VelmoPages pages;
    pages.Create(app);
    CVELMOGUIDlg window(app, pages);
    pages.SetWindow(&window);
    window.show();
    app.m_nCurPage = -1;
    window.SwitchPage(shown);
    body(app, pages, window);
}

// The main window with the real pages, showing the given page, for the body to run in.
template <typename Body> void OnPage(WindowsHarness& h, int shown, Body body)
{
    h.InMainWindow([&](CVELMOGUIApp& app) { InWindowOnPage(app, shown, body); });
}

// A click on the way to a page (1 backup sets, 2 restore, 4 history, 0 status), as the user
// gives it: the navigation bar's button, or on the status page, which hides the bar, the
// page's own button.
inline void ClickToPage(CVELMOGUIDlg& window, int page)
{
    auto* bar = window.findChild<CVELMOToolBarDlg*>();
    if (bar != nullptr && bar->isVisible()) {
        QTest::mouseClick(bar->Button(4000 + page), Qt::LeftButton);
        return;
    }
    const UiTextEntry* const texts[] = {nullptr, &pagetext::IDC_BTN_STATUS_SETTING,
                                        &pagetext::IDC_BTN_STATUS_RESTORE, nullptr,
                                        &pagetext::IDC_BTN_HISTORY};
    if (page < 1 || page > 4 || texts[page] == nullptr)
        return;
    for (CVykButton* button : window.findChildren<CVykButton*>())
        if (button->isVisible() && button->text() == UiQText(*texts[page])) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
}

// A signed-in user whose history holds one completed run of the given kind (0 backup,
// 1 scheduled, 2 restore) and files.
inline void OneRunInHistory(WindowsHarness& h, uint32_t kind,
                            const std::vector<CHistoryFileData>& files)
{
    h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
    CSummaryFileData run;
    run.m_strTimeKey = u"2024-03-03 18:40:12";
    run.m_dwKind = kind;
    run.m_dwStatus = 3;
    run.m_dwElapsed = 5000;
    run.m_dwFileCount = uint32_t(files.size());
    run.m_ullSize = 2411724;
    h.service->summaries = {run};
    h.service->summaryCount = 1;
    h.service->details = files;
    h.service->detailCount = int32_t(files.size());
}

} // namespace velmo::desktop
