// The status page on a fake service, fake seams and no polling thread: the service's events,
// the display arithmetic, the commands and their questions, the state shown after sign-in, and
// one polling step against scripted answers.
#include <QtTest/QtTest>
#include <QtWidgets/QPushButton>

#include <optional>

#include "desktop/pages/gg_progress_bar.h"
#include "desktop/pages/page_texts.h"
#include "desktop/pages/status_display.h"
#include "desktop/pages/status_page.h"
#include "desktop/shell/account_notices.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/windows_test_harness.h"
#include "foundation/property_bag.h"

using namespace velmo::desktop;
using Look = CVELMOStatusDlg::BigLook;

namespace
{

// Records what the page asks of its host, so a test can compare it afterwards. Messages keep their
// order and arguments, page switches keep their order, and the other recorded calls leave a count
// or the last value passed.
class RecordingHost : public StatusPageHost
{
  public:
    void SendPageMessage(int message, int wParam, int lParam) override
    {
        // Kept as one triple, so a test can compare message, wParam and lParam in a single check,
        // such as {1734, 0, 1} for a finished backup.
        messages.push_back({message, wParam, lParam});
    }
    void ShowAbout() override { ++abouts; }
    void SwitchPage(int page) override { switches.push_back(page); }
    // Only the call is counted and both figures are dropped, which is enough to tell whether the
    // page redrew the storage text.
    void UpdateStorageSpaceText(uint64_t, uint64_t) override { ++storageUpdates; }
    void UpdateNextScheduleText(int64_t) override {}
    void UpdateAccountTypePane() override { ++accountPanes; }
    void Exit() override { ++exits; }
    void EnableHistoryClear(bool enabled) override { historyClear = enabled; }
    void EnableRestoreComputers(bool enabled) override { restoreComputers = enabled; }

    std::vector<std::array<int, 3>> messages;
    std::vector<int> switches;
    int abouts = 0, storageUpdates = 0, accountPanes = 0, exits = 0;
    // Both flags start as true, so a false here means that the page switched the command off.
    bool historyClear = true, restoreComputers = true;
};

// A fake service that can also report the network down and a pending path question.
class PollService : public FakeService
{
  public:
    ServiceResult GetCurrentApaterInfo(int32_t& offline) override
    {
        // The base class handles the call first and supplies the result; only the output value is
        // then replaced, so the two settings of this class change nothing else about the fake.
        const ServiceResult result = FakeService::GetCurrentApaterInfo(offline);
        offline = networkDown ? 1 : 0;
        return result;
    }
    ServiceResult AnswerPathTooLong(int32_t answer, int32_t& pending) override
    {
        const ServiceResult result = FakeService::AnswerPathTooLong(answer, pending);
        pending = pathPending;
        return result;
    }
    bool networkDown = false;
    // Handed back as the pending output of AnswerPathTooLong. At 1 the polling step reports a path
    // question; at 0 there is none.
    int32_t pathPending = 0;
};

// One polling step against a fake service, with the shared values the polling thread keeps.
struct PollRig {
    // The rig holds an atomic, and shared points at its sibling members, so it cannot be copied
    // and has to stay where it was built for as long as step is used.
    explicit PollRig(int operation) : state(operation)
    {
        // The body runs after the member initializers, so step has already been given shared when
        // these pointers are filled in. The step must therefore read shared when it runs and not
        // take a copy while it is being built.
        shared.operationState = &state;
        shared.account = &account;
        shared.freeTrialText = u"Free Trial";
    }
    PollService service;
    std::atomic<int> state;
    AccountFigures account;
    PollShared shared;
    // Declared last because its initializer uses service and shared. Members are built in order of
    // declaration, so moving this line up would hand the step members that do not exist yet.
    StatusPollStep step{service, shared};
};

// waiting: the server-wait key's value; none: a service that does not send it.
Bytes Snapshot(uint32_t backupStatus, uint64_t total, uint64_t done, uint32_t noSpace = 0,
               uint32_t deleted = 0, std::optional<uint32_t> waiting = std::nullopt,
               uint64_t speed = 1024, uint64_t remaining = 65, uint32_t scanning = 5)
{
    // Builds the serialized progress list that the fake service returns to a polling step. The
    // arguments cover the values that the tests vary; the remaining keys get fixed zeros or empty
    // texts. The defaults describe an undisturbed run: space left, the computer not deleted, a
    // known speed and a scan that has ended.
    CPropertyBag bag;
    const auto u32 = [&bag](const char16_t* key, uint32_t v) { bag.SetU32(key, v); };
    const auto u64 = [&bag](const char16_t* key, uint64_t v) { bag.SetU64(key, v); };
    u32(u"CURRENTBACKUPSTATUS", backupStatus);
    u32(u"CURRENTRESTORESTATUS", 0);
    // The phase decides whether the page trusts the time estimate: with 1 or 2 it shows N/A, with
    // the default 5 or with 0 it shows the estimate.
    u32(u"CURRENTSCANNINGSTATUS", scanning);
    u32(u"TOTALSCANCOUNT", 10);
    u32(u"FILECHANGECOUNT", 0);
    u64(u"TOTALBANCKUPFILESIZE", total);
    u64(u"TOTALBANKUPDONEFILESIZE", done);
    bag.SetText(u"CURBANKUPFILEPATH", u"");
    u64(u"CURBANKUPFILESIZE", 0);
    u64(u"CURBACKUPDONEFILESIZE", 0);
    for (const char16_t* key : {u"TOTALBACKUPFILECOUNT", u"TOTALBACKUPCOMPLETEFILECOUNT",
                                u"TOTALBACKUPSTOPPEDFILECOUNT", u"TOTALBACKUPFAILEDFILECOUNT"})
        u32(key, 0);
    u64(u"TOTALRESTOREFILESIZE", 0);
    u64(u"TOTALRESTOREDONEFILESIZE", 0);
    bag.SetText(u"CURRESTOREFILEPATH", u"");
    u64(u"CURRESTOREFILESIZE", 0);
    u64(u"CURRESTOREFILEDONESIZE", 0);
    for (const char16_t* key : {u"RESTORECOMPLETEFILECOUNT", u"RESTORESTOPFILECOUNT",
                                u"RESTOREFAILEDFILECOUNT", u"TOTALRESTOREFILECOUNT"})
        u32(key, 0);
    u32(u"DELETECOMPUTERFLAG", deleted);
    u32(u"NOENOUGHSPACE", noSpace);
    u32(u"NOPERMISSIONTOWRITE", 0);
    u64(u"CURBACKUPZIPFILESIZE", 0);
    // The packed size is set equal to done, so both done figures of successive snapshots rise
    // together and neither seems to go back.
    u64(u"TOTALBACKUPDONEZIPFILESIZE", done);
    u64(u"CURRENTSPEED", speed);
    u64(u"REMAININGTIME", remaining);
    // Leaving the key out differs from sending 0: it imitates a service that does not know the
    // key, and the page must then show no server wait.
    if (waiting)
        u32(u"WAITINGFORSERVER", *waiting);
    // The blob and its size are read from the serialized form, so this call has to come after the
    // last key is set and before the return below.
    bag.Serialize();
    // The bytes are copied out because the bag is local and its buffer ends with this function.
    return Bytes(bag.GetBlob(), bag.GetBlob() + bag.GetTotalSize());
}

// Turns an interface text into a QString, so expected values come from the same text table as the
// page's labels and the tests hold no wording of their own.
QString Q(const UiTextEntry& entry)
{
    return QString::fromStdU16String(UiText(entry));
}

} // namespace

