// Pictures of the options page, each tab inside the main window (the monthly pattern shown),
// and of the leaving question, saved to screenshots/ in the build folder.
#include <QtCore/QDir>
#include <QtTest/QtTest>
#include <QtWidgets/QRadioButton>

#include "desktop/pages/opt_page_dlg.h"
#include "desktop/pages/opt_sch.h"
#include "desktop/pages/options_pages.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

// A failed QVERIFY returns only from this helper. The test is marked as failed, but the caller
// goes on to the next picture.
void Save(QWidget& widget, const QString& name)
{
    QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
    QVERIFY(widget.grab().save(QStringLiteral(VELMO_PAGES_BINARY_DIR "/screenshots/") + name));
}

} // namespace

class OptScreenshotTest : public QObject
{
    Q_OBJECT

  private slots:
    void optionsTabs()
    {
        WindowsHarness h;
        // The schedule has to be on for the clicks further down, because click() does nothing on a
        // disabled radio button.
        h.service->scheduling.EnableSecheduled = 1;
        h.service->scheduling.SecheduleTime = u"21:30:00";
        // Kind 2 is the monthly pattern, so the first picture shows it without a click.
        h.service->scheduling.SecheduleFlag = 2;
        h.service->scheduling.EveryDays = u"1";
        h.service->scheduling.EveryWeeks = u"1";
        h.service->scheduling.DayOfWeek = 2;
        h.service->scheduling.DayOfMonth = u"15";
        h.service->scheduling.DayEveryMonth = u"1";
        h.service->scheduling.WeekEveryMonths = u"1";
        h.service->performance = {1, 0, 512, 1024, u"2011-01-05 09:00:00", u"2011-01-05 17:00:00",
                                  0};
        h.service->advanced.CheckForUpdate = 1;
        h.service->advanced.ShowStatusBackupDone = 1;
        h.service->advanced.EnableProxy = 1;
        h.service->advanced.ProxyAddress = u"proxy.example";
        h.service->advanced.ProxyPort = u"3128";
        h.InMainWindow([&](CVELMOGUIApp& app) {
            OptionsPages pages(app);
            CVELMOGUIDlg window(app, pages);
            window.show();
            // OptionsPages hands out the options sheet for page 3.
            window.SwitchPage(3);
            const char* const names[] = {"options_scheduling.png", "options_performance.png",
                                         "options_advanced.png"};
            for (int tab = 0; tab < 3; ++tab) {
                pages.Sheet().SetActivePage(tab);
                Save(window, QString::fromLatin1(names[tab]));
            }
            pages.Sheet().SetActivePage(0);
            // click() emits clicked, which swaps the visible pattern; setChecked() would move the
            // dot and leave the monthly pattern in place.
            pages.Sheet().Scheduling().KindRadio(0)->click();
            Save(window, "options_scheduling_daily.png");
            pages.Sheet().Scheduling().KindRadio(1)->click();
            Save(window, "options_scheduling_weekly.png");
            // Opened with show() and not as a modal dialog, so the test does not wait for an
            // answer.
            COptWarningDlg question;
            question.show();
            Save(question, "options_apply_question.png");
        });
    }
};

// Supplies main() with the application object that widgets need. The moc include follows because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(OptScreenshotTest)
#include "opt_screenshot_test.moc"
