// The update offer and progress on a fake service and fake seams: the offer's two forms, the
// percent rule, every progress state, a refused or stalled download, Cancel, Hide and the tray,
// and the launcher that only hands over a root-owned file of the update folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QPushButton>

#include "desktop/pages/gg_progress_bar.h"
#include "desktop/pages/installer_launcher.h"
#include "desktop/pages/shell_steps.h"
#include "desktop/pages/update_dialogs.h"
#include "desktop/shell/windows_test_harness.h"
#include "foundation/property_bag.h"

using namespace velmo::desktop;

namespace
{

// Answers each launch with whatever outcome is set at that moment and keeps the path, so a test
// can change the outcome between two timer steps and play an installer that turns up late.
class ScriptedLauncher : public InstallerLauncher
{
  public:
    Outcome Launch(const std::u16string& path) override
    {
        paths.push_back(path);
        return outcome;
    }
    Outcome outcome = Outcome::Opened;
    std::vector<std::u16string> paths;
};

// Builds a progress snapshot in the form OnProgress takes as its list. The download is described
// by the restore keys: the state goes in CURRENTRESTORESTATUS, and done and total go in both the
// TOTAL and the CUR pair, as there is a single file. The backup and scan keys are written too,
// with zero or empty values of their own type. Progress(17, 400, 1000) is a running download at 40
// per cent.
Bytes Progress(uint32_t state, uint64_t done, uint64_t total)
{
    CPropertyBag bag;
    const char16_t* const u32keys[] = {u"CURRENTBACKUPSTATUS", u"CURRENTRESTORESTATUS"};
    bag.SetU32(u32keys[0], 0);
    bag.SetU32(u32keys[1], state);
    for (const char16_t* key : {u"CURRENTSCANNINGSTATUS", u"TOTALSCANCOUNT", u"FILECHANGECOUNT"})
        bag.SetU32(key, 0);
    for (const char16_t* key : {u"TOTALBANCKUPFILESIZE", u"TOTALBANKUPDONEFILESIZE"})
        bag.SetU64(key, 0);
    bag.SetText(u"CURBANKUPFILEPATH", u"");
    for (const char16_t* key : {u"CURBANKUPFILESIZE", u"CURBACKUPDONEFILESIZE"})
        bag.SetU64(key, 0);
    for (const char16_t* key : {u"TOTALBACKUPFILECOUNT", u"TOTALBACKUPCOMPLETEFILECOUNT",
                                u"TOTALBACKUPSTOPPEDFILECOUNT", u"TOTALBACKUPFAILEDFILECOUNT"})
        bag.SetU32(key, 0);
    bag.SetU64(u"TOTALRESTOREFILESIZE", total);
    bag.SetU64(u"TOTALRESTOREDONEFILESIZE", done);
    bag.SetText(u"CURRESTOREFILEPATH", u"velmo-setup");
    bag.SetU64(u"CURRESTOREFILESIZE", total);
    bag.SetU64(u"CURRESTOREFILEDONESIZE", done);
    // The blob and its size are read only after Serialize has laid the bag out. The range is
    // copied into the answer because the bag ends with this function.
    bag.Serialize();
    return Bytes(bag.GetBlob(), bag.GetBlob() + bag.GetTotalSize());
}

} // namespace

class UpdateDialogsTest : public QObject
{
    Q_OBJECT