class StatusPageTest : public QObject
{
    Q_OBJECT

    // Runs body with a page on a signed-in application whose client is the fake service.
    void
    WithPage(const std::function<void(WindowsHarness&, CVELMOStatusDlg&, RecordingHost&)>& body,
             const std::function<void(WindowsHarness&)>& before = {})
    {
        // A new harness for each call, so service calls, prompts, timers and application state
        // from one test or data row cannot reach the next.
        WindowsHarness harness;
        // The hook runs before the main window and the page exist, for settings that have to be in
        // place when they are built.
        if (before)
            before(harness);
        bool ran = false;
        harness.InMainWindow([&](CVELMOGUIApp& app) {
            // The host is declared before the page because the page is given a reference to it;
            // the reverse order of destruction then ends the page first.
            RecordingHost host;
            CVELMOStatusDlg page(app, host, nullptr);
            body(harness, page, host);
            ran = true;
        });
        // Catches a harness that never ran the callback, which would otherwise pass without
        // checking anything. A check that fails inside body returns from body alone: Qt Test has
        // recorded the failure by then, and ran still becomes true.
        QVERIFY(ran);
    }

  private slots:
    // Qt Test calls init before each test function and each data row, and cleanup after it, even
    // when a check failed. The path is joined from adjacent string literals, so the macro must
    // expand to a literal.
    void init() { qputenv("VELMO_PROGRAM_DIR", VELMO_PAGES_BINARY_DIR "/../shell"); }
    // The computer-deleted notice is one instance for the program; it goes with the test.
    void cleanup() { CComputerdeletedDlg::ReleaseInstance(); }

    void serviceStatusCodes_data()
    {
        QTest::addColumn<int>("code");
        // The operation states, as the tests use them: -1 idle, 0 backup running, 1 backup paused,
        // 2 restore running, 3 restore paused.
        QTest::addColumn<int>("startState"); // the operation state before the event
        // What the user last asked for through the page: 0 nothing, 1 a run was started, 2 a pause
        // was asked for.
        QTest::addColumn<int>("commandState");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("look");
        QTest::addColumn<bool>("cancelEnabled");
        QTest::addColumn<int>("operation");
        // Columns after the event: state line ("" hidden), look, Cancel usable, operation state.
        QTest::newRow("0 idle") << 0 << 0 << 1 << "" << int(Look::Start) << false << -1;
        QTest::newRow("1 starting") << 1 << -1 << 0 << Q(pagetext::IDC_STATUS_CURSTATE_BACKUP)
                                    << int(Look::Pause) << true << 0;
        // Status 3 moves an idle page to a running backup even when no start was seen before it,
        // as after a backup that the page did not begin itself.
        QTest::newRow("3 running") << 3 << -1 << 1 << "" << int(Look::Pause) << false << 0;
        QTest::newRow("4 cleaning") << 4 << 0 << 1 << "" << int(Look::Busy) << false << 0;
        QTest::newRow("6 cancelling") << 6 << 0 << 1 << "" << int(Look::Busy) << false << 0;
        QTest::newRow("8 pausing") << 8 << 0 << 1 << "" << int(Look::Busy) << false << 0;
        // The two rows for code 9 differ only in the command state. With a pause asked for (2) the
        // page becomes paused, operation 1; with 1 the event leaves operation 0 and the Pause
        // look.
        QTest::newRow("9 paused after our pause")
            << 9 << 0 << 2 << Q(pagetext::IDC_STATUS_CURSTATE_PAUSE) << int(Look::Start) << true
            << 1;
        QTest::newRow("9 without a pause asked")
            << 9 << 0 << 1 << "" << int(Look::Pause) << false << 0;
        QTest::newRow("10 restore starting")
            << 10 << 2 << 1 << "" << int(Look::Pause) << false << 2;
        QTest::newRow("14 restore finished")
            << 14 << 2 << 1 << "" << int(Look::Start) << false << -1;
        QTest::newRow("16 restore cancelled")
            << 16 << 2 << 2 << "" << int(Look::Start) << false << -1;
        QTest::newRow("17 restore pausing") << 17 << 2 << 1 << "" << int(Look::Busy) << false << 2;
        // Unlike a backup's code 9, a restore's paused code is taken at command state 1 as well:
        // operation 2 becomes 3 without a pause asked for here.
        QTest::newRow("18 restore paused") << 18 << 2 << 1 << Q(pagetext::IDC_STATUS_CURSTATE_PAUSE)
                                           << int(Look::Start) << true << 3;
    }

