// The main window with recording pages, the fake tray and the fake service: page switching by
// operation state, the tray menu, the scheduling toggle, the key filter, closing and exit.
#include <QtGui/QScreen>
#include <QtTest/QtTest>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "desktop/shell/bubble_dlg.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/qt_seams.h"
#include "desktop/shell/status_bar.h"
#include "desktop/shell/toolbar_dlg.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

QString LastMessage(const FakePrompter& prompter)
{
    const auto messages = prompter.Messages();
    return messages.empty() ? QString() : QString::fromStdU16String(messages.back().text);
}

int VisiblePage(RecordingPages& pages)
{
    for (int p = 0; p < 5; ++p) {
        if (!pages.Page(p)->isHidden())
            return p;
    }
    return -1;
}

bool Logged(const RecordingPages& pages, const std::string& entry)
{
    return std::find(pages.log.begin(), pages.log.end(), entry) != pages.log.end();
}

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

  private slots:
    void init() { qputenv("VELMO_PROGRAM_DIR", VELMO_SHELL_BINARY_DIR); }

    void switchPageByState()
    {
        const char* backup = "Backup already in progress.";
        const char* restore = "Restore already in progress.";
        // Rows: page; columns: operation state -1, 0, 1, 2, 3 ("" = the page shows).
        const char* expected[5][5] = {
            {"", "", "", "", ""},
            {"", backup, backup, restore, restore},
            {"", backup, backup, restore, restore},
            {"", backup, "", restore, ""},
            {"", backup, "", restore, ""},
        };
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            for (int page = 0; page < 5; ++page) {
                for (int state = -1; state <= 3; ++state) {
                    app.m_nCurPage = 0;
                    window.SwitchPage(0);
                    app.m_nOperationState = state;
                    const size_t before = h.prompter.Messages().size();
                    window.SwitchPage(page);
                    const QString refusal = QString::fromLatin1(expected[page][state + 1]);
                    const QString tag = QString("page %1 state %2").arg(page).arg(state);
                    if (refusal.isEmpty()) {
                        QVERIFY2(h.prompter.Messages().size() == before, qPrintable(tag));
                        QCOMPARE(app.m_nCurPage, page);
                        QCOMPARE(VisiblePage(pages), page);
                        QCOMPARE(window.ToolBar()->isHidden(), page == 0);
                    } else {
                        QCOMPARE(LastMessage(h.prompter), refusal);
                        QCOMPARE(h.prompter.Messages().back().caption,
                                 std::u16string(u"Velmo Warning"));
                        QCOMPARE(app.m_nCurPage, 0);
                        QCOMPARE(VisiblePage(pages), 0);
                    }
                }
            }
            QCOMPARE(window.ToolBar()->BitmapOf(4004), 198);
            QCOMPARE(window.ToolBar()->BitmapOf(4001), 190);
            QCOMPARE(window.ToolBar()->BitmapOf(4000), 189);
        });
    }

    void leavingPagesThatHoldChanges()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            // Leaving the backup-set page only starts its save.
            window.SwitchPage(1);
            window.SwitchPage(4);
            QVERIFY(Logged(pages, "save 4"));
            QCOMPARE(app.m_nCurPage, 1);
            QCOMPARE(VisiblePage(pages), 1);
            // Changed options, Apply refused: the options stay.
            app.m_nCurPage = 0;
            window.SwitchPage(3);
            pages.modified = true;
            pages.applySucceeds = false;
            pages.leaveAnswer = kIdOk;
            window.SwitchPage(4);
            QVERIFY(Logged(pages, "apply"));
            QCOMPARE(app.m_nCurPage, 3);
            // Discard reloads the stored options and clears the change.
            pages.log.clear();
            pages.leaveAnswer = kIdCancel;
            window.SwitchPage(4);
            QCOMPARE(pages.log.front(), std::string("loadoptions"));
            QVERIFY(Logged(pages, "applystate 0 0"));
            QCOMPARE(app.m_nCurPage, 4);
            // A refused 1724 still sets the page to 0.
            app.m_bSignedIn = 0;
            window.SendPageMessage(1724);
            QCOMPARE(app.m_nCurPage, 0);
            app.m_bSignedIn = 1;
        });
    }

    void trayMenu()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            window.show();
            const auto menu = [&] {
                h.tray.Click(TrayClick::Right);
                return h.tray.menus.back();
            };
            app.m_nOperationState = -1;
            auto items = menu();
            QCOMPARE(items.size(), size_t(4));
            QCOMPARE(items[0].text, std::u16string(u"Hide Velmo"));
            QCOMPARE(items[1].command, 32784);
            QVERIFY(items[1].enabled);
            QCOMPARE(items[2].text, std::u16string(u"Disable scheduled backups"));
            QVERIFY(items[2].enabled);
            QVERIFY(items[3].enabled);
            app.m_nOperationState = 0;
            items = menu();
            QVERIFY(!items[1].enabled);
            QVERIFY(!items[2].enabled);
            QVERIFY(items[3].enabled);
            app.m_nOperationState = 1;
            pages.scheduleEnabled = 0;
            items = menu();
            QVERIFY(!items[1].enabled);
            QVERIFY(items[2].enabled);
            QCOMPARE(items[2].text, std::u16string(u"Enable scheduled backups"));
            // An open dialog disables all but the first item.
            h.prompter.open = {u"Velmo Warning"};
            app.m_nOperationState = -1;
            items = menu();
            QVERIFY(items[0].enabled);
            QVERIFY(!items[1].enabled && !items[2].enabled && !items[3].enabled);
            h.prompter.open.clear();
            // A left click hides a shown window and shows a hidden one.
            h.tray.Click(TrayClick::Left);
            QVERIFY(window.isHidden());
            QCOMPARE(menu()[0].text, std::u16string(u"Open Velmo"));
            h.tray.Click(TrayClick::Left);
            QVERIFY(window.isVisible());
        });
    }

    void schedulingToggle()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            // While a backup runs the toggle is refused.
            app.m_nOperationState = 0;
            window.OnToggleSchedule();
            QCOMPARE(LastMessage(h.prompter), QString("Backup already in progress."));
            QCOMPARE(pages.scheduleEnabled, 1);
            QCOMPARE(app.m_nCurPage, 0);
            // Paused: the Scheduling tab shows the change, waiting for Apply.
            app.m_nOperationState = 1;
            h.tray.menuAnswers = {32785};
            h.tray.Click(TrayClick::Right);
            QCOMPARE(app.m_nCurPage, 3);
            QCOMPARE(pages.activePage, 0);
            QCOMPARE(pages.scheduleEnabled, 0);
            QVERIFY(pages.applyEnabled);
            QVERIFY(pages.OptionsModified());
            // From the backup-set page the sheet comes after the page's save, and the toggle
            // still lands on the Scheduling tab, waiting for Apply.
            pages.LoadOptionsIntoPages();
            pages.SetApplyState(0, 0);
            pages.activePage = 2;
            app.m_nCurPage = 1;
            window.OnToggleSchedule();
            QCOMPARE(pages.log.back(), std::string("save 3"));
            QCOMPARE(pages.scheduleEnabled, 1);
            app.m_nCurPage = 3; // the save's end asks for the sheet as the page does
            window.SendPageMessage(1727, 0, 0);
            QCOMPARE(pages.activePage, 0);
            QCOMPARE(pages.scheduleEnabled, 0);
            QVERIFY(pages.applyEnabled);
            // A toggle refused meanwhile is dropped: the next visit changes nothing.
            app.m_nCurPage = 1;
            window.OnToggleSchedule();
            app.m_nOperationState = 0;
            window.SendPageMessage(1727, 0, 0);
            app.m_nOperationState = 1;
            pages.LoadOptionsIntoPages();
            app.m_nCurPage = 3;
            window.SendPageMessage(1727, 0, 0);
            QCOMPARE(pages.scheduleEnabled, 1);
        });
    }

    void centredOnTheScreen()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            window.show();
            const QRect free = window.screen()->availableGeometry();
            QVERIFY(free.width() >= window.width() && free.height() >= window.height());
            // The frame's few pixels are not known before the window shows.
            QVERIFY(std::abs(window.frameGeometry().center().x() - free.center().x()) <= 4);
            QVERIFY(std::abs(window.frameGeometry().center().y() - free.center().y()) <= 4);
        });
    }

    void accountTypePaneFollowsThePlan()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            app.m_account.SetAccountType(u"Free Trial");
            CVELMOGUIDlg window(app, pages);
            QVERIFY(window.StatusBar()->Pane(2)->text().contains("Free Trial"));
            app.m_account.SetAccountType(u"Pre-Pay ( 50 GB )");
            window.UpdateAccountTypePane(false);
            QVERIFY(window.StatusBar()->Pane(2)->text().contains("Pre-Pay ( 50 GB )"));
        });
    }

    // A message box is answered by Enter on its default button, as the display delivers it.
    void messageBoxesTakeEnter()
    {
        KeyFilter::Program();
        struct Case {
            BoxButtons buttons;
            int answer;
        };
        for (const Case& c : {Case{BoxButtons::Ok, kIdOk}, Case{BoxButtons::OkCancel, kIdOk},
                              Case{BoxButtons::YesNo, kIdYes}}) {
            QtPrompter prompter;
            QTimer::singleShot(0, [] {
                QWidget* box = QApplication::activeModalWidget();
                QVERIFY(box != nullptr);
                PressAsDisplay(box->focusWidget() != nullptr ? box->focusWidget() : box,
                               Qt::Key_Return);
            });
            // A swallowed Enter would leave the box open: close it so the test ends.
            QTimer::singleShot(5000, [] {
                if (QWidget* box = QApplication::activeModalWidget())
                    box->close();
            });
            QCOMPARE(prompter.ShowMessage({u"text", u"Velmo", BoxIcon::Exclamation, c.buttons}),
                     c.answer);
        }
    }

    // The close box and Alt+F4 follow one rule: hidden while a tray exists, the end without one
    // (nothing could show the window again).
    void closeBoxAndAltF4()
    {
        for (const bool tray : {true, false}) {
            for (const bool altF4 : {false, true}) {
                WindowsHarness h;
                h.tray.available = tray;
                h.InMainWindow([&](CVELMOGUIApp& app) {
                    RecordingPages pages;
                    CVELMOGUIDlg window(app, pages);
                    window.show();
                    if (altF4)
                        PressAsDisplay(&window, Qt::Key_F4, Qt::AltModifier);
                    else
                        window.close();
                    QVERIFY(window.isHidden());
                    QCOMPARE(window.Ended(), !tray);
                });
            }
        }
    }

    // The first-run box has no filter of its own: Enter and Space on OK answer OK, Escape
    // answers Cancel, and either answer marks the first run as done.
    void theFirstRunBoxAnswersKeys()
    {
        struct Case {
            Qt::Key key;
            bool onOk;
            int result;
        };
        for (const Case& c : {Case{Qt::Key_Return, false, QDialog::Accepted},
                              Case{Qt::Key_Space, true, QDialog::Accepted},
                              Case{Qt::Key_Escape, false, QDialog::Rejected}}) {
            WindowsHarness h;
            h.InMainWindow([&](CVELMOGUIApp& app) {
                app.m_nFirstRunFlag = 0;
                RecordingPages pages;
                CVELMOGUIDlg window(app, pages);
                window.show();
                app.m_nCurPage = 0;
                int result = -1;
                h.prompter.onModal = [&](QDialog& box) {
                    QWidget* ok = box.findChild<QPushButton*>("ok");
                    PressAsDisplay(c.onOk ? ok : &box, c.key);
                    result = box.isVisible() ? -1 : box.result();
                    return result == QDialog::Accepted ? kIdOk : kIdCancel;
                };
                h.scheduler.Advance(1000);
                QCOMPARE(h.prompter.modalsShown.size(), size_t(1));
                QCOMPARE(result, c.result);
                QCOMPARE(app.m_nFirstRunFlag, 1);
                QCOMPARE(h.service->regDwords[u"SOFTWARE\\Velmo\\Config\\First run Flag"], 1u);
                QCOMPARE(app.m_nCurPage, c.result == QDialog::Accepted ? 1 : 0);
            });
        }
    }

    // Outside the main window's own widgets keys keep their meaning: a plain dialog over it
    // answers Enter and Escape.
    void aPlainDialogOverTheWindowAnswersKeys()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            window.show();
            for (const auto& [key, result] : {std::pair{Qt::Key_Return, QDialog::Accepted},
                                              std::pair{Qt::Key_Escape, QDialog::Rejected}}) {
                QDialog dialog(&window);
                auto* ok = new QPushButton("ok", &dialog);
                ok->setDefault(true);
                connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
                PressAsDisplay(ok, key);
                QVERIFY(dialog.isHidden());
                QCOMPARE(dialog.result(), int(result));
            }
        });
    }

    // The tray's menu closes on Escape, so that the next click is the user's own.
    void theTrayMenuClosesOnEscape()
    {
        KeyFilter::Program(); // the program's filter, as the main window installs it
        QtTrayIcon tray;
        QTimer::singleShot(0, [] {
            if (QWidget* menu = QApplication::activePopupWidget())
                QTest::keyClick(menu, Qt::Key_Escape);
        });
        // A menu that stays open is closed here, or the test would wait for ever.
        bool stayedOpen = false;
        QTimer rescue;
        rescue.setSingleShot(true);
        connect(&rescue, &QTimer::timeout, [&] {
            if (QWidget* menu = QApplication::activePopupWidget()) {
                stayedOpen = true;
                menu->close();
            }
        });
        rescue.start(5000);
        QCOMPARE(tray.PopupMenu({{u"Open", 1, true}, {u"Exit", 2, true}}), 0);
        QVERIFY(!stayedOpen);
    }

    void keysAndClosing()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            window.show();
            // Space is typed into a text field but presses no button.
            auto* edit = new QLineEdit(pages.Page(0));
            auto* button = new QPushButton("b", pages.Page(0));
            int clicks = 0;
            connect(button, &QPushButton::clicked, [&] { ++clicks; });
            edit->show();
            button->show();
            QTest::keyClick(edit, Qt::Key_Space);
            QCOMPARE(edit->text(), QString(" "));
            QTest::keyClick(button, Qt::Key_Space);
            QCOMPARE(clicks, 0);
            // Alt+F4 hides the main window and closes the bubble.
            window.ShowBubble(0, 1);
            QVERIFY(window.Bubble() != nullptr);
            QTest::keyClick(&window, Qt::Key_F4, Qt::AltModifier);
            QVERIFY(window.isHidden());
            QVERIFY(window.Bubble() == nullptr);
            // The close box hides the window while a tray exists, and exits without one.
            window.show();
            window.close();
            QVERIFY(window.isHidden());
            QVERIFY(!window.Ended());
            h.tray.available = false;
            window.show();
            window.close();
            QVERIFY(window.Ended());
        });
    }

    void exitAsksWhileWorkRuns()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            window.show();
            app.m_nOperationState = 2;
            h.prompter.boxAnswers = {kIdCancel};
            window.OnExit();
            QCOMPARE(LastMessage(h.prompter),
                     QString("Restore is in progress, are you sure to exit?"));
            QVERIFY(!window.Ended());
            QVERIFY(window.isVisible());
            // Paused: no question; the save on the way out runs and the window ends.
            app.m_nOperationState = 1;
            app.m_nCurPage = 1;
            const size_t asked = h.prompter.Messages().size();
            window.OnExit();
            QCOMPARE(h.prompter.Messages().size(), asked);
            QVERIFY(Logged(pages, "store"));
            QVERIFY(Logged(pages, "saveevent"));
            QVERIFY(window.Ended());
            QVERIFY(!h.tray.shown);
            QVERIFY(!app.ExitDone());
        });
    }

    void timeZoneChangeReloads()
    {
        WindowsHarness h;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            RecordingPages pages;
            CVELMOGUIDlg window(app, pages);
            int offset = 3600;
            window.zoneOffset = [&] { return offset; };
            window.CheckTimeZone();
            SettleServiceCalls(app);
            pages.log.clear();
            const int applies = h.service->CallCount("SetOptionsApply");
            h.Advance(CVELMOGUIDlg::kTimeZoneCheckMs);
            QVERIFY(pages.log.empty()); // the same offset: nothing
            offset = 7200;
            h.Advance(CVELMOGUIDlg::kTimeZoneCheckMs);
            QVERIFY(Logged(pages, "history"));
            QVERIFY(Logged(pages, "computers"));
            QCOMPARE(h.service->CallCount("SetOptionsApply"), applies + 1);
        });
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
