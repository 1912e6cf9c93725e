// The checks before a restore, the destination's volume and space, and the restore thread's
// hand-over to the service.
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include "desktop/pages/restore_files_fake.h"
#include "desktop/pages/restore_prepare.h"
#include "desktop/pages/restore_request_thread.h"
#include "desktop/pages/restore_texts.h"
#include "desktop/pages/restore_volumes.h"
#include "desktop/shell/fake_seams.h"
#include "platform/ini_file.h"

using namespace velmo::desktop;

namespace
{

// Fills in only the path and the size. Everything else keeps the value the default constructor
// gives it, so a test that cares about the package size sets m_ullAssetSize on the returned item
// itself.
CRestoreBackupFileItem File(const std::u16string& path, uint64_t size)
{
    CRestoreBackupFileItem file;
    file.m_strFullPath = path;
    file.m_ullFileSize = size;
    return file;
}

// Stands in for the dialog, the folder picker, the free-space query and the media check that
// PrepareRestore reaches through its seams. The lambdas capture this and read the fields when they
// are called, so a test may change an answer after building the fixture, or between two calls. For
// the same reason a fixture must stay where it was built: in a copy, the lambdas would still read
// the old object.
struct PrepareFixture {
    FakePrompter prompter;
    std::vector<RestoreSelectInfo> dialogs;
    // An empty value stands for a dialog that was left without a choice.
    std::optional<int> dialogAnswer = kRestoreIntoFolder;
    std::u16string folder = u"/restore";
    // An empty value stands for free space that could not be found out, which is different from 0
    // bytes free.
    std::optional<uint64_t> free = 1000;
    std::vector<std::u16string> missing;
    // Members are initialised in the order they are declared, so prompter has to stay above seams,
    // which binds to it here.
    RestorePrepareSeams seams{prompter,
                              [this](const RestoreSelectInfo& info) {
                                  dialogs.push_back(info);
                                  return dialogAnswer;
                              },
                              [this] { return folder; },
                              [this](const std::u16string&) { return free; },
                              [this](const std::vector<std::u16string>&) { return missing; }};

    // Gives an empty string when nothing was shown, so a test row can expect silence by naming ""
    // as its message.
    std::u16string LastMessage() const
    {
        const auto messages = prompter.Messages();
        return messages.empty() ? std::u16string() : messages.back().text;
    }
};

} // namespace

class RestoreRequestTest : public QObject
{
    Q_OBJECT