    void serviceStatusCodes()
    {
        // QFETCH looks a column up by its name and type, so these declarations must match the
        // addColumn calls above exactly.
        QFETCH(int, code);
        QFETCH(int, startState);
        QFETCH(int, commandState);
        QFETCH(QString, state);
        QFETCH(int, look);
        QFETCH(bool, cancelEnabled);
        QFETCH(int, operation);
        WithPage([&](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            h.app->m_nOperationState = startState;
            // Bring the page to the command state the row needs.
            if (commandState >= 1)
                page.OnRestoreStarted();
            // Set a second time because OnRestoreStarted works on the application's state as well;
            // the row's start state must hold whatever that call left behind.
            h.app->m_nOperationState = startState;
            // A pause can be asked for only while something runs. A start state of 2 stays a
            // running restore, other values become a running backup (0), and the button press then
            // moves the command state from 1 to 2.
            if (commandState == 2) {
                h.app->m_nOperationState = startState == 2 ? 2 : 0;
                page.OnStartPauseResume();
            }
            // Checks the preparation itself, so a wrong starting point shows up here and not as a
            // puzzling result of the event.
            QCOMPARE(page.CommandState(), commandState);
            page.show();
            page.OnServiceStatusEvent(code);
            // The event also leaves its code in the values shared with polling, where a polling
            // step uses it to decide whether the round is over.
            QCOMPARE(page.Shared().lastServiceStatus.load(), code);
            // An empty column is compared for code 0 alone, just below; for the other codes it
            // means that the row makes no demand on the state line.
            if (!state.isEmpty())
                QCOMPARE(page.StateText(), state);
            if (code == 0)
                QVERIFY(page.StateText().isEmpty());
            QCOMPARE(int(page.Look()), look);
            // Only true is checked. A false in the column makes no demand on the Cancel button.
            if (cancelEnabled)
                QVERIFY(page.CancelShown() && page.CancelEnabled());
            QCOMPARE(h.app->m_nOperationState.load(), operation);
            // From this status on the page redraws by timer, so the timer has to be running once
            // the backup is reported as running.
            if (code == 3)
                QVERIFY(page.RefreshTimerRunning());
        });
    }

