#pragma once

#include "desktop/pages/velmo_pages.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/windows_test_harness.h"

// For the window tests and the benchmarks: the main window with the real pages.
namespace velmo::desktop
{

// The main window with the real pages, showing the given page, for the body to run in.
template <typename Body> void OnPage(WindowsHarness& h, int shown, Body body)
{
    h.InMainWindow([&](CVELMOGUIApp& app) {
        VelmoPages pages;
        pages.Create(app);
        CVELMOGUIDlg window(app, pages);
        pages.SetWindow(&window);
        window.show();
        app.m_nCurPage = -1;
        window.SwitchPage(shown);
        body(app, pages, window);
    });
}

} // namespace velmo::desktop
