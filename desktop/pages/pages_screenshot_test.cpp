// Pictures of the real pages inside the main window, saved to screenshots/ in the build folder
// for a person to look at: the status page idle, backing up at 40 % and paused.
#include <QtCore/QDir>
#include <QtTest/QtTest>

#include "desktop/pages/gg_progress_bar.h"
#include "desktop/pages/velmo_pages.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

void Save(QWidget& widget, const QString& name)
{
    QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
    QVERIFY(widget.grab().save(QStringLiteral(VELMO_PAGES_BINARY_DIR "/screenshots/") + name));
}

} // namespace

class PagesScreenshotTest : public QObject
{
    Q_OBJECT

  private slots:
    void statusPage()
    {
        WindowsHarness h;
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
        h.service->usedSpace = u"8589934592";
        h.service->totalSpace = u"10737418240";
        h.InMainWindow([&](CVELMOGUIApp& app) {
            VelmoPages pages;
            pages.Create(app);
            CVELMOGUIDlg window(app, pages);
            pages.SetWindow(&window);
            window.show();
            window.SwitchPage(0);
            CVELMOStatusDlg& page = *pages.StatusPage();
            Save(window, "status_idle.png");

            app.m_nSelectedFolderCount = 3;
            page.OnStartPauseResume();
            page.OnServiceStatusEvent(1);
            page.OnServiceStatusEvent(3);
            ProgressStatusInfo& r = page.Record();
            r.m_ullBackupTotalSize = 5ull << 30;
            r.m_ullBackupDoneSize = 2ull << 30;
            r.m_ullBackupDonePackedSize = 1ull << 30;
            r.m_ullSpeed = 1536 * 1024;
            r.m_ullRemainingTime = 3725;
            r.m_dwBackupCompleteCount = 120;
            r.m_dwBackupFileCount = 310;
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QCOMPARE(page.Bar().Percent(), 39);
            Save(window, "status_backing_up.png");

            page.OnStartPauseResume(); // pause
            page.OnServiceStatusEvent(8);
            page.OnServiceStatusEvent(9);
            QCOMPARE(app.m_nOperationState.load(), 1);
            Save(window, "status_paused.png");
            app.m_nOperationState = -1;
        });
    }
};

QTEST_MAIN(PagesScreenshotTest)
#include "pages_screenshot_test.moc"