    void specialCases()
    {
        // Codes 4 and 5 switch the no-space line on and off, and UpdateCurUI is what brings the
        // change to the screen. Code 1 opens a message at once, and code 2 signs the user out and
        // ends the program.
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost& host) {
            page.OnSpecialCaseEvent(1);
            QCOMPARE(h.prompter.Messages().back().text, UiText(pagetext::IDS_BACKUP_NOFILES));
            page.OnSpecialCaseEvent(4);
            h.app->m_nOperationState = 0;
            // A fresh record, so that the error line checked next comes from the special case and
            // not from progress values left over.
            page.Record() = {};
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QCOMPARE(page.ErrorText(), Q(pagetext::IDC_NO_SPACE));
            page.OnSpecialCaseEvent(5);
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QVERIFY(!page.ErrorShown());
            QCOMPARE(host.exits, 0);
            // Counted beforehand because earlier steps may have written to the registry too; the
            // deletion must add exactly one write.
            const int writes = h.service->CallCount("WriteRegDword");
            page.OnSpecialCaseEvent(2); // the computer was deleted
            QCOMPARE(host.exits, 1);
            QCOMPARE(h.app->m_nOperationState.load(), -1);
            QCOMPARE(h.service->CallCount("WriteRegDword"), writes + 1);
            // The write that clears the sign-in flag must be the last call the service sees, so
            // nothing may call the service after it on this path.
            QVERIFY(h.service->Calls().back().find("SignIn_Flag, 0") != std::string::npos);
        });
    }

    void backupBar_data()
    {
        QTest::addColumn<qulonglong>("total");
        QTest::addColumn<qulonglong>("done");
        QTest::addColumn<int>("position");
        QTest::newRow("total 0") << 0ull << 0ull << 1;
        // Half of a backup is 0.5 * 99 = 49.5, cut down to 49. With the factor of 99 a complete
        // upload stops at 99.
        QTest::newRow("half") << 1000ull << 500ull << 49;
        QTest::newRow("all done caps at 99") << 1000ull << 1000ull << 99;
        QTest::newRow("done above total") << 1000ull << 5000ull << 99;
        // The total does not fit into 32 bits: cut down it would be 1410065408, less than the done
        // size, and the bar would show 99. In 64 bits it is 0.4 * 99 = 39.6, shown as 39.
        QTest::newRow("above 4 GiB") << 10000000000ull << 4000000000ull << 39;
    }

    void backupBar()
    {
        QFETCH(qulonglong, total);
        QFETCH(qulonglong, done);
        QFETCH(int, position);
        WithPage([&](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            h.app->m_nOperationState = 0;
            ProgressStatusInfo& r = page.Record();
            r.m_ullBackupTotalSize = total;
            r.m_ullBackupDoneSize = done;
            // A packed size of 1 could not give positions such as 49 or 39, so the bar has to
            // follow the unpacked done size.
            r.m_ullBackupDonePackedSize = 1;
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QCOMPARE(page.Bar().Percent(), position);
            // A done size above the total is cut back in the record itself, not just for drawing:
            // 5000 of 1000 becomes 1000 of 1000.
            QVERIFY(r.m_ullBackupDoneSize <= r.m_ullBackupTotalSize); // the record keeps the clamp
        });
    }

    void shownProgressNeverGoesBackAndUnknownSpeedKeepsTheLines()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            h.app->m_nOperationState = 0;
            ProgressStatusInfo& r = page.Record();
            r.m_ullBackupTotalSize = 1000;
            r.m_ullBackupDoneSize = 600;
            r.m_ullBackupDonePackedSize = 300;
            r.m_ullSpeed = 2048;
            r.m_ullRemainingTime = 3725;
            r.m_dwBackupCompleteCount = 12;
            r.m_dwBackupFileCount = 40;
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            // 600 of 1000 gives 0.6 * 99 = 59.4, shown as 59.
            QCOMPARE(page.Bar().Percent(), 59);
            QCOMPARE(page.CountText(), QString("12 / 40 ") + Q(pagetext::IDC_STATUS_FILECOUNT));
            // Saved as shown, so the later comparison proves that the text was left alone without
            // repeating how a speed is written.
            const QString speed = page.SpeedText(), time = page.TimeText();
            QCOMPARE(time, Q(pagetext::IDC_STATUS_REMAINING_TIME) + " " +
                               QString::fromStdU16String(Util_FormatDurationText(3725)));
            // After a service restart the service reports less; the page keeps what it showed.
            r.m_ullBackupDoneSize = 100;
            r.m_ullBackupDonePackedSize = 50;
            // Unknown speed is a special value and not 0: it leaves the speed line as it was,
            // while a speed of 0 is shown as a real figure.
            r.m_ullSpeed = ProgressStatusInfo::kSpeedUnknown;
            r.m_dwBackupCompleteCount = 1;
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QCOMPARE(page.Bar().Percent(), 59);
            // The page remembers the highest done size it has shown, so 100 after 600 leaves 600,
            // and the count stays at 12 although the record says 1.
            QCOMPARE(page.ShownDone(), 600ull);
            QCOMPARE(page.SpeedText(), speed);
            QCOMPARE(page.CountText(), QString("12 / 40 ") + Q(pagetext::IDC_STATUS_FILECOUNT));
            r.m_ullSpeed = 100;
            // The done sizes now pass the remembered 600 and 300, so this report counts as
            // progress. Its speed is known but its remaining time is 0, which is written as N/A
            // and not as a duration of nothing.
            r.m_ullRemainingTime = 0;
            r.m_ullBackupDoneSize = 700;
            r.m_ullBackupDonePackedSize = 400;
            page.UpdateCurUI(CVELMOStatusDlg::kBackupRunning, 0);
            QCOMPARE(page.TimeText(), Q(pagetext::IDC_STATUS_REMAINING_TIME) + " N/A");
        });
    }

    void restoreBarHasNoFactor()
    {
        // Calls the arithmetic directly, without a page. A restore reaches 100 where a backup with
        // the same figures stops at 99, and with a total of 0 the restore bar stands at 1, which
        // also avoids a division by zero.
        QCOMPARE(RestoreBar(1000, 1000).position, 100);
        QCOMPARE(RestoreBar(0, 0).position, 1);
        QCOMPARE(BackupBar(1000, 1000).position, 99);
        QCOMPARE(BackupBar(0, 0).caption, RestoreBar(0, 0).caption);
    }

    void startWithoutFoldersWarnsAndCallsNothing()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            // Without a selected folder the press ends at a message: no service call is made and
            // the command state stays 0, so the button can simply be pressed again.
            h.app->m_nSelectedFolderCount = 0;
            page.OnStartPauseResume();
            QCOMPARE(h.service->CallCount("StartBackUp"), 0);
            QCOMPARE(h.prompter.Messages().back().caption,
                     UiText(pagetext::IDS_BACKUP_NOFILES_TITLE));
            QCOMPARE(page.CommandState(), 0);
            h.app->m_nSelectedFolderCount = 2;
            page.OnStartPauseResume();
            QCOMPARE(h.service->CallCount("StartBackUp"), 1);
            QCOMPARE(page.CommandState(), 1);
            // The start also asks for one polling round; without it there would be no progress
            // reports for the new run.
            QCOMPARE(page.RoundRequests(), 1);
            page.OnStartPauseResume(); // pause
            QCOMPARE(h.service->CallCount("StopBackup"), 1);
            // Command state 2 means that a pause is already on its way, so the press is ignored
            // and the service is not asked to stop twice.
            page.OnStartPauseResume(); // a second press while the pause is pending
            QCOMPARE(h.service->CallCount("StopBackup"), 1);
            QCOMPARE(page.CommandState(), 2);
        });
    }

    void cancelQuestionAndThePathQuestion()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            h.app->m_nOperationState = 0;
            // Scripts the answer to the next question. Declining it must leave no trace: no stop
            // call and no cancel request for polling to see.
            h.prompter.boxAnswers = {kIdCancel};
            page.OnCancelButton();
            QCOMPARE(h.service->CallCount("StopBackup"), 0);
            QCOMPARE(page.Shared().cancelRequested.load(), 0);

            // A restore's path question: Skip answers 1.
            h.app->m_nOperationState = 2;
            // Status 12 is a running restore, the situation in which the refresh timer may put the
            // path question to the user.
            page.Shared().lastServiceStatus = 12;
            h.app->m_bPathTooLong = 1;
            int forms = 0;
            // The dialog is a replaceable function, so the test can answer without a window being
            // opened, and forms counts how often it was asked.
            page.runNetErrorDialog = [&forms](int) {
                ++forms;
                return kIdOk;
            };
            // The timer handler is called directly, so one call stands for one tick and no time
            // has to pass.
            page.OnRefreshTimer();
            QCOMPARE(forms, 1);
            QVERIFY(h.service->Calls().back() != "");
            QCOMPARE(h.service->CallCount("AnswerPathTooLong"), 1);
            // Cancel answers 2 and cancels the restore without a further question.
            const size_t boxes = h.prompter.Messages().size();
            // The flag is raised once more for a second question, which this time is answered with
            // Cancel.
            h.app->m_bPathTooLong = 1;
            page.runNetErrorDialog = [](int) { return kIdCancel; };
            page.OnRefreshTimer();
            QCOMPARE(h.prompter.Messages().size(), boxes);
            // A restore is cancelled through StartRestoreCmd, whereas a backup's cancel goes
            // through StopBackup.
            QCOMPARE(h.service->CallCount("StartRestoreCmd"), 1);
            // The whole call list is searched because cancelling makes a service call of its own,
            // so the answer need not be the last entry.
            bool sawTwo = false;
            for (const std::string& call : h.service->Calls())
                sawTwo |= call == "AnswerPathTooLong(2)";
            QVERIFY(sawTwo);
            QCOMPARE(page.PathAnswer(), 3);
            QCOMPARE(page.Shared().cancelRequested.load(), 1);
        });
    }

    // A cancel the service could not record is not taken: the user is told, and the running
    // backup is shown as before, its Cancel offered again; the next one goes through.
    void aCancelTheServiceCouldNotRecordIsToldAndOfferedAgain()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            // A child widget counts as visible only while its window is shown, and the search for
            // the button below depends on isVisible.
            page.show();
            h.app->m_nSelectedFolderCount = 1;
            page.OnStartPauseResume();
            for (const int status : {1, 2, 3})
                page.OnServiceStatusEvent(status);
            // The button is found by its label and its visibility, the way a user would find it,
            // so the click goes through the real connection and not through a direct call of the
            // handler.
            QPushButton* cancel = nullptr;
            for (QPushButton* button : page.findChildren<QPushButton*>())
                if (button->text() == Q(pagetext::IDS_DOWNLOAD_CANCEL) && button->isVisible())
                    cancel = button;
            QVERIFY(cancel != nullptr && cancel->isEnabled());
            QCOMPARE(page.Look(), Look::Pause);

            // One failing result is scripted, for the first StopBackup alone; the second click
            // then gets the fake's usual success.
            h.service->ScriptHr("StopBackup", {kE_FAIL});
            const size_t boxes = h.prompter.Messages().size();
            QTest::mouseClick(cancel, Qt::LeftButton); // the question answered OK, then told
            QCOMPARE(h.service->CallCount("StopBackup"), 1);
            // Two boxes for the first click: the question, then the notice that the cancel was not
            // recorded.
            QCOMPARE(h.prompter.Messages().size(), boxes + 2);
            QCOMPARE(h.prompter.Messages().back().text, UiText(pagetext::IDS_CANCEL_NOT_RECORDED));
            QVERIFY(cancel->isEnabled() && page.CancelShown());
            QCOMPARE(page.Look(), Look::Pause);
            QCOMPARE(h.app->m_nOperationState.load(), 0);
            // The request must not stay set after the failure, or polling would go on treating the
            // backup as being cancelled.
            QCOMPARE(page.Shared().cancelRequested.load(), 0);

            QTest::mouseClick(cancel, Qt::LeftButton);
            QCOMPARE(h.service->CallCount("StopBackup"), 2);
            QCOMPARE(h.prompter.Messages().size(), boxes + 3); // only the question
            // Once the service has taken the cancel, the page waits in the busy look with the
            // button disabled, so a second cancel cannot be sent meanwhile.
            QCOMPARE(page.Look(), Look::Busy);
            QVERIFY(!cancel->isEnabled());
        });
    }

    void stateShownAfterSignIn_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("look");
        // A backup, running or paused, and a running restore are announced to the service once; a
        // paused restore is not, nor are the two damage notices.
        QTest::addColumn<int>("notify"); // NotifyStatusChanged calls
        QTest::newRow("1 backup runs") << 1 << 0 << int(Look::Pause) << 1;
        QTest::newRow("2 restore runs") << 2 << 2 << int(Look::Pause) << 1;
        // Kinds 3 and 4 resume nothing: the page stays idle with the Start look and shows one
        // message.
        QTest::newRow("3 backup data damaged") << 3 << -1 << int(Look::Start) << 0;
        QTest::newRow("4 history damaged") << 4 << -1 << int(Look::Start) << 0;
        QTest::newRow("5 backup paused") << 5 << 1 << int(Look::Start) << 1;
        QTest::newRow("6 restore paused") << 6 << 3 << int(Look::Start) << 0;
    }

    void stateShownAfterSignIn()
    {
        QFETCH(int, kind);
        QFETCH(int, operation);
        QFETCH(int, look);
        QFETCH(int, notify);
        WithPage([&](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            // Starting from idle makes sure that the operation state checked below was set from
            // the resume kind.
            h.app->m_nOperationState = -1;
            h.app->m_nResumeKind = kind;
            auto result = std::make_unique<SignInResultData>();
            result->dwSuccessCount = 3;
            result->dwTotalCount = 9;
            result->ullSuccessSize = 500;
            result->ullTotalSize = 1000;
            // The paused kinds take their figures from this result, since no polling has run yet:
            // 3 / 9 files and 500 of 1000 bytes.
            h.app->m_pSignInResult = std::move(result);
            // Compared as a difference, because signing in may have made such calls before this
            // point.
            const int before = h.service->CallCount("NotifyStatusChanged");
            const size_t boxes = h.prompter.Messages().size();
            page.RefreshProgress();
            QCOMPARE(h.app->m_nOperationState.load(), operation);
            QCOMPARE(int(page.Look()), look);
            QCOMPARE(h.service->CallCount("NotifyStatusChanged") - before, notify);
            // The comparison converts to 1 for the two damage kinds and to 0 otherwise, so exactly
            // one message or none is expected.
            QCOMPARE(h.prompter.Messages().size() - boxes, size_t(kind == 3 || kind == 4));
            if (kind == 5 || kind == 6)
                QCOMPARE(page.CountText(), QString("3 / 9 ") + Q(pagetext::IDC_STATUS_FILECOUNT));
            // The same 500 of 1000 gives 49 for a backup, as 0.5 * 99 is cut down, and 50 for a
            // restore.
            if (kind == 5)
                QCOMPARE(page.Bar().Percent(), 49);
            if (kind == 6)
                QCOMPARE(page.Bar().Percent(), 50); // no 0.99 factor for a restore
        });
    }

    void aBackupEndsOnTimersAndSendsItsBubble()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost& host) {
            h.app->m_bShowStatusBackupDone = 1;
            h.app->m_nOperationState = 0;
            // Cleared first, so the 1 found later can only come from the end of this backup.
            h.app->m_bHistoryDirty = 0;
            page.OnServiceStatusEvent(5);
            QCOMPARE(h.app->m_nOperationState.load(), 0); // the final state comes after a pause
            // The end takes two timed steps of one second each: the first makes the page idle and
            // marks the history as changed, the second sends the bubble.
            h.Advance(1000);
            QCOMPARE(h.app->m_nOperationState.load(), -1);
            // Idle lets the user open the history at once: it must show the run that ended.
            QCOMPARE(h.app->m_bHistoryDirty.load(), 1);
            QVERIFY(host.messages.empty());
            h.Advance(1000);
            QCOMPARE(host.messages.size(), size_t(1));
            // The second number tells the kind of run that ended, 0 for a backup and 2 for a
            // restore.
            QCOMPARE(host.messages[0], (std::array<int, 3>{1734, 0, 1}));
            QVERIFY(h.scheduler.sleeps.empty()); // no sleeping on the window's thread
        });
    }

    // A backup starting within the end's pauses keeps its own state; the ended one still gets
    // its bubble.
    void aRunStartingRightAfterAnEndStaysRunning()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost& host) {
            page.show();
            h.app->m_bShowStatusBackupDone = 1;
            h.app->m_nOperationState = 0;
            // The end and the next start arrive without any time between them, so both of the
            // end's timers are still pending when the new backup begins.
            for (const int status : {5, 1, 2, 3})
                page.OnServiceStatusEvent(status);
            // Far less than the 2000 ms that an undisturbed end needs for its bubble: the new
            // start brings the bubble forward instead of losing it.
            h.Advance(300);
            QCOMPARE(host.messages.size(), size_t(1));
            QCOMPARE(host.messages[0], (std::array<int, 3>{1734, 0, 1}));
            // Carries the clock past both pauses. A timer left over from the old end would set the
            // state to -1 here or send a second bubble.
            h.Advance(2500);
            QCOMPARE(h.app->m_nOperationState.load(), 0);
            QCOMPARE(page.CommandState(), 1);
            QVERIFY(page.CancelShown());
            QCOMPARE(page.StateText(), Q(pagetext::IDC_STATUS_CURSTATE_BACKUP));
            QVERIFY(page.RefreshTimerRunning());
            QCOMPARE(host.messages.size(), size_t(1));
        });
    }

    // While the page waits for a pause it asked for, its busy picture turns.
    void theBusyPictureTurns()
    {
        WithPage([](WindowsHarness&, CVELMOStatusDlg& page, RecordingHost&) {
            page.show();
            page.OnServiceStatusEvent(1);
            // Pressed during a running backup, so it asks for a pause, and the page shows the busy
            // picture until the service answers.
            page.OnStartPauseResume();
            // Found by its object name, a number written as text; renaming the widget would make
            // this return null.
            auto* busy = page.findChild<CBusyPicture*>("1036");
            QVERIFY(busy != nullptr && busy->isVisible());
            const int first = busy->Frame();
            // The animation is observed in real time, with the event loop running for up to two
            // seconds, and not on the clock that h.Advance moves.
            QTRY_VERIFY_WITH_TIMEOUT(busy->Frame() != first, 2000);
        });
    }

    void aLostServiceDuringPollingEndsTheJobQuietly()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost& host) {
            // Switched on so that the empty message list below is due to the loss and not to the
            // setting.
            h.app->m_bShowStatusBackupDone = 1;
            h.app->m_nOperationState = 2;
            PollReport report;
            report.progressLost = report.roundEnds = true;
            page.OnPolled(report);
            QCOMPARE(h.app->m_nOperationState.load(), -1);
            QVERIFY(host.messages.empty()); // no bubble after a loss
        });
    }

    void networkDownThenUp()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            h.app->m_nOperationState = 0;
            PollReport down;
            down.networkDown = true;
            page.OnPolled(down);
            QCOMPARE(page.ErrorText(), Q(pagetext::IDS_ADAPTER_DISCONNECTED));
            QVERIFY(page.SpeedText().endsWith(" N/A"));
            // A default report carries no network fault, and that alone must take the error line
            // away again.
            page.OnPolled(PollReport{});
            QVERIFY(!page.ErrorShown());
        });
    }

    void pollRoundsEnd_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("backupStatus");
        QTest::addColumn<int>("lastStatus");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("ends");
        QTest::newRow("backup running") << 0 << 3 << 3 << true << false;
        // A backup's round can end on the snapshot's own status although the last event still says
        // that it runs, so a late or lost event does not keep the polling going.
        QTest::newRow("backup snapshot 15") << 0 << 15 << 3 << true << true;
        QTest::newRow("backup paused 27") << 1 << 27 << 9 << true << true;
        // The reverse case: the snapshot has already fallen back to 0, so the last event has to
        // end the round.
        QTest::newRow("finished 5 leaves the snapshot at 0") << -1 << 0 << 5 << true << true;
        // During a restore the backup status in the snapshot is 0 and tells nothing; the last
        // event alone separates the restore rows.
        QTest::newRow("restore running") << 2 << 0 << 12 << true << false;
        QTest::newRow("restore finished 14") << 2 << 0 << 14 << true << true;
        QTest::newRow("restore cancelled 16") << 2 << 0 << 16 << true << true;
        QTest::newRow("restore paused 18") << 3 << 0 << 18 << true << true;
        // The same values as in the first row, but without a connection, so the lost connection is
        // what ends the round.
        QTest::newRow("no connection") << 0 << 3 << 3 << false << true;
    }

    void pollRoundsEnd()
    {
        QFETCH(int, operation);
        QFETCH(int, backupStatus);
        QFETCH(int, lastStatus);
        QFETCH(bool, connected);
        QFETCH(bool, ends);
        PollService service;
        service.SetConnected(connected);
        service.progressList = Snapshot(backupStatus, 1000, 10);
        std::atomic<int> state{operation};
        AccountFigures account;
        PollShared shared;
        shared.operationState = &state;
        shared.account = &account;
        shared.lastServiceStatus = lastStatus;
        // Runs on the test's own thread: one call of Run is one step, so the outcome does not
        // depend on timing.
        StatusPollStep step(service, shared);
        QCOMPARE(step.Run().roundEnds, ends);
    }

    void pollNoticesNetworkPathAndSpace()
    {
        PollRig rig(2);
        // References to the rig's own members, so a change made here is what the next Run sees
        // through the shared pointers.
        PollService& service = rig.service;
        std::atomic<int>& state = rig.state;
        AccountFigures& account = rig.account;
        StatusPollStep& step = rig.step;
        service.networkDown = true;
        QVERIFY(step.Run().networkDown);
        service.networkDown = false;
        service.pathPending = 1;
        QCOMPARE(step.Run().pathPending, 1);

        // A pre-paid plan with more used than the total: the low-space notice, once per start.
        state = 0;
        service.accountLevel = 2;
        account.SetLevel(2, nullptr);
        // The space figures arrive as decimal text. Here 2000000000 used is more than the total of
        // 1000000000, which makes space low.
        service.usedSpace = u"2000000000";
        service.totalSpace = u"1000000000";
        service.progressList = Snapshot(3, 1000, 10);
        QVERIFY(step.Run().lowSpace);
        // Nothing has changed since the step before, yet the notice is not repeated; ArmLowSpace
        // makes it due once more.
        QVERIFY(!step.Run().lowSpace);
        step.ArmLowSpace();
        QVERIFY(step.Run().lowSpace);
        // No space left: over quota, and the round ends.
        service.progressList = Snapshot(3, 1000, 10, 1);
        const PollReport report = step.Run();
        QVERIFY(report.overQuota && report.roundEnds);
        // The computer was deleted: the thread ends.
        service.accountLevel = 1;
        // The fifth argument marks the computer as deleted. That ends the polling thread and not
        // merely the current round, since there is nothing left to poll for.
        service.progressList = Snapshot(3, 1000, 10, 0, 1);
        QVERIFY(step.Run().threadEnds);
    }

    // While the service waits for a server it cannot reach, its snapshot says so, and the
    // running backup's page shows it on its error line until the snapshot says it no longer
    // waits; a restore's page too. A service that does not send the flag never shows it.
    void aServerWaitShowsWhileTheServiceWaits()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            PollRig rig(0);
            h.app->m_nSelectedFolderCount = 1;
            page.OnStartPauseResume();
            page.OnServiceStatusEvent(1);
            page.OnServiceStatusEvent(2);
            page.OnServiceStatusEvent(3);
            // Takes one snapshot along the whole path: the step reads it from the service, the
            // page receives the report, and the clock moves on by one refresh so that the page
            // redraws.
            const auto poll = [&](std::optional<uint32_t> waiting, uint64_t done) {
                rig.service.progressList = Snapshot(3, 1000, done, 0, 0, waiting);
                page.OnPolled(rig.step.Run());
                h.Advance(CVELMOStatusDlg::kRefreshTimerMs);
            };
            poll(std::nullopt, 100);
            QVERIFY(!page.ErrorShown());
            poll(1, 200);
            QVERIFY(page.ErrorShown());
            QCOMPARE(page.ErrorText(), Q(pagetext::IDS_SERVER_WAIT));
            // The same snapshot again: the line has to survive a redraw in which nothing has
            // moved.
            poll(1, 200);
            QCOMPARE(page.ErrorText(), Q(pagetext::IDS_SERVER_WAIT));
            poll(0, 300);
            QVERIFY(!page.ErrorShown());

            page.OnServiceStatusEvent(4);
            page.OnServiceStatusEvent(5);
            // Lets both timed steps of the backup's end pass, so the restore starts from an idle
            // page.
            h.Advance(2000);
            page.OnMessage(1732); // a restore was handed to the service
            page.OnServiceStatusEvent(10);
            page.OnServiceStatusEvent(12);
            // The restore half fills the page's record directly and lets the refresh timer draw
            // it, so the rig can stay in its backup state.
            page.Record().m_ullRestoreTotalSize = 2000;
            page.Record().m_dwWaitingForServer = 1;
            h.Advance(CVELMOStatusDlg::kRefreshTimerMs);
            QCOMPARE(page.ErrorText(), Q(pagetext::IDS_SERVER_WAIT));
            page.Record().m_dwWaitingForServer = 0;
            h.Advance(CVELMOStatusDlg::kRefreshTimerMs);
            QVERIFY(!page.ErrorShown());
        });
    }

    // The storage figure follows the uploads while a run goes on, redrawn only when it moves.
    void theStorageFigureFollowsTheRun()
    {
        WithPage([](WindowsHarness&, CVELMOStatusDlg& page, RecordingHost& host) {
            PollRig rig(0);
            rig.service.progressList = Snapshot(3, 1000, 10);
            rig.service.totalSpace = u"1000000";
            // The first figure is new, the second repeats it and the third has moved: three
            // reports, two redraws.
            for (const char16_t* used : {u"1000", u"1000", u"5000"}) {
                rig.service.usedSpace = used;
                page.OnPolled(rig.step.Run());
            }
            QCOMPARE(host.storageUpdates, 2);
        });
    }

    // While the server is away nothing moves: the speed reads 0 and the last estimate is no
    // time left to claim, for a backup or a restore.
    void aStoppedTransferClaimsNoTimeLeft()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            const auto line = [](const UiTextEntry& label, const std::u16string& value) {
                return Q(label) + " " + QString::fromStdU16String(value);
            };
            PollRig rig(0);
            const auto poll = [&](uint64_t done, uint64_t speed, uint64_t remaining) {
                // The server-wait flag is 1 in these snapshots, also in those where an estimate is
                // expected, so N/A must follow from the speed of 0 and not from the flag.
                rig.service.progressList = Snapshot(3, 100000, done, 0, 0, 1, speed, remaining);
                page.OnPolled(rig.step.Run());
                h.Advance(CVELMOStatusDlg::kRefreshTimerMs);
            };
            h.app->m_nSelectedFolderCount = 1;
            page.OnStartPauseResume();
            for (const int status : {1, 2, 3})
                page.OnServiceStatusEvent(status);
            poll(1000, 2048, 48);
            QCOMPARE(page.TimeText(),
                     line(pagetext::IDC_STATUS_REMAINING_TIME, Util_FormatDurationText(48)));
            // The service still sends an estimate of 1 second, but with a speed of 0 it is
            // replaced by N/A, while the speed itself is shown as a real zero.
            poll(2000, 0, 1);
            QCOMPARE(page.SpeedText(),
                     line(pagetext::IDC_STATUS_SPEED_AREA,
                          Util_FormatSizeText(0) + UiText(pagetext::IDS_SPEED_SEC)));
            QCOMPARE(page.TimeText(), line(pagetext::IDC_STATUS_REMAINING_TIME, u"N/A"));
            // The estimate returns with the first report that has a speed again; the stop leaves
            // nothing behind.
            poll(3000, 2048, 47);
            QCOMPARE(page.TimeText(),
                     line(pagetext::IDC_STATUS_REMAINING_TIME, Util_FormatDurationText(47)));

            page.OnServiceStatusEvent(5);
            h.Advance(2000);
            page.OnMessage(1732); // a restore was handed to the service
            // The polling step reads its own state, not the page's, so it has to be told
            // separately that a restore is running now.
            rig.state = 2;
            for (const int status : {10, 12})
                page.OnServiceStatusEvent(status);
            poll(0, 0, 30);
            QCOMPARE(page.TimeText(), line(pagetext::IDC_STATUS_REMAINING_TIME, u"N/A"));
        });
    }

    // While the scan still finds files the total grows with them, and uploads that keep up
    // with it make any estimate "a second": none is claimed until the scan has ended. A
    // service that does not tell the scan's phase (0) keeps its estimate.
    void aGrowingTotalClaimsNoTimeLeft()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost&) {
            PollRig rig(0);
            h.app->m_nSelectedFolderCount = 1;
            page.OnStartPauseResume();
            for (const int status : {1, 2, 3})
                page.OnServiceStatusEvent(status);
            // The third row has a long estimate during the scan, and it is withheld too: the
            // scan's phase decides, not the size of the number. The fourth shows that even 1
            // second is displayed once the scan has ended.
            const struct {
                uint32_t scanning;
                uint64_t remaining;
                std::u16string shown;
            } steps[] = {{1, 1, u"N/A"},
                         {2, 1, u"N/A"},
                         {2, 3725, u"N/A"},
                         {5, 1, Util_FormatDurationText(1)},
                         {5, 3725, Util_FormatDurationText(3725)},
                         {0, 48, Util_FormatDurationText(48)}};
            // Raised by 1000 for each snapshot, so every report is ahead of the one before and
            // none looks like progress going back.
            uint64_t done = 0;
            for (const auto& step : steps) {
                rig.service.progressList =
                    Snapshot(3, 100000, done += 1000, 0, 0, 0, 2048, step.remaining, step.scanning);
                page.OnPolled(rig.step.Run());
                h.Advance(CVELMOStatusDlg::kRefreshTimerMs);
                QCOMPARE(page.TimeText(), Q(pagetext::IDC_STATUS_REMAINING_TIME) + " " +
                                              QString::fromStdU16String(step.shown));
            }
        });
    }

    void thePollingThreadHandsItsReportsOverAndStops()
    {
        auto service = std::make_shared<PollService>();
        // Status 15 ends a backup's round, so the round started below is due exactly one report.
        service->progressList = Snapshot(15, 1000, 1000);
        // The state, the account figures and shared are declared before the poller because its
        // thread reads them. If a failed check leaves the test early, the poller is destroyed
        // first and its thread stops before they go.
        std::atomic<int> state{0};
        AccountFigures account;
        PollShared shared;
        shared.operationState = &state;
        shared.account = &account;
        auto poller = std::make_unique<StatusPoller>(service, shared);
        // Attached before the thread starts, so a report sent too early would be counted as well.
        QSignalSpy spy(poller.get(), &StatusPoller::polled);
        QVERIFY(poller->Start());
        QVERIFY(poller->ThreadId() != 0);
        // Real waiting, since this test runs a real thread; the harness's clock has no part in it.
        QTest::qWait(300);
        QCOMPARE(spy.count(), 0); // no round started: the thread waits
        poller->StartRound();
        // Keeps the event loop running until the report arrives, for ten seconds at most, so a
        // slow machine does not fail the test.
        QVERIFY(spy.wait(10000));
        // The report travels through the signal as a QVariant, so its type must be known to Qt's
        // meta-type system for value to return it.
        const PollReport report = spy.takeFirst().at(0).value<PollReport>();
        QVERIFY(report.hasSnapshot && report.roundEnds);
        QCOMPARE(report.record.m_dwBackupStatus, 15u);
        QTest::qWait(300);
        QCOMPARE(spy.count(), 0); // the round ended with that report
        poller.reset();           // stops the waiting thread
    }

    void aScriptedBackupAndRestoreRunToTheirEnd()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost& host) {
            h.app->m_bShowStatusBackupDone = 1;
            h.app->m_nSelectedFolderCount = 1;
            page.OnStartPauseResume();
            page.OnServiceStatusEvent(1);
            page.OnServiceStatusEvent(2);
            page.OnServiceStatusEvent(3);
            // The reference stays in use for both runs, so the backup and the restore fill
            // different fields of the same record.
            ProgressStatusInfo& r = page.Record();
            r.m_ullBackupTotalSize = 1000;
            for (uint64_t done : {100ull, 400ull, 1000ull}) {
                r.m_ullBackupDoneSize = done;
                r.m_ullBackupDonePackedSize = done;
                // The record is only data; it reaches the screen when the refresh timer fires, so
                // the clock moves on by one interval after each change.
                h.Advance(CVELMOStatusDlg::kRefreshTimerMs);
            }
            QCOMPARE(page.Bar().Percent(), 99);
            page.OnServiceStatusEvent(4);
            page.OnServiceStatusEvent(5);
            h.Advance(2000);
            QCOMPARE(h.app->m_nOperationState.load(), -1);
            QCOMPARE(host.messages.back(), (std::array<int, 3>{1734, 0, 1}));

            page.OnMessage(1732); // a restore was handed to the service
            QCOMPARE(h.app->m_nOperationState.load(), 2);
            // Until the restore's total is known there is no percentage to show, so the bar runs
            // as a marquee.
            QVERIFY(page.Bar().MarqueeRunning());
            page.OnServiceStatusEvent(10);
            page.OnServiceStatusEvent(12);
            r.m_ullRestoreTotalSize = 2000;
            r.m_dwRestoreFileCount = 4;
            for (uint64_t done : {500ull, 2000ull}) {
                r.m_ullRestoreDoneSize = done;
                // One file per 500 bytes: 500 gives 1 and 2000 gives 4, which matches the file
                // count of 4 set above.
                r.m_dwRestoreCompleteCount = static_cast<uint32_t>(done / 500);
                h.Advance(CVELMOStatusDlg::kRefreshTimerMs);
            }
            QCOMPARE(page.Bar().Percent(), 100);
            QCOMPARE(page.CountText(), QString("4 / 4 ") + Q(pagetext::IDC_STATUS_FILECOUNT));
            page.OnServiceStatusEvent(13);
            page.OnServiceStatusEvent(14);
            // No time is advanced here: unlike a backup's end, the restore's end makes the page
            // idle and sends its message at once.
            QCOMPARE(h.app->m_nOperationState.load(), -1);
            QCOMPARE(host.messages.back(), (std::array<int, 3>{1734, 2, 1}));
            QVERIFY(!page.RefreshTimerRunning());
            QVERIFY(!page.CancelShown());
        });
    }

    // The no-space flag of a backup's snapshot is the account's quota; a restore's says its
    // own disk is short, which neither shows the quota notice nor ends the program.
    void overQuotaNoticeThenExit()
    {
        WithPage([](WindowsHarness& h, CVELMOStatusDlg& page, RecordingHost& host) {
            h.app->m_account.SetLevel(2, nullptr);
            // The difference is what counts, because modal windows may have been shown before this
            // point.
            const size_t modals = h.prompter.modalsShown.size();
            h.app->m_nOperationState = 2;
            // The flag stays set for both halves of the test, so the different outcome comes from
            // the operation state and the last status alone.
            page.Record().m_dwNoSpace = 1;
            page.Shared().lastServiceStatus = 12;
            page.OnRefreshTimer();
            QCOMPARE(h.prompter.modalsShown.size(), modals);
            QCOMPARE(host.exits, 0);
            QCOMPARE(h.app->m_nOperationState.load(), 2);

            h.app->m_nOperationState = 0;
            page.Shared().lastServiceStatus = 3;
            page.OnRefreshTimer();
            // The notice is shown once, then the page goes idle and asks the host to exit.
            QCOMPARE(h.prompter.modalsShown.size(), modals + 1);
            QCOMPARE(host.exits, 1);
            QCOMPARE(h.app->m_nOperationState.load(), -1);
        });
    }
};

// Supplies main with an application object, which the widgets need. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(StatusPageTest)
#include "status_page_test.moc"
