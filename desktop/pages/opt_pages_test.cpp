// The options sheet and its Scheduling, Performance and Advanced tabs on a fake service.
#include <algorithm>

#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTimeEdit>

#include "desktop/pages/opt_adv.h"
#include "desktop/pages/opt_page_dlg.h"
#include "desktop/pages/opt_pfm.h"
#include "desktop/pages/opt_recurrence.h"
#include "desktop/pages/opt_rules.h"
#include "desktop/pages/opt_sch.h"
#include "desktop/pages/opt_text.h"
#include "desktop/pages/options_pages.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

// Baseline schedule for the sheet tests, and their expected values are worked out from it. It is
// switched on, Daily every 2 days at 10:30:45. The 45 seconds matter: the time picker shows only
// hours and minutes, so a later 11:00:45 proves that the hidden seconds survive an edit.
SchedulingOptionsData StoredSchedule()
{
    SchedulingOptionsData d;
    d.EnableSecheduled = 1;
    d.SecheduleTime = u"10:30:45";
    d.SecheduleFlag = 0;
    d.EveryDays = u"2";
    d.EveryWeeks = u"1";
    // One bit per weekday box, where Day(n) is the bit 1 << n. 2 | 8 therefore ticks Day(1) and
    // Day(3), and clicking Day(0) gives 1 | 2 | 8 = 11.
    d.DayOfWeek = 2 | 8;
    d.DayEveryMonth = u"1";
    d.DayOfMonth = u"15";
    d.WeekEveryMonths = u"1";
    return d;
}

// Baseline throttling settings. Rates are read in KB/s, so 4096 shows as 4.00 MB/s, but the pages
// write them back in bytes per second. Backup throttling is on and restore throttling off, which
// lets one load show both enabled and disabled controls.
PerformanceOptionsData StoredPerformance()
{
    PerformanceOptionsData d;
    d.EnableBackupThrottling = 1;
    d.EnableRestoreThrottling = 0;
    d.BackupBandWidth = 4096;
    d.RestoreBandWidth = 1536;
    // Stored with a date, although an apply writes only the clock part, 09:00:00.
    d.StartTime = u"2011-01-05 09:00:00";
    d.EndTime = u"2011-01-05 17:00:00";
    d.AlwaysThrottle = 1;
    return d;
}

// Baseline Advanced settings, with the proxy left at its default so that one click on UseProxy
// turns it on. BckupOpenFile belongs to a box that the page hides, and it is set here so that a
// test can see it come through an apply unchanged.
AdvancedOptionsData StoredAdvanced()
{
    AdvancedOptionsData d;
    d.ShowStatusBackupDone = 1;
    d.BckupOpenFile = 1;
    d.CheckForUpdate = 1;
    return d;
}

// Counts the recorded calls of one service function. The opening parenthesis is part of the match,
// so a name that is only the beginning of a longer one is not counted; rfind with position 0 tests
// for a prefix without searching the rest of the string.
int CallCount(const FakeService& service, const std::string& name)
{
    int count = 0;
    for (const std::string& call : service.Calls())
        count += call.rfind(name + "(", 0) == 0 ? 1 : 0;
    return count;
}

// Gives an empty string when nothing was prompted, so comparing with an empty QString asserts
// silence. Messages pile up over a whole test, so this may return one from an earlier step; where
// that matters, the tests compare the number of messages instead.
QString LastMessage(const FakePrompter& prompter)
{
    const auto messages = prompter.Messages();
    return messages.empty() ? QString() : QString::fromStdU16String(messages.back().text);
}

// A sheet loaded from the fake service's stored sections.
struct Sheet {
    WindowsHarness h;
    // Change this before calling Run, which copies it into the service ahead of loading the pages.
    SchedulingOptionsData schedule = StoredSchedule();
    // Fills the service first, then builds and loads a sheet inside the main window, because the
    // pages take their values from the service at load time. The sheet lives on the stack of the
    // inner lambda, so pointers to its widgets must not outlive the body. A failing QVERIFY or
    // QCOMPARE returns from the body only, and the code after Run still executes.
    void Run(const std::function<void(CVELMOGUIApp&, CVELMOOptPageDlg&)>& body)
    {
        h.service->scheduling = schedule;
        h.service->performance = StoredPerformance();
        h.service->advanced = StoredAdvanced();
        h.InMainWindow([&](CVELMOGUIApp& app) {
            CVELMOOptPageDlg sheet(app);
            sheet.LoadOptionsIntoPages();
            body(app, sheet);
        });
    }
};

} // namespace