  private slots:
    // A state of -1 stands for no job under way, and the first two rows show which message each
    // running job gives. The two files weigh 100 and 200 bytes, so 300 is the total that the free
    // column is measured against.
    void checksBeforeARestore_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("rows");
        QTest::addColumn<int>("checked");
        QTest::addColumn<qulonglong>("free");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<QString>("message");
        QTest::newRow("a backup runs")
            << 0 << true << 2 << 1000ull << "/r" << false << "Backup already in progress.";
        QTest::newRow("a paused restore")
            << 3 << true << 2 << 1000ull << "/r" << false << "Restore already in progress.";
        QTest::newRow("no rows") << -1 << false << 0 << 1000ull << "/r" << false
                                 << "Specify at least one file to restore.";
        QTest::newRow("rows but none checked") << -1 << true << 0 << 1000ull << "/r" << false
                                               << "Specify at least one file to restore.";
        // The limit itself is allowed: 300 bytes needed and 300 free gives a request, while the
        // next row with 299 free is refused.
        QTest::newRow("free space equal to the total passes")
            << -1 << true << 2 << 300ull << "/r" << true << "";
        QTest::newRow("one byte short")
            << -1 << true << 2 << 299ull << "/r" << false << "Not enough space available.";
        // An empty folder means the picker was cancelled. The user already knows, so neither a
        // request nor a message is expected.
        QTest::newRow("no folder chosen") << -1 << true << 2 << 1000ull << "" << false << "";
    }

    void checksBeforeARestore()
    {
        QFETCH(int, state);
        QFETCH(bool, rows);
        QFETCH(int, checked);
        QFETCH(qulonglong, free);
        QFETCH(QString, folder);
        QFETCH(bool, requested);
        QFETCH(QString, message);
        PrepareFixture f;
        f.free = free;
        f.folder = folder.toStdU16String();
        std::vector<CRestoreBackupFileItem> files{File(u"/a", 100), File(u"/b", 200)};
        // Cuts the list to the number of checked rows: 0 leaves it empty, 2 keeps both files. The
        // rows flag is passed separately, which lets a row have a filled list on screen and still
        // nothing checked.
        files.resize(checked);
        const auto request = PrepareRestore(state, rows, files, true, f.seams);
        QCOMPARE(request.has_value(), requested);
        QCOMPARE(QString::fromStdU16String(f.LastMessage()), message);
        // A failed QCOMPARE returns from the test, so request is known to hold a value inside this
        // block.
        if (requested) {
            // Restoring into a folder goes with an overwrite value of 0 and the picked folder as
            // destination; destinations() covers the opposite pair, 1 and an empty destination.
            QCOMPARE(request->m_dwOverwrite, 0u);
            QCOMPARE(request->m_strDestination, f.folder);
            QCOMPARE(request->m_files.size(), size_t(2));
            QCOMPARE(f.dialogs.at(0).fileCount, 2u);
            QCOMPARE(f.dialogs.at(0).totalSize, 300.0);
        }
    }

    void destinations()
    {
        PrepareFixture f;
        f.dialogAnswer = kRestoreToFormerPlaces;
        f.free = 0; // never asked for the former places
        // The file needs 5 bytes and 0 are free, so this would be refused if the space were
        // compared. Getting a request proves that the former places skip that check.
        auto request = PrepareRestore(-1, true, {File(u"/a", 5)}, true, f.seams);
        QVERIFY(request);
        QCOMPARE(request->m_dwOverwrite, 1u);
        QVERIFY(request->m_strDestination.empty());

        // The same fixture is used again with the answer taken away: leaving the dialog without a
        // choice yields no request.
        f.dialogAnswer.reset();
        QVERIFY(!PrepareRestore(-1, true, {File(u"/a", 5)}, true, f.seams));

        // Another computer's files: no destination dialog, always into a folder.
        PrepareFixture other;
        // A missing medium is set on purpose. It matters only to the former places, so it must not
        // stop a restore that goes into a folder.
        other.missing = {u"/mnt/usb"};
        request = PrepareRestore(-1, true, {File(u"C:\\a", 5)}, false, other.seams);
        QVERIFY(request);
        // The fixture's dialog would also have answered with a folder, so the destination alone
        // proves little; the empty list shows that the dialog was not opened at all.
        QVERIFY(other.dialogs.empty());
        QCOMPARE(request->m_strDestination, std::u16string(u"/restore"));

        // Unknown free space lets the request go ahead.
        PrepareFixture unknown;
        unknown.free.reset();
        QVERIFY(PrepareRestore(-1, true, {File(u"/a", 5)}, true, unknown.seams));
    }

    // A file of 4 GiB or more is requested whole: its full size counts against the free space,
    // and its list record carries it.
    void aFileOf4GiBOrMoreIsRequestedWithItsWholeSize()
    {
        PrepareFixture f;
        // Exactly the sum of both files, 6442450944 + 1 = 6442450945 bytes. The request passes
        // only because equal is enough.
        f.free = (6ull << 30) + 1;
        auto request = PrepareRestore(-1, true, {File(u"/a", 1), File(u"/big.iso", 6ull << 30)},
                                      true, f.seams);
        QVERIFY(request);
        // The total is a double, which still holds whole numbers of this size exactly, so
        // comparing for equality is sound.
        QCOMPARE(f.dialogs.at(0).totalSize, double((6ull << 30) + 1));
        QVERIFY(BuildRestoreList(*request).fd.Valid());

        PrepareFixture tight;
        // One byte less than the 6442450945 needed. If sizes were cut to 32 bits, the total would
        // come out as 2147483649 and this request would wrongly go through.
        tight.free = 6ull << 30;
        QVERIFY(!PrepareRestore(-1, true, {File(u"/a", 1), File(u"/big.iso", 6ull << 30)}, true,
                                tight.seams));
        QCOMPARE(tight.LastMessage(), std::u16string(u"Not enough space available."));
    }

    // A package of 4 GiB or more cannot be fetched: nothing is requested, and the file is named.
    void aPackageTooLargeToFetchIsNamedAndNothingRequested()
    {
        PrepareFixture f;
        // 10 GiB is more than the 6 GiB and 1 byte the files need, so a refusal here cannot come
        // from the space check.
        f.free = 10ull << 30;
        CRestoreBackupFileItem big = File(u"/big.iso", 6ull << 30);
        // The package has its own size, apart from the file's. The test above lets a 6 GiB file
        // through with this field untouched, so it is the 5 GiB set here that causes the refusal.
        big.m_ullAssetSize = 5ull << 30;
        QVERIFY(!PrepareRestore(-1, true, {File(u"/a", 1), big}, true, f.seams));
        QCOMPARE(f.LastMessage(), std::u16string(u"Nothing was restored: the backup copy of "
                                                 u"</big.iso> is 4 GB or larger."));
    }

    // A path too long for its list record keeps no other file from coming back.
    void aPathTooLongForTheListIsLeftOutAndTheRestRequested()
    {
        PrepareFixture f;
        // The path comes to 10 + 1066 + 6 = 1082 characters. It sits between two short paths
        // below, so the test also sees that the files on both sides of it survive.
        const std::u16string deep = u"/home/ann/" + std::u16string(1066, u'd') + u"/x.txt";
        auto request = PrepareRestore(-1, true, {File(u"/a", 1), File(deep, 2), File(u"/b", 3)},
                                      true, f.seams);
        QVERIFY(request);
        QCOMPARE(request->m_files.size(), size_t(2));
        QCOMPARE(request->m_files.at(0).m_strFullPath, std::u16string(u"/a"));
        QCOMPARE(request->m_files.at(1).m_strFullPath, std::u16string(u"/b"));
        // Here a message comes together with a request, so a caller has to go by the returned
        // value and not by whether something was shown.
        QCOMPARE(f.LastMessage(), u"The path of <" + deep +
                                      u"> is too long to restore: it is left out, the other files "
                                      u"are restored.");
        // The list is built from the trimmed request; were the long path still in it, this would
        // show whether the remaining files can be sent.
        QVERIFY(BuildRestoreList(*request).fd.Valid());

        // Alone, it is refused by name and nothing is asked of the service.
        PrepareFixture alone;
        // With its only file left out the request would be empty, so the outcome turns into a
        // refusal with a different text from the one above.
        QVERIFY(!PrepareRestore(-1, true, {File(deep, 2)}, true, alone.seams));
        QCOMPARE(alone.LastMessage(),
                 u"Nothing was restored: the path of <" + deep + u"> is too long.");
    }

    // The volume is the folder one level below /media/<user>, /run/media/<user> or /mnt. An empty
    // volume means that the path does not count as lying on a removable medium.
    void formerPlacesOnRemovableMedia_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("volume");
        QTest::newRow("a USB stick") << "/media/ann/STICK/photos/a.jpg"
                                     << "/media/ann/STICK";
        QTest::newRow("udisks") << "/run/media/ann/Disk 2/a"
                                << "/run/media/ann/Disk 2";
        QTest::newRow("/mnt") << "/mnt/backup/x/y"
                              << "/mnt/backup";
        // The user asked for is always ann, so a medium mounted for bob is not recognised.
        QTest::newRow("another user's medium") << "/media/bob/STICK/a"
                                               << "";
        QTest::newRow("the home folder") << "/home/ann/a"
                                         << "";
        // No file name is needed after the medium: its own folder already counts as being on it.
        QTest::newRow("the medium folder itself") << "/media/ann/STICK"
                                                  << "/media/ann/STICK";
        // Taking ".." for a medium's name would give the volume /mnt/.., which is really the root
        // folder, so such a name yields no volume.
        QTest::newRow("a dot dot name") << "/mnt/../etc/passwd"
                                        << "";
    }

    void formerPlacesOnRemovableMedia()
    {
        QFETCH(QString, path);
        QFETCH(QString, volume);
        QCOMPARE(QString::fromStdU16String(VolumeOfPath(path.toStdU16String(), u"ann")), volume);
    }

    void missingMediaAreListedOnceInOrder()
    {
        // Medium B occurs twice and comes before A, which tells first-seen order from sorted
        // order. The path under /home has no volume, and /mnt/here is reported as mounted, so both
        // drop out.
        const std::vector<std::u16string> paths{u"/media/ann/B/1", u"/home/ann/x",
                                                u"/media/ann/A/1", u"/media/ann/B/2",
                                                u"/mnt/here/3"};
        const auto missing = MissingVolumes(
            paths, u"ann", [](const std::u16string& volume) { return volume == u"/mnt/here"; });
        QCOMPARE(missing, (std::vector<std::u16string>{u"/media/ann/B", u"/media/ann/A"}));
        QCOMPARE(InsertAfterAngle(u"Volume: <> does not exist.", missing[0]),
                 std::u16string(u"Volume: </media/ann/B> does not exist."));

        // The root is a mount point on every system, whereas a fresh temporary folder lies inside
        // its parent's file system. A path that does not exist has to answer no as well.
        QVERIFY(IsMountPoint(u"/"));
        QTemporaryDir dir;
        QVERIFY(!IsMountPoint(dir.path().toStdU16String()));
        QVERIFY(!IsMountPoint(dir.path().toStdU16String() + u"/absent"));
        // How much is free depends on the machine, so only the presence of a figure is checked.
        QVERIFY(FreeBytesAt(dir.path().toStdU16String()).has_value());
    }

    // The columns hr and refused are the service's two answers: the status of the call and its
    // out-value. Together they decide the outcome, and the outcome decides the message.
    void theServiceDecidesWhetherTheRestoreStarted_data()
    {
        QTest::addColumn<int>("hr");
        QTest::addColumn<int>("refused");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("message");
        QTest::newRow("accepted") << kS_OK << 0 << int(RestoreStartOutcome::Started) << "";
        QTest::newRow("a backup runs") << kS_FALSE << 0 << int(RestoreStartOutcome::BackupRunning)
                                       << "Backup already in progress.";
        // The call itself succeeds here; only the out-value of 1 says that the restore was turned
        // down.
        QTest::newRow("a restore runs") << kS_OK << 1 << int(RestoreStartOutcome::RestoreRunning)
                                        << "Restore already in progress.";
        QTest::newRow("a failure") << kE_FAIL << 0 << int(RestoreStartOutcome::Failed)
                                   << "Nothing was restored: the restore could not start.";
    }

    void theServiceDecidesWhetherTheRestoreStarted()
    {
        QFETCH(int, hr);
        QFETCH(int, refused);
        QFETCH(int, outcome);
        QFETCH(QString, message);
        auto service = std::make_shared<RestoreFilesService>();
        service->ScriptHr("StartRestoreJobsForLotOfFiles", {hr});
        service->refuseAnswer = refused;
        // The thread keeps references to the lock and the flag, so both are declared outside the
        // block that holds it and outlive it.
        std::mutex idleLock;
        int idle = 0;
        std::vector<int> outcomes;
        {
            // The inner block ends with the thread's destructor, which joins the worker. What
            // follows can then look at the service without anything still running.
            RestoreRequestThread thread({[service] { return service; }, {}, idleLock, idle});
            // The signal is emitted on the thread that owns the object, here the test's own, so
            // outcomes needs no lock. It arrives only while the event loop runs, which the waiting
            // macro below takes care of.
            connect(&thread, &RestoreRequestThread::requestDone,
                    [&](int o, int, const QString&) { outcomes.push_back(o); });
            CDownLoadData request;
            request.m_dwOverwrite = 1;
            request.m_files = {File(u"/a", 1), File(u"/b", 2)};
            thread.Submit(request, u"{G}", u"Desk");
            QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), size_t(1), 10000);
            std::lock_guard lock(idleLock);
            // The worker sets the flag back to 1 before it posts the outcome, so once the outcome
            // has arrived the flag must already read idle.
            QCOMPARE(idle, 1);
        }
        QCOMPARE(outcomes[0], outcome);
        QCOMPARE(service->Lists().size(), size_t(1));
        // The list for two files is three records long, one more than there are files.
        QCOMPARE(service->Lists()[0].size(), size_t(3 * kRestoreRecordSize));
        QCOMPARE(service->Calls().back(), std::string("StartRestoreJobsForLotOfFiles({G}, Desk)"));
        FakePrompter prompter;
        // The report returns true when there is nothing to tell, which in these rows is the
        // accepted one; the others return false and show their message.
        QCOMPARE(ReportRestoreStart(prompter, outcome, 0, {}), message.isEmpty());
        const auto shown = prompter.Messages();
        QCOMPARE(shown.empty() ? QString() : QString::fromStdU16String(shown[0].text), message);
    }

    // Keeps the built-in texts and the shipped file the same. The fallback "(missing)" matches
    // none of the built-in texts, so a key absent from the file fails the comparison instead of
    // passing through its default. VELMO_PROGRAM_DIR has to name the folder that holds
    // English.ini.
    void everyRestoreTextIsInEnglishIni()
    {
        const std::string path =
            qEnvironmentVariable("VELMO_PROGRAM_DIR").toStdString() + "/English.ini";
        // Read as the program reads it, so blanks at a text's ends must survive the file.
        for (const UiTextEntry& entry : kAllRestoreTexts)
            QCOMPARE(QString::fromStdU16String(
                         Util_GetUIText(entry.section, entry.key, u"(missing)", path)),
                     QString::fromStdU16String(std::u16string(entry.text)));
    }

    void aRefusedListIsNeverSent()
    {
        auto service = std::make_shared<RestoreFilesService>();
        std::mutex idleLock;
        int idle = 0;
        std::vector<int> outcomes;
        QString named;
        // The request goes straight to the thread without PrepareRestore, so this covers the
        // thread's own refusal. The thread is declared after everything its hooks and the slot
        // refer to, and is therefore destroyed first.
        RestoreRequestThread thread({[service] { return service; }, {}, idleLock, idle});
        connect(&thread, &RestoreRequestThread::requestDone, [&](int o, int, const QString& path) {
            outcomes.push_back(o);
            named = path;
        });
        CDownLoadData request;
        // 1 << 32 is 4294967296 bytes, the first size that no longer fits in 32 bits.
        CRestoreBackupFileItem huge = File(u"/huge", 1ull << 32);
        huge.m_ullAssetSize = 1ull << 32; // a package no transfer can fetch
        request.m_files = {huge};
        thread.Submit(request, u"{G}", u"Desk");
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), size_t(1), 10000);
        QCOMPARE(outcomes[0], int(RestoreStartOutcome::ListRefused));
        // The path of the file at fault travels with the signal, so the owner can name it without
        // looking at the list.
        QCOMPARE(named, QString("/huge"));
        QVERIFY(service->Lists().empty());
    }
};

// The queued signals need an application object with an event loop but no windows, so these tests
// run without a display.
QTEST_GUILESS_MAIN(RestoreRequestTest)
#include "restore_request_test.moc"