    template <typename Body> void WithApp(Body body)
    {
        WindowsHarness h;
        // Shows that the body was reached. Without it, a harness that never got as far as the main
        // window would let the test pass with nothing checked.
        bool ran = false;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            // A failed check in the body returns from the body's own lambda only, so ran is still
            // set; Qt Test has recorded the failure by then.
            body(h, app);
            ran = true;
        });
        QVERIFY(ran);
    }

  private slots:
    // Qt Test calls this before each test function and data row, so the variable is in place
    // before WithApp builds its harness.
    void init() { qputenv("VELMO_PROGRAM_DIR", VELMO_PAGES_BINARY_DIR "/../shell"); }

    void percent_data()
    {
        QTest::addColumn<qulonglong>("done");
        QTest::addColumn<qulonglong>("total");
        QTest::addColumn<int>("percent");
        QTest::newRow("total 0") << 0ull << 0ull << 1;
        // 5 x 100 / 1000 is 0 in whole numbers and is raised to 1.
        QTest::newRow("below 1 %") << 5ull << 1000ull << 1;
        QTest::newRow("half") << 500ull << 1000ull << 50;
        // The total does not fit in 32 bits, and done x 100 is 300,000,000,000: a 32-bit step
        // anywhere in the calculation would give another share.
        QTest::newRow("above 4 GiB") << 3000000000ull << 6000000000ull << 50;
        QTest::newRow("all") << 1000ull << 1000ull << 100;
    }

    void percent()
    {
        QFETCH(qulonglong, done);
        QFETCH(qulonglong, total);
        QFETCH(int, percent);
        QCOMPARE(CUpdatesDialog::Percent(done, total), percent);
    }

    void offerForms()
    {
        WithApp([](WindowsHarness&, CVELMOGUIApp& app) {
            ScriptedLauncher launcher;
            CVelmoCheckUpdateDlg required(app, launcher, false, u"2.1.3");
            // isHidden tells whether the button itself was hidden. isVisible would be false in
            // both forms, as neither dialog is ever shown.
            QVERIFY(required.SkipButton().isHidden());
            // The two forms have different texts: the required one has two spaces before the
            // number, the available one a single space.
            QVERIFY(required.Text().endsWith("Version  2.1.3"));
            CVelmoCheckUpdateDlg available(app, launcher, true, u"2.1.3");
            QVERIFY(!available.SkipButton().isHidden());
            QCOMPARE(available.Text(), QString("There is an update available: Version 2.1.3"));
        });
    }

    void theProgramOffersEachForm()
    {
        WithApp([](WindowsHarness& h, CVELMOGUIApp& app) {
            ShellSteps steps;
            QStringList shown;
            bool take = false;
            // Stands in for the modal loop: whatever this returns is the dialog's answer. The kind
            // of dialog is told by its class, and shown keeps the order in which they came up.
            h.prompter.onModal = [&](QDialog& dialog) {
                if (auto* offer = qobject_cast<CVelmoCheckUpdateDlg*>(&dialog)) {
                    shown << (offer->SkipButton().isHidden() ? "required" : "available");
                    if (!take)
                        return kIdCancel;
                    // The click runs to its end before it returns, so the progress dialog passes
                    // through this same handler as a nested call and adds its entry before the
                    // result is read.
                    offer->UpdateButton().click();
                    return dialog.result() == QDialog::Accepted ? kIdOk : kIdCancel;
                }
                // The download's progress, cancelled at once.
                shown << (qobject_cast<CUpdatesDialog*>(&dialog) ? "progress" : "other");
                return kIdCancel;
            };
            // The last argument means required, the opposite sense of the dialog's own available
            // parameter: true hides Skip.
            QCOMPARE(steps.RunUpdateOffer(app, u"https://dl/setup", u"2.1.3", true), kIdCancel);
            QCOMPARE(steps.RunUpdateOffer(app, u"https://dl/setup", u"2.1.3", false), kIdCancel);
            // Two declined offers must leave the service untouched.
            QCOMPARE(h.service->CallCount("StartDownloadUpdate"), 0);
            take = true;
            // Update is taken but the progress is cancelled, so the offer as a whole still answers
            // kIdCancel.
            QCOMPARE(steps.RunUpdateOffer(app, u"https://dl/setup", u"2.1.3", false), kIdCancel);
            QCOMPARE(shown, (QStringList{"required", "available", "available", "progress"}));
            QCOMPARE(h.service->CallCount("StartDownloadUpdate"), 1);
        });
    }

    void aDownloadRunsThroughItsStatesToTheInstaller()
    {
        WithApp([](WindowsHarness& h, CVELMOGUIApp& app) {
            ScriptedLauncher launcher;
            CVelmoCheckUpdateDlg offer(app, launcher, true, u"2.1.3");
            int ended = -1;
            QStringList notes; // what the progress showed, checked after the run
            // The check macros return without a value, which a lambda answering int cannot do. The
            // texts are therefore gathered here and compared after OnOK.
            offer.runProgress = [&](CUpdatesDialog& progress) -> int {
                notes << progress.NoticeText();
                // State 16 has no sizes yet. With a total of 0 the bar stands at 1, the first
                // number in the expected notes.
                h.service->progressList = Progress(16, 0, 0);
                h.Advance(CUpdatesDialog::kPollMs);
                notes << progress.StateText() << QString::number(progress.Bar().Percent());
                // 400 x 100 / 1000 puts the bar at 40, and the state text becomes a single blank.
                h.service->progressList = Progress(17, 400, 1000);
                h.Advance(CUpdatesDialog::kPollMs);
                notes << progress.StateText() << QString::number(progress.Bar().Percent());
                // State 18 starts the wait for the installer. The first try comes after
                // kInstallerDelayMs and finds nothing, so the end code is still 0; the second
                // comes kInstallerRetryMs later and ends the dialog with kIdOk.
                h.service->progressList = Progress(18, 1000, 1000);
                h.Advance(CUpdatesDialog::kPollMs);
                launcher.outcome = InstallerLauncher::Outcome::NotYet;
                h.Advance(CUpdatesDialog::kInstallerDelayMs);
                notes << QString::number(progress.EndCode()); // not there yet: tried again later
                launcher.outcome = InstallerLauncher::Outcome::Opened;
                h.Advance(CUpdatesDialog::kInstallerRetryMs);
                ended = progress.EndCode();
                return ended;
            };
            QCOMPARE(offer.OnOK(), kIdOk);
            QCOMPARE(ended, kIdOk);
            QCOMPARE(notes, (QStringList{"Velmo is updating to version 2.1.3.",
                                         "Preparing update...", "1", " ", "40", "0"}));
            // The version travels as one number: 2.1.3 is sent as 2010003.
            QVERIFY(h.service->Calls().end() != std::find(h.service->Calls().begin(),
                                                          h.service->Calls().end(),
                                                          "StartDownloadUpdate(2010003)"));
            // One path for the try that came too early and one for the try that opened it.
            QCOMPARE(launcher.paths.size(), size_t(2));
            // The waits must run on timers; a sleep would block the main thread and freeze the
            // dialog.
            QVERIFY(h.scheduler.sleeps.empty());
        });
    }

    void failuresEndWithTheUpdateErrorForm_data()
    {
        QTest::addColumn<int>(
            "kind"); // 0 failed state, 1 refused start, 2 stalled, 3 installer never there
        QTest::newRow("state 22") << 0;
        QTest::newRow("refused start") << 1;
        QTest::newRow("no progress for 2 minutes") << 2;
        QTest::newRow("installer never there") << 3;
    }

    void failuresEndWithTheUpdateErrorForm()
    {
        QFETCH(int, kind);
        WithApp([kind](WindowsHarness& h, CVELMOGUIApp& app) {
            ScriptedLauncher launcher;
            // Matters for kind 3 alone, where the download finishes but each launch answers NotYet
            // until the dialog gives up.
            launcher.outcome = InstallerLauncher::Outcome::NotYet;
            CUpdatesDialog progress(app, launcher, u"2.1.3");
            int errors = 0;
            progress.showUpdateError = [&errors] { ++errors; };
            // Kind 0 reports state 22 and kind 3 state 18. The others stay at state 17 with 10 of
            // 1000 bytes, and since that count never moves, kind 2 runs into the stall limit.
            h.service->progressList = Progress(kind == 0 ? 22 : kind == 3 ? 18 : 17, 10, 1000);
            progress.Start(kind == 1);
            // Each poll is armed once the last one's answer is in.
            const int64_t total = kind >= 2 ? CUpdatesDialog::kStallMs + 60000 : 0;
            int64_t elapsed = 0;
            // Kinds 0 and 1 take a single step. Kinds 2 and 3 may take up to 180,000 ms, 720 steps
            // of 250 ms, and stop as soon as an end code is there. The refused start has already
            // ended before this step, which shows that a later timer step does not report the
            // error again.
            do {
                h.Advance(CUpdatesDialog::kPollMs);
                elapsed += CUpdatesDialog::kPollMs;
            } while (elapsed < total && progress.EndCode() == 0);
            QCOMPARE(errors, 1);
            QCOMPARE(progress.EndCode(), kIdCancel);
            QCOMPARE(app.m_bUpdateLaunched, 1);
        });
    }

    void cancelHideAndTheTray()
    {
        WithApp([](WindowsHarness& h, CVELMOGUIApp& app) {
            ScriptedLauncher launcher;
            CUpdatesDialog progress(app, launcher, u"2.1.3");
            // Shown first, so that the hidden state checked below comes from OnHide and not from a
            // dialog that was never opened.
            progress.show();
            h.service->progressList = Progress(17, 10, 1000);
            progress.Start(false);
            progress.OnHide();
            QVERIFY(progress.isHidden());
            QVERIFY(h.tray.shown);
            progress.OnTrayClick();
            QVERIFY(!progress.isHidden());
            // The tray icon works as a toggle: one click brings the dialog back, the next hides it
            // again.
            progress.OnTrayClick();
            QVERIFY(progress.isHidden());
            progress.OnCancel();
            QCOMPARE(h.service->CallCount("StopDownloadUpdate"), 1);
            QVERIFY(!progress.CancelButton().isEnabled());
            QCOMPARE(progress.EndCode(), 0); // open until the service reports the stop
            // The dialog is hidden at this point, so this also shows that polling goes on in the
            // tray and can end the dialog from there.
            h.service->progressList = Progress(28, 10, 1000);
            h.Advance(CUpdatesDialog::kPollMs);
            QCOMPARE(progress.EndCode(), kIdCancel);
        });
    }

    void theLauncherOnlyHandsOverTheServicesOwnFile()
    {
        QTemporaryDir folder;
        const QString dir = folder.path() + "/VelmoUpdate";
        QVERIFY(QDir().mkpath(dir));
        const auto make = [](const QString& path, mode_t mode) {
            // The umask takes bits away from the mode given to open, so 0666 could lose its write
            // bits for others. The chmod that follows sets the exact mode.
            const int fd = ::open(path.toUtf8().constData(), O_CREAT | O_WRONLY, 0600);
            ::close(fd);
            ::chmod(path.toUtf8().constData(), mode);
        };
        make(dir + "/velmo-setup", 0640);
        make(dir + "/open-to-all", 0666);
        make(folder.path() + "/outside", 0640);
        QVERIFY(::symlink((folder.path() + "/outside").toUtf8().constData(),
                          (dir + "/link").toUtf8().constData()) == 0);
        FakeUrlOpener urls;
        // The expected owner is passed in, so the test can use its own user and needs no root
        // rights.
        UpdateFolderLauncher launcher(dir.toStdString(), urls, ::getuid());
        using O = InstallerLauncher::Outcome;
        QCOMPARE(launcher.Launch((dir + "/velmo-setup").toStdU16String()), O::Opened);
        QCOMPARE(QString::fromStdU16String(urls.opened.back()), "file://" + dir + "/velmo-setup");
        QCOMPARE(launcher.Launch((dir + "/open-to-all").toStdU16String()), O::Refused);
        QCOMPARE(launcher.Launch((folder.path() + "/outside").toStdU16String()), O::Refused);
        // The link lies in the update folder but its target does not, so the name's place alone
        // must not be enough.
        QCOMPARE(launcher.Launch((dir + "/link").toStdU16String()), O::Refused);
        // This path begins with the update folder's own text yet leads to the outside file.
        // Comparing the start of the string would let it through.
        QCOMPARE(launcher.Launch((dir + "/../VelmoUpdate/../outside").toStdU16String()),
                 O::Refused);
        // A missing file is NotYet and not Refused: the progress dialog tries again on the first.
        QCOMPARE(launcher.Launch((dir + "/not-yet").toStdU16String()), O::NotYet);
        QCOMPARE(launcher.Launch(u""), O::NotYet);
        // The same file that was opened above is refused once another owner is expected.
        UpdateFolderLauncher otherOwner(dir.toStdString(), urls, ::getuid() + 1);
        QCOMPARE(otherOwner.Launch((dir + "/velmo-setup").toStdU16String()), O::Refused);
        // Only the first launch reached the opener; neither a refusal nor a NotYet may open
        // anything.
        QCOMPARE(urls.opened.size(), size_t(1));
    }
};

QTEST_MAIN(UpdateDialogsTest)
#include "update_dialogs_test.moc"