// Each private slot is a test of its own, run by Qt Test in the order of declaration. Every slot
// that needs pages builds a new harness, so no slot relies on settings left behind by another.
class OptPagesTest : public QObject
{
    Q_OBJECT

  private slots:
    // Checks the plain text and number helpers without a window or a service.
    void rules()
    {
        QCOMPARE(StripLeadingZeros(u"007"), std::u16string(u"7"));
        QCOMPARE(StripLeadingZeros(u"05"), std::u16string(u"5"));
        // A lone zero is stripped as well and leaves nothing, which agrees with the validator
        // below refusing text made only of zeros.
        QCOMPARE(StripLeadingZeros(u"0"), std::u16string(u""));
        QCOMPARE(StripLeadingZeros(u"10"), std::u16string(u"10"));
        for (const char16_t* bad : {u"", u"0", u"00", u"000", u"1a", u" 1", u"-1"})
            QVERIFY(!PatternTextValid(bad));
        QVERIFY(PatternTextValid(u"999"));
        // The second argument is an inclusive upper limit: 30 passes with a limit of 30, and 31
        // does not.
        QVERIFY(PatternTextValid(u"30", 30));
        QVERIFY(!PatternTextValid(u"31", 30));
        QVERIFY(!PatternTextValid(u"32", 31));
        QCOMPARE(RateText(0), std::u16string(u"Don't backup"));
        QCOMPARE(RateText(25), std::u16string(u"25 KB/s"));
        QCOMPARE(RateText(1023), std::u16string(u"1023 KB/s"));
        // The unit changes at 1024 exactly, with two decimals from there on: 1536 / 1024 = 1.50.
        QCOMPARE(RateText(1024), std::u16string(u"1.00 MB/s"));
        QCOMPARE(RateText(1536), std::u16string(u"1.50 MB/s"));
        QCOMPARE(RateText(2048), std::u16string(u"2.00 MB/s"));
        QCOMPARE(RateText(4096), std::u16string(u"4.00 MB/s"));
        QCOMPARE(PickerFormat(31), std::u16string(u"HH:mm"));
        QCOMPARE(PickerFormat(48), std::u16string(u"   HH:mm"));
        // Seconds are required when parsing. The next check shows that a date in front is accepted
        // and dropped, and that single digits come back padded, 9:0:0 as 09:00:00.
        QVERIFY(!ParseClockTime(u"10:30").has_value());
        QCOMPARE(FormatClockTime(*ParseClockTime(u"2011-01-05 9:0:0")),
                 std::u16string(u"09:00:00"));
    }

    // Set clears the page's bit when valid is nonzero and adds it otherwise, and the result is
    // true only if this call was valid and no bit is left. Bits 32 and 1 together give 33;
    // clearing 32 leaves 1, so the result stays false until bit 1 is cleared too.
    void applyStateTable()
    {
        struct Step {
            int valid, bit;
            bool enabled;
            uint32_t mask;
        };
        // The steps build on one another and cannot be reordered. {0, 0} adds no bit yet still
        // returns false, so the enabled state cannot be worked out from the mask alone.
        const Step steps[] = {{1, 0, true, 0},   {0, 32, false, 32}, {1, 16, false, 32},
                              {0, 1, false, 33}, {1, 32, false, 1},  {1, 1, true, 0},
                              {0, 0, false, 0},  {0, 4, false, 4},   {0, 0, false, 4},
                              {1, 4, true, 0}};
        // Lives outside the loop because each expected mask includes the bits left by the steps
        // before it.
        ApplyStateMask mask;
        for (const Step& s : steps) {
            QCOMPARE(mask.Set(s.valid, s.bit), s.enabled);
            QCOMPARE(mask.Mask(), s.mask);
        }
    }

