// The first-run folders and the saver that sends the backup-set page's records.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include "catalogue/key_lists.h"
#include "desktop/pages/backup_set_saver.h"
#include "desktop/pages/default_folders.h"
#include "desktop/shell/fake_service.h"

using namespace velmo::desktop;

namespace
{

// Two records that differ where the tests look: the first has check flag 1, a subfolder entry and
// a non-ASCII file name, the second keeps its default flag. A count of selected folders over them
// gives 1.
std::vector<CBackupFolderInfo> SomeFolders()
{
    CBackupFolderInfo docs;
    docs.m_strName = u"My Documents";
    docs.m_strGUID = u"{11111111-2222-3333-4444-555555555555}";
    docs.m_strFolderPath = u"/home/ann/Documents";
    docs.m_dwCheckFlag = 1;
    docs.m_dwFileCount = 3;
    docs.m_ullFileSize = 15000;
    docs.InsertSubfolder(u"/home/ann/Documents/tmp", 0);
    docs.InsertUnCheckFile(u"/home/ann/Documents/été.txt");
    CBackupFolderInfo off;
    off.m_strName = u"Off";
    off.m_strGUID = u"{G}";
    off.m_strFolderPath = u"/srv/off";
    return {docs, off};
}

struct SaveFixture {
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::vector<std::pair<int, int>> outcomes;
    int lossReports = 0;
    // Declared last so that it is destroyed first. Its destructor joins the worker thread, which
    // uses service and lossReports through these lambdas, so both must still exist then.
    BackupSetSaver saver{[this] { return service; },
                         [this](const ServiceResult& r) { lossReports += r.Lost() ? 1 : 0; }};

    SaveFixture()
    {
        // Without a context object the slot runs directly in the emitting thread. The saver emits
        // from a call queued to its own thread, so outcomes is touched only by the test thread,
        // and only while the event loop runs.
        QObject::connect(&saver, &BackupSetSaver::saved, [this](int outcome, int selected) {
            outcomes.emplace_back(outcome, selected);
        });
    }
};

} // namespace

class BackupSetSaveTest : public QObject
{
    Q_OBJECT

  private slots:
    void defaultFoldersFollowTheDesktopsUserFolders()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString h = home.path();
        QVERIFY(QDir(h).mkpath("config"));
        QVERIFY(QDir(h).mkpath("Docs"));
        QVERIFY(QDir(h).mkpath("Pics"));
        QFile dirs(h + "/config/user-dirs.dirs");
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        // Music shares Documents' folder; Videos is missing; the desktop folder is off.
        dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                   "XDG_MUSIC_DIR=\"$HOME/Docs\"\n"
                   "XDG_PICTURES_DIR=\"$HOME/Pics\"\n"
                   "XDG_VIDEOS_DIR=\"$HOME/Missing\"\n"
                   "XDG_DESKTOP_DIR=\"$HOME/\"\n");
        // Closing flushes the text to disk before GetDefaultFolders looks for it.
        dirs.close();
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", h.toUtf8());
        qputenv("XDG_CONFIG_HOME", (h + "/config").toUtf8());

        const std::vector<CBackupFolderInfo> folders = GetDefaultFolders();
        const auto names = BuildKnownFolderNames();

        // Both variables are set back before the first check, because a failing QCOMPARE leaves
        // the function at once and later tests would then run with the temporary home.
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
        // Five entries leave two folders: Docs is taken once, under its Documents name, and Pics
        // follows.
        QCOMPARE(folders.size(), size_t(2));
        QCOMPARE(QString::fromStdU16String(folders[0].m_strFolderPath), h + "/Docs");
        QCOMPARE(folders[0].m_strName, std::u16string(u"My Documents"));
        QCOMPARE(QString::fromStdU16String(folders[1].m_strFolderPath), h + "/Pics");
        QCOMPARE(folders[1].m_strName, std::u16string(u"My Pictures"));
        const QRegularExpression guid(
            "^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");
        for (const CBackupFolderInfo& folder : folders) {
            // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
            QCOMPARE(folder.m_strGUID.size(), size_t(38));
            QVERIFY(guid.match(QString::fromStdU16String(folder.m_strGUID)).hasMatch());
            QCOMPARE(folder.m_dwCheckFlag, 2u);
        }
        QVERIFY(folders[0].m_strGUID != folders[1].m_strGUID);
        QCOMPARE(names.size(), size_t(2));
        QCOMPARE(names.at((h + "/Pics").toStdU16String()), std::u16string(u"My Pictures"));
    }

    void theServiceReceivesThePagesRecords()
    {
        SaveFixture f;
        f.saver.Save(SomeFolders());
        QTRY_COMPARE_WITH_TIMEOUT(f.outcomes.size(), size_t(1), 10000);
        // The worker marks itself idle before it queues the signal, so with a single save the
        // saver is already idle when the outcome arrives.
        QVERIFY(f.saver.IsIdle());
        QCOMPARE(f.outcomes[0], std::make_pair(int(SaveOutcome::Saved), 1));
        QCOMPARE(f.service->Calls().back(),
                 "AddNewFolder(1, " + std::to_string(f.service->folderList.size()) + " bytes)");
        // Parsing the received bytes back and comparing whole records shows that the subfolder and
        // the accented file name survive the round trip.
        CPropertyBag list;
        QVERIFY(list.ParseBuffer(f.service->folderList.data(), f.service->folderList.size()));
        std::vector<CBackupFolderInfo> received;
        Util_ParseFolderList(received, list);
        QVERIFY(received == SomeFolders());
    }

    void aRefusedOrLostSaveIsReported()
    {
        SaveFixture f;
        // kS_FALSE is an answer, so the save counts as refused and not as lost, and lossReports
        // stays 0.
        f.service->ScriptHr("AddNewFolder", {kS_FALSE});
        f.saver.Save(SomeFolders());
        QTRY_COMPARE_WITH_TIMEOUT(f.outcomes.size(), size_t(1), 10000);
        QCOMPARE(f.outcomes[0].first, int(SaveOutcome::Refused));
        QVERIFY(f.service->folderList.empty());

        f.service->LoseService();
        f.saver.Save(SomeFolders());
        QTRY_COMPARE_WITH_TIMEOUT(f.outcomes.size(), size_t(2), 10000);
        QCOMPARE(f.outcomes[1].first, int(SaveOutcome::Lost));
        // Exactly one report: the refused save added none. The worker counts it before queuing the
        // signal, so the value is settled once the second outcome is there.
        QCOMPARE(f.lossReports, 1);
        // Released from saving all the same, so the page comes back.
        QVERIFY(f.saver.WaitIdle(10000));
    }

    void anExitWaitsForARunningSave()
    {
        SaveFixture f;
        for (int i = 0; i < 20; ++i)
            f.saver.Save(SomeFolders());
        QVERIFY(f.saver.WaitIdle(10000));
        // The saver has a single pending slot, so some of the 20 quick saves may be replaced
        // before they are sent. At least one call is certain, 20 are not.
        QVERIFY(f.service->CallCount("AddNewFolder") >= 1);
        QVERIFY(!f.service->folderList.empty());
    }
};

QTEST_GUILESS_MAIN(BackupSetSaveTest)
#include "backup_set_save_test.moc"