    // Makes one refused Advanced page and one good Performance change, then applies through both
    // routes. The button must write nothing, while Enter on the tabs must write the good sections
    // and leave the service's Advanced data alone.
    void refusedAdvancedInBothForms()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            COptAdv& adv = sheet.Advanced();
            adv.UseProxy()->click(); // on, with a blank address
            sheet.Performance().BackupBox()->click();
            QVERIFY(sheet.ApplyButton()->isEnabled());
            // Counted from here rather than from zero, so writes made while loading would not
            // disturb the comparison.
            const int writes = CallCount(*s.h.service, "WriteOptionSchedulingData");
            sheet.ApplyButton()->click();
            QVERIFY(!sheet.Applied());
            QCOMPARE(LastMessage(s.h.prompter), QString("Proxy should not be blank"));
            QCOMPARE(CallCount(*s.h.service, "WriteOptionSchedulingData"), writes);
            // A refused apply leaves the button enabled, so the user can correct the field and try
            // again.
            QVERIFY(sheet.ApplyButton()->isEnabled());
            QCOMPARE(s.h.app->m_bProxyAddressWarning, 1);
            // Enter on the tabs: the other sections are written, Advanced as it was.
            QTest::keyClick(sheet.Tabs()->tabBar(), Qt::Key_Return);
            QCOMPARE(CallCount(*s.h.service, "WriteOptionSchedulingData"), writes + 1);
            QCOMPARE(s.h.service->performance.EnableBackupThrottling, 0);
            QCOMPARE(s.h.service->advanced.EnableProxy, 0);
            QVERIFY(!sheet.ApplyButton()->isEnabled());
        });
    }

    // Sends Enter through the harness's PressAsDisplay instead of QTest::keyClick, and expects the
    // same single write and disabled button.
    void enterFromTheDisplayApplies()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            sheet.Performance().BackupBox()->click();
            QVERIFY(sheet.ApplyButton()->isEnabled());
            const int writes = CallCount(*s.h.service, "WriteOptionPerformanceData");
            PressAsDisplay(sheet.Tabs()->tabBar(), Qt::Key_Return);
            QCOMPARE(CallCount(*s.h.service, "WriteOptionPerformanceData"), writes + 1);
            QVERIFY(!sheet.ApplyButton()->isEnabled());
        });
    }

    // SetOptionsApply is expected when the schedule was edited or is switched off, but not for a
    // change to another section while the schedule is on.
    void nextScheduleAskedOnlyWhenTheScheduleMayHaveChanged()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            COptSch& sch = sheet.Scheduling();
            // Recounts the call log at every use, so it has to be called after the apply it
            // measures.
            auto applies = [&] { return CallCount(*s.h.service, "SetOptionsApply"); };
            int before = applies();
            sheet.Performance().RestoreBox()->click();
            sheet.ApplyButtonForm();
            QCOMPARE(applies(), before); // performance only, scheduling on

            sch.TimePicker()->setTime(QTime(11, 0));
            sheet.ApplyButtonForm();
            // The baseline moves up with each check, so every apply must add exactly one call; a
            // missing or doubled one fails here and not at a later step.
            QCOMPARE(applies(), ++before);
            QCOMPARE(s.h.service->scheduling.SecheduleTime, std::u16string(u"11:00:45"));

            sch.KindRadio(1)->click();
            sheet.ApplyButtonForm();
            QCOMPARE(applies(), ++before);
            QCOMPARE(s.h.service->scheduling.SecheduleFlag, 1);

            sch.EnableBox()->click();
            sheet.ApplyButtonForm();
            QCOMPARE(applies(), ++before);
            sheet.ApplyButtonForm(); // off: asked at every apply
            QCOMPARE(applies(), ++before);
            QCOMPARE(s.h.service->scheduling.EnableSecheduled, 0);
        });
    }

    void schedulingLoadAndApply()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp& app, CVELMOOptPageDlg& sheet) {
            COptSch& sch = sheet.Scheduling();
            // The stored 10:30:45 appears without its seconds. They are kept apart from the picker
            // and joined again on apply, giving 10:31:45 below.
            QCOMPARE(sch.TimePicker()->time(), QTime(10, 30));
            QVERIFY(sch.Daily().isVisibleTo(&sch));
            // Only the minutes change: the seconds stay.
            sch.TimePicker()->setTime(QTime(10, 31));
            // The weekly days stay while Daily is shown.
            sch.Weekly().Day(0)->click();
            // Monthly day typed with a leading zero.
            sch.Monthly().DayEdit()->setText("07");
            QVERIFY(sheet.ApplyPending());
            sheet.ApplyButtonForm();
            // A reference to the service's live data, so it shows what the latest apply wrote and
            // not a snapshot.
            const SchedulingOptionsData& w = s.h.service->scheduling;
            QCOMPARE(w.SecheduleTime, std::u16string(u"10:31:45"));
            QCOMPARE(w.SecheduleFlag, 0);
            // The hidden Weekly page is written too: the stored 2 | 8 plus the clicked Day(0)
            // makes 11, although Daily is the chosen kind.
            QCOMPARE(w.DayOfWeek, 1 | 2 | 8);
            QCOMPARE(w.DayOfMonth, std::u16string(u"7"));
            QCOMPARE(w.EveryDays, std::u16string(u"2"));

            // An unknown kind shows Daily and is stored as 0.
            s.h.service->scheduling.SecheduleFlag = 5;
            // The value was changed behind the sheet's back, so the pages must be loaded again
            // before they can show it.
            sheet.LoadOptionsIntoPages();
            QVERIFY(sch.KindRadio(0)->isChecked());
            sheet.ApplyButtonForm();
            QCOMPARE(s.h.service->scheduling.SecheduleFlag, 0);
            // The copy of the options held by the application must be corrected to 0 along with
            // the service's, or the two would disagree.
            QCOMPARE(app.m_options.m_scheduling.m_nScheduleFlag, 0);
        });
    }

    // Bad text in a recurrence field is rejected as soon as it is set: the loaded value returns, a
    // message is shown and no change is left pending. The weekday boxes follow their own rule,
    // checked in the second half.
    void patternValidation()
    {
        struct Case {
            const char* name;
            // A function instead of a pointer, because the widgets exist only once Run has built
            // the sheet for the case.
            std::function<QLineEdit*(COptSch&)> edit;
            QString typed;
            QString restored;
        };
        // Covers zeros only, a letter, an empty field and values just or well above the limit,
        // such as 32 for a day of the month. The restored texts are those of StoredSchedule.
        const Case cases[] = {
            {"daily 000", [](COptSch& p) { return p.Daily().DaysEdit(); }, "000", "2"},
            {"daily 0", [](COptSch& p) { return p.Daily().DaysEdit(); }, "0", "2"},
            {"daily 45", [](COptSch& p) { return p.Daily().DaysEdit(); }, "45", "2"},
            {"daily letter", [](COptSch& p) { return p.Daily().DaysEdit(); }, "3x", "2"},
            {"weekly empty", [](COptSch& p) { return p.Weekly().WeeksEdit(); }, "", "1"},
            {"monthly day 32", [](COptSch& p) { return p.Monthly().DayEdit(); }, "32", "15"},
            {"monthly day 0", [](COptSch& p) { return p.Monthly().DayEdit(); }, "00", "15"},
        };
        for (const Case& c : cases) {
            // A new sheet for each case, so that the last message and the pending flag can only
            // come from this text.
            Sheet s;
            s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
                QLineEdit* edit = c.edit(sheet.Scheduling());
                edit->setText(c.typed);
                QVERIFY2(edit->text() == c.restored, c.name);
                QCOMPARE(LastMessage(s.h.prompter),
                         QString("The recurrence pattern is not vaild."));
                QVERIFY2(!sheet.ApplyPending(), c.name);
            });
        }
        Sheet s;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            CWeekDialog& week = sheet.Scheduling().Weekly();
            // 30 is the highest number of days that Daily takes, so it must pass without a
            // message.
            sheet.Scheduling().Daily().DaysEdit()->setText("30");
            QVERIFY(s.h.prompter.Messages().empty());
            // The loaded days are Day(1) and Day(3), so this click still leaves one ticked and is
            // allowed. The next would leave none, which is refused by ticking all seven.
            week.Day(1)->click();
            QVERIFY(s.h.prompter.Messages().empty());
            week.Day(3)->click(); // the last day: all seven come back
            QCOMPARE(LastMessage(s.h.prompter), QString("The recurrence pattern is not vaild."));
            for (int day = 0; day < 7; ++day)
                QVERIFY(week.Day(day)->isChecked());
        });
    }

    // Only the chosen recurrence is checked: a Daily schedule applies although the hidden Weekly
    // page was never given a day.
    void aDailyScheduleIgnoresTheHiddenWeeklyPage()
    {
        Sheet s;
        // No weekday at all, a pattern that Weekly would refuse if it were the chosen kind.
        s.schedule.DayOfWeek = 0;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            sheet.show();
            QLineEdit* days = sheet.Scheduling().Daily().DaysEdit();
            QTest::mouseClick(days, Qt::LeftButton);
            // Without the selection the typed 3 would be added to the loaded 2 instead of
            // replacing it.
            days->selectAll();
            QTest::keyClicks(days, "3");
            QTest::mouseClick(sheet.ApplyButton(), Qt::LeftButton);
            QCOMPARE(LastMessage(s.h.prompter), QString());
            QCOMPARE(s.h.service->scheduling.EveryDays, std::u16string(u"3"));
            QCOMPARE(s.h.service->scheduling.SecheduleFlag, 0);
            QCOMPARE(s.h.service->scheduling.DayOfWeek, 0);
            // Chosen, the same Weekly page still asks for a day.
            QTest::mouseClick(sheet.Scheduling().KindRadio(1), Qt::LeftButton);
            QTest::mouseClick(sheet.ApplyButton(), Qt::LeftButton);
            QCOMPARE(LastMessage(s.h.prompter), QString("The recurrence pattern is not vaild."));
            // All seven day bits, 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127: the fallback for an empty
            // week is what reaches the service.
            QCOMPARE(s.h.service->scheduling.DayOfWeek, 0x7f);
        });
    }

    // Tab walks the Advanced page's boxes from the top down.
    void advancedTabOrderFollowsTheBoxes()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            // Advanced must be the current tab, since Qt does not move the focus to widgets on a
            // hidden page.
            sheet.SetActivePage(2);
            std::vector<QCheckBox*> boxes;
            for (int i = 0; i < 6; ++i)
                if (!sheet.Advanced().Flag(i)->isHidden())
                    boxes.push_back(sheet.Advanced().Flag(i));
            // Sorted by position on the page, because the flag index need not follow the layout.
            // The tops are relative to the parent widget and can be compared only while the boxes
            // share one parent.
            std::sort(boxes.begin(), boxes.end(), [](QCheckBox* a, QCheckBox* b) {
                return a->geometry().top() < b->geometry().top();
            });
            // Six flags less the hidden Flag(1). The exact count also keeps the loop below from
            // passing on an empty list.
            QCOMPARE(boxes.size(), size_t(5));
            for (size_t i = 1; i < boxes.size(); ++i) {
                PressAsDisplay(boxes[i - 1], Qt::Key_Tab);
                QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(boxes[i]));
            }
        });
    }

    // The warning is tied to a change of the monthly pattern and not to the value 31 itself: an
    // edit arms it, the next apply shows it once, and loading does not arm it.
    void shortMonthWarningOncePerChange()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            COptSch& sch = sheet.Scheduling();
            sch.KindRadio(2)->click();
            sheet.ApplyButtonForm(); // loaded day 15: no warning
            sch.Monthly().DayEdit()->setText("31");
            sheet.ApplyButtonForm();
            QCOMPARE(s.h.prompter.Messages().size(), size_t(1));
            QCOMPARE(LastMessage(s.h.prompter),
                     QString("Some months have fewer than 31 days, for these months, the "
                             "occurrence will fall on the last day of month."));
            sheet.ApplyButtonForm();
            QCOMPARE(s.h.prompter.Messages().size(), size_t(1));
            // The day is still 31, but editing another part of the monthly pattern is enough to
            // bring the warning back.
            sch.Monthly().EveryMonthsEdit()->setText("2");
            sheet.ApplyButtonForm();
            QCOMPARE(s.h.prompter.Messages().size(), size_t(2));
            // Reloading a day-31 pattern warns of nothing.
            sheet.LoadOptionsIntoPages();
            sheet.ApplyButtonForm();
            QCOMPARE(s.h.prompter.Messages().size(), size_t(2));
        });
    }

    // Switching the schedule off must disable the time, the kind radios and every child of all
    // three recurrence pages, including the two pages not shown. Switching it on again must not
    // simply enable everything.
    void controlsFollowTheEnableBox()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            COptSch& sch = sheet.Scheduling();
            // Choosing the weekday option disables the number of days, so the page already has a
            // disabled field before the schedule is switched off.
            sch.Daily().WeekdayRadio()->click();
            QVERIFY(!sch.Daily().DaysEdit()->isEnabled());
            sch.Weekly().Day(0)->click();
            sch.EnableBox()->click();
            QVERIFY(!sch.TimePicker()->isEnabled());
            for (int kind = 0; kind < 3; ++kind)
                QVERIFY(!sch.KindRadio(kind)->isEnabled());
            for (QWidget* w :
                 {static_cast<QWidget*>(&sch.Daily()), static_cast<QWidget*>(&sch.Weekly()),
                  static_cast<QWidget*>(&sch.Monthly())})
                for (QWidget* child : w->findChildren<QWidget*>())
                    QVERIFY(!child->isEnabled());
            // Off: the weekly change made before is dropped.
            sheet.ApplyButtonForm();
            // The Day(0) click would have made this 11; with the schedule off, the stored 10
            // stays.
            QCOMPARE(s.h.service->scheduling.DayOfWeek, 2 | 8);
            sch.EnableBox()->click();
            QVERIFY(sch.TimePicker()->isEnabled());
            QVERIFY(sch.Daily().DaysEdit()->isEnabled());
            QVERIFY(sch.Monthly().DayEdit()->isEnabled());
            // Stays disabled while DayEdit beside it is enabled, as the two belong to different
            // monthly choices.
            QVERIFY(!sch.Monthly().WeekEveryMonthsEdit()->isEnabled());
        });
    }

    void trayToggleLandsOnSchedulingTab()
    {
        WindowsHarness h;
        h.service->scheduling = StoredSchedule();
        h.InMainWindow([&](CVELMOGUIApp& app) {
            OptionsPages pages(app);
            CVELMOGUIDlg window(app, pages);
            // Starts on Advanced, so that index 0 below can only come from the toggle.
            pages.Sheet().SetActivePage(2);
            app.m_nOperationState = -1;
            window.OnToggleSchedule();
            QCOMPARE(app.m_nCurPage, 3);
            QCOMPARE(pages.Sheet().Tabs()->currentIndex(), 0);
            QVERIFY(!pages.Sheet().Scheduling().EnableBox()->isChecked());
            // The toggle only clears the box and leaves the change waiting; the service gets the 0
            // from the apply that follows.
            QVERIFY(pages.Sheet().ApplyButton()->isEnabled());
            pages.Sheet().ApplyButtonForm();
            QCOMPARE(h.service->scheduling.EnableSecheduled, 0);
            QCOMPARE(pages.ScheduleEnabled(), 0);
        });
    }

    // From the backup-set page the toggle waits for the page's own save; the sheet it asks
    // for afterwards still opens on the Scheduling tab with the change waiting for Apply.
    void trayToggleFromTheBackupSetPageSurvivesItsSave()
    {
        WindowsHarness h;
        h.service->scheduling = StoredSchedule();
        h.service->regDwords[u"SOFTWARE\\Velmo\\Config\\First run Flag"] = 1;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            OptionsPages pages(app);
            pages.Create(app);
            CVELMOGUIDlg window(app, pages);
            pages.SetWindow(&window);
            window.show();
            window.SwitchPage(1);
            QCOMPARE(app.m_nCurPage, 1);
            pages.Sheet().SetActivePage(2);
            app.m_nOperationState = -1;
            // The answer is queued before the click because the menu asks for it while the click
            // is being handled.
            h.tray.menuAnswers = {32785};
            h.tray.Click(TrayClick::Right);
            CVELMOBUSetsPageDlg& busets = *pages.BackupSetPage();
            // Keeps handling events for up to ten seconds until the page's save has finished. Only
            // then is the fake clock moved on by the length of the save timer, which avoids a real
            // wait.
            QTRY_VERIFY_WITH_TIMEOUT(busets.SaveIdle(), 10000);
            h.scheduler.Advance(CVELMOBUSetsPageDlg::kSaveTimerMs);
            // Shows that the backup-set page did save, and only once, before the options page took
            // over.
            QCOMPARE(CallCount(*h.service, "AddNewFolder"), 1);
            QCOMPARE(app.m_nCurPage, 3);
            QVERIFY(pages.Sheet().isVisible() && !busets.isVisible());
            QCOMPARE(pages.Sheet().Tabs()->currentIndex(), 0);
            QVERIFY(!pages.Sheet().Scheduling().EnableBox()->isChecked());
            QVERIFY(pages.Sheet().ApplyPending());
            QVERIFY(pages.Sheet().ApplyButton()->isEnabled());
            // Still the stored 1 although the box is cleared: the page's own save must not carry
            // the schedule change with it.
            QCOMPARE(h.service->scheduling.EnableSecheduled, 1);
            pages.Sheet().ApplyButtonForm();
            QCOMPARE(h.service->scheduling.EnableSecheduled, 0);
        });
    }

    void performance()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
            COptPfm& pfm = sheet.Performance();
            // The slider stops at 2048 while the label shows the loaded 4096 KB/s. The page has to
            // remember the loaded rate apart from the slider, or any apply would cut it in half.
            QCOMPARE(pfm.BackupSlider()->value(), 2048);
            QCOMPARE(pfm.BackupRate()->text(), QString("4.00 MB/s"));
            QCOMPARE(pfm.RestoreRate()->text(), QString("1.50 MB/s"));
            QVERIFY(!sheet.ApplyPending());
            // Restore throttling is off, so its slider is disabled. The time pickers are disabled
            // for another reason: throttling is set to apply at all times.
            QVERIFY(!pfm.RestoreSlider()->isEnabled());
            QVERIFY(!pfm.StartPicker()->isEnabled());
            // An unrelated apply keeps the loaded rate above the slider's range.
            sheet.Advanced().Flag(5)->click();
            sheet.ApplyButtonForm();
            const PerformanceOptionsData& w = s.h.service->performance;
            // Written in bytes: 4096 * 1024 = 4194304, and not the 2048 * 1024 that the slider
            // position would give.
            QCOMPARE(w.BackupBandWidth, 4096 * 1024);
            QCOMPARE(w.RestoreBandWidth, 1536 * 1024);
            QCOMPARE(w.StartTime, std::u16string(u"09:00:00"));
            QCOMPARE(w.EndTime, std::u16string(u"17:00:00"));
            // A moved slider stores its position.
            pfm.BackupSlider()->setValue(1023);
            QCOMPARE(pfm.BackupRate()->text(), QString("1023 KB/s"));
            QVERIFY(sheet.ApplyPending());
            pfm.BetweenRadio()->click();
            QVERIFY(pfm.StartPicker()->isEnabled());
            // Restore throttling is already off, so with this click neither is on and the time
            // controls, Always included, are disabled.
            pfm.BackupBox()->click();
            QVERIFY(!pfm.StartPicker()->isEnabled());
            QVERIFY(!pfm.AlwaysRadio()->isEnabled());
            sheet.ApplyButtonForm();
            QCOMPARE(w.BackupBandWidth, 1023 * 1024);
            QCOMPARE(w.AlwaysThrottle, 0);
            QCOMPARE(w.EnableBackupThrottling, 0);
            // A rate too large for the stored byte count keeps the largest one.
            s.h.service->performance.RestoreBandWidth = 4194304;
            sheet.LoadOptionsIntoPages();
            sheet.ApplyButtonForm();
            QCOMPARE(w.RestoreBandWidth, INT32_MAX);
        });
    }

    void advancedPort()
    {
        struct Case {
            QString port;
            bool valid;
        };
        // 65535 is the last valid port. 4294967297 is 2^32 + 1 and would pass as port 1 if it
        // wrapped at 32 bits. An empty port is fine here because the proxy is off.
        const Case cases[] = {
            {"65535", true}, {"65536", false}, {"80a", false}, {"", true}, {"4294967297", false}};
        for (const Case& c : cases) {
            Sheet s;
            s.Run([&](CVELMOGUIApp&, CVELMOOptPageDlg& sheet) {
                COptAdv& adv = sheet.Advanced();
                adv.Port()->setText(c.port);
                QCOMPARE(adv.PortValid(), c.valid);
                QVERIFY2(sheet.ApplyButton()->isEnabled() == c.valid, qPrintable(c.port));
                QCOMPARE((sheet.InvalidMask() & kBitAdvanced) != 0, !c.valid);
                if (!c.valid)
                    QCOMPARE(LastMessage(s.h.prompter),
                             QString("Enter a number between 0 and 65535"));
                // Calls the apply directly, because clicking a disabled button does nothing, and
                // so checks that an invalid port is refused by the apply itself as well.
                sheet.ApplyButtonForm();
                QCOMPARE(sheet.Applied(), c.valid);
                if (c.valid)
                    QCOMPARE(QString::fromStdU16String(s.h.service->advanced.ProxyPort), c.port);
            });
        }
    }

    // With the proxy on, address and port must be filled, and user and password too once login is
    // on. Each case leaves at most one required field blank, so the message and the flag raised
    // point to a single cause.
    void advancedBlankFields()
    {
        struct Case {
            QString address, port, user, password;
            bool login;
            QString message;
            int addressFlag, loginFlag;
        };
        // A missing address or port raises the address flag, a missing user or password the login
        // flag. Without login, empty credentials pass. A single space counts as filled, so the
        // fields are not trimmed before the test.
        const Case cases[] = {
            {"", "80", "u", "p", true, "Proxy should not be blank", 1, 0},
            {"h", "", "u", "p", true, " Port should not be blank", 1, 0},
            {"h", "80", "", "p", true, "User should not be blank", 0, 1},
            {"h", "80", "u", "", true, "Password should not be blank", 0, 1},
            {"h", "80", "", "", false, "", 0, 0},
            {" ", "80", " ", " ", true, "", 0, 0},
        };
        for (const Case& c : cases) {
            Sheet s;
            s.Run([&](CVELMOGUIApp& app, CVELMOOptPageDlg& sheet) {
                COptAdv& adv = sheet.Advanced();
                adv.UseProxy()->click();
                if (c.login)
                    adv.LoginToProxy()->click();
                adv.Address()->setText(c.address);
                adv.Port()->setText(c.port);
                adv.User()->setText(c.user);
                adv.Password()->setText(c.password);
                sheet.ApplyButtonForm();
                QCOMPARE(sheet.Applied(), c.message.isEmpty());
                // The program's language file keeps the port message's leading blank.
                QCOMPARE(LastMessage(s.h.prompter), c.message);
                QCOMPARE(app.m_bProxyAddressWarning, c.addressFlag);
                QCOMPARE(app.m_bProxyCredentialsWarning, c.loginFlag);
                if (c.message.isEmpty())
                    QCOMPARE(s.h.service->advanced.EnableProxy, 1);
            });
        }
    }

    void advancedFromEnvironmentAndHiddenFlag()
    {
        Sheet s;
        s.Run([&](CVELMOGUIApp& app, CVELMOOptPageDlg& sheet) {
            COptAdv& adv = sheet.Advanced();
            // Hidden but ticked from the stored value, so an apply writes back 1 and not the state
            // of a box the user never saw.
            QVERIFY(!adv.Flag(1)->isVisibleTo(&adv));
            QVERIFY(adv.Flag(1)->isChecked());
            adv.UseProxy()->click();
            // The scheme and the closing slash must be dropped and the host put in lower case,
            // leaving proxy.example and 3128.
            qputenv("http_proxy", "http://Proxy.Example:3128/");
            adv.GetFromIE()->click();
            // The environment belongs to the whole process, so the variable is removed before any
            // check can return early and leave it set for later tests.
            qunsetenv("http_proxy");
            QCOMPARE(adv.Address()->text(), QString("proxy.example"));
            QCOMPARE(adv.Port()->text(), QString("3128"));
            sheet.ApplyButtonForm();
            QVERIFY(sheet.Applied());
            const AdvancedOptionsData& w = s.h.service->advanced;
            QCOMPARE(w.ProxyAddress, std::u16string(u"proxy.example"));
            QCOMPARE(w.BckupOpenFile, 1);
            QCOMPARE(app.m_bBackupOpenFile, 1);
            // Nothing in the environment: the message, and the fields emptied.
            qunsetenv("HTTP_PROXY");
            adv.GetFromIE()->click();
            QCOMPARE(LastMessage(s.h.prompter), QString("Proxy server is not available."));
            QCOMPARE(adv.Address()->text(), QString());
            // After a failed lookup the port reads 8080, while the address is empty.
            QCOMPARE(adv.Port()->text(), QString("8080"));
        });
    }

    // Compares every entry of kAllOptTexts as read at run time with its built-in text, so a
    // wording changed in only one of the two places fails here.
    void everyOptionTextIsInEnglishIni()
    {
        // The program's own file, read as the pages read it: the same text as built in.
        for (const UiTextEntry& entry : kAllOptTexts)
            QCOMPARE(QString::fromStdU16String(UiText(entry)),
                     QString::fromStdU16String(std::u16string(entry.text)));
        QCOMPARE(OptText16(wintext::IDS_Proxy_PORT_WARN),
                 std::u16string(u" Port should not be blank"));
        // Two separate ids that must keep the same wording, since the recurrence tests expect one
        // message for every kind.
        QCOMPARE(OptText(opttext::kNotValidDailyWeekly), OptText(opttext::IDC_WARNING_NOT_VAILD));
    }

    // Leaving the options page with pending changes opens a question, answered here through
    // onModal. Applying can fail and then the user stays on the page; discarding lets the switch
    // go ahead and drops the edits.
    void leavingAsksApplyOrDiscard()
    {
        WindowsHarness h;
        h.service->scheduling = StoredSchedule();
        h.InMainWindow([&](CVELMOGUIApp& app) {
            OptionsPages pages(app);
            CVELMOGUIDlg window(app, pages);
            window.SwitchPage(3);
            pages.Sheet().Advanced().UseProxy()->click(); // a blank address
            // Answers 1, meaning apply, only to the dialog named 240; any other modal dialog gets
            // 0.
            h.prompter.onModal = [](QDialog& d) {
                return d.objectName() == QLatin1String("240") ? 1 : 0;
            };
            window.SwitchPage(0);
            QCOMPARE(app.m_nCurPage, 3); // the refused apply keeps the page
            // 2 discards: the page changes and the proxy box returns to its stored state.
            h.prompter.onModal = [](QDialog&) { return 2; };
            window.SwitchPage(0);
            QCOMPARE(app.m_nCurPage, 0);
            QVERIFY(!pages.Sheet().Advanced().UseProxy()->isChecked());
        });
    }
};

// Supplies main with a QApplication, which the widgets need. The moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(OptPagesTest)
#include "opt_pages_test.moc"
