// The folder chooser's check rules and the records it hands to the backup-set page.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include "desktop/pages/folder_check_tree.h"

using namespace velmo::desktop;
using State = FolderCheckTree::State;

namespace
{

// /a/{x/{y,z},b/{c}}, /h
std::vector<std::u16string> FakeFolders(const std::u16string& path)
{
    // The order of the names becomes the order of the nodes and so of the records. A path without
    // an entry gives an empty list, just like a folder without subfolders.
    static const std::map<std::u16string, std::vector<std::u16string>> tree{
        {u"/", {u"a", u"h"}}, {u"/a", {u"x", u"b"}}, {u"/a/x", {u"y", u"z"}}, {u"/a/b", {u"c"}},
        {u"/a/x/y", {}},      {u"/a/x/z", {}},       {u"/a/b/c", {}},         {u"/h", {}},
    };
    const auto found = tree.find(path);
    return found == tree.end() ? std::vector<std::u16string>{} : found->second;
}

// InitRootItems without records gives the computer item its first state, Unchecked. Without that
// call the nodes would stay None and Click would do nothing.
struct Tree {
    FolderCheckTree tree{FakeFolders};
    Tree() { tree.InitRootItems({}); }
    // Find expands the folders on the way, so even looking up a state can read folders that a
    // click left unread. They then show the inherited state.
    FolderCheckTree::Node& At(const std::u16string& path)
    {
        FolderCheckTree::Node* node = tree.Find(path);
        if (node == nullptr)
            qFatal("no such folder");
        return *node;
    }
    State StateOf(const std::u16string& path) { return At(path).state; }
    void Click(const std::u16string& path) { tree.Click(At(path)); }
};

CBackupFolderInfo Folder(const std::u16string& path, std::map<std::u16string, uint32_t> excluded)
{
    CBackupFolderInfo folder;
    folder.m_strFolderPath = path;
    // For "/a/x" rfind gives 2, so the name is "x", the same text the tree puts in a record's
    // name.
    folder.m_strName = path.substr(path.rfind(u'/') + 1);
    folder.m_subfolders = std::move(excluded);
    return folder;
}

} // namespace

// Exercises the tree with clicks and records over a fake folder list, the merge with records built
// by hand, and the listing on a real temporary folder.
class FolderCheckTreeTest : public QObject
{
    Q_OBJECT

  private slots:
    // States are compared only for the paths a row names, while the record list must match in full
    // and in order. C, U and P stand for Checked, Unchecked and Partial.
    void clicksAndTheirRecords_data()
    {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<QStringList>("states");  // "path=state" after the clicks
        QTest::addColumn<QStringList>("records"); // "path:excluded,excluded"
        // The unchecked "/a/x" disagrees with "/a/b", but the upward pass stops at "/a" because
        // that is Checked.
        QTest::newRow("an unchecked subfolder is excluded")
            << QStringList{"/a", "/a/x"} << QStringList{"/a=C", "/a/x=U", "/=P"}
            << QStringList{"/a:/a/x"};
        // The click reaches up two levels: "/a/b" disagrees with "/a/x", so "/a" turns Partial and
        // "/" after it.
        QTest::newRow("a subfolder of an unchecked drive")
            << QStringList{"/a/x"} << QStringList{"/=P", "/a=P", "/a/b=U"} << QStringList{"/a/x:"};
        // The second click finds "/a/x" already Partial and leaves it so, which gives two records
        // instead of one for "/a/x".
        QTest::newRow("all children of an unchecked folder")
            << QStringList{"/a/x/y", "/a/x/z"} << QStringList{"/a/x=P", "/a=P"}
            << QStringList{"/a/x/y:", "/a/x/z:"};
        // The second click finds "/a" Partial and unchecks it with its loaded descendants. As "/h"
        // is Unchecked too, "/" falls back from Partial to Unchecked.
        QTest::newRow("a click on a partly checked folder unchecks all below")
            << QStringList{"/a/x/y", "/a"} << QStringList{"/a=U", "/a/x=U", "/a/x/y=U", "/=U"}
            << QStringList{};
        // Inside a checked folder: a partly checked subfolder is excluded, and the checked
        // folder inside it is a record of its own.
        QTest::newRow("a checked folder below an unchecked subfolder of a checked one")
            << QStringList{"/a", "/a/x", "/a/x/y"}
            << QStringList{"/a=C", "/a/x=P", "/a/x/y=C", "/a/x/z=U"}
            << QStringList{"/a:/a/x", "/a/x/y:"};
        // Every unchecked folder at any depth below a checked one is excluded from it.
        QTest::newRow("a deep unchecked folder")
            << QStringList{"/a", "/a/b/c"} << QStringList{"/a=C", "/a/b=C", "/a/b/c=U"}
            << QStringList{"/a:/a/b/c"};
        // At the click no subfolder has been read yet. "/a/x/y" becomes Checked only when the
        // state lookup expands each level and the children inherit.
        QTest::newRow("the whole computer")
            << QStringList{"/"} << QStringList{"/a/x/y=C"} << QStringList{"/:"};
    }

    void clicksAndTheirRecords()
    {
        QFETCH(QStringList, clicks);
        QFETCH(QStringList, states);
        QFETCH(QStringList, records);
        Tree t;
        for (const QString& path : clicks)
            t.Click(path.toStdU16String());
        const QMap<QChar, State> codes{
            {'C', State::Checked}, {'U', State::Unchecked}, {'P', State::Partial}};
        for (const QString& expected : states) {
            const QStringList parts = expected.split('=');
            QCOMPARE(int(t.StateOf(parts[0].toStdU16String())), int(codes[parts[1][0]]));
        }
        QStringList got;
        for (const CBackupFolderInfo& record : t.tree.GetSelectedFolders()) {
            QStringList excluded;
            // The excluded paths come from a sorted map, so a row must name them in path order,
            // not in click order.
            for (const auto& [path, flag] : record.m_subfolders) {
                QCOMPARE(flag, 0u);
                excluded << QString::fromStdU16String(path);
            }
            got << QString::fromStdU16String(record.m_strFolderPath) + ":" + excluded.join(',');
        }
        QCOMPARE(got, records);
    }

    void recordsComeBackAsTheyWereChosen()
    {
        // This is the order in which the tree gives records back: "/a", then the record inside its
        // excluded "/a/x", then "/h".
        const std::vector<CBackupFolderInfo> chosen{Folder(u"/a", {{u"/a/x", 0}, {u"/a/b/c", 0}}),
                                                    Folder(u"/a/x/y", {}), Folder(u"/h", {})};
        Tree t;
        // The inner record first: the outer one must not undo it.
        t.tree.InitRootItems({chosen[1], chosen[2], chosen[0]});
        // The outer record unchecks "/a/x", then the inner one checks "/a/x/y". As "/a/x/z" stays
        // Unchecked, "/a/x" ends Partial.
        QCOMPARE(int(t.StateOf(u"/a/x")), int(State::Partial));
        QCOMPARE(int(t.StateOf(u"/a/x/z")), int(State::Unchecked));
        QCOMPARE(int(t.StateOf(u"/a/b")), int(State::Checked));
        // "/a" and "/h" are both checked by now, yet "/" stays Partial, because checked children
        // do not turn their parent Checked.
        QCOMPARE(int(t.StateOf(u"/")), int(State::Partial));
        std::vector<CBackupFolderInfo> again = t.tree.GetSelectedFolders();
        QCOMPARE(again.size(), size_t(3));
        QVERIFY(again[0] == chosen[0]);
        QVERIFY(again[1] == chosen[1]);
        QVERIFY(again[2] == chosen[2]);
    }

    void theMergeKeepsWhatThePageKnew()
    {
        // The exclusion "/old" is there to be lost: the merge must take the chooser's exclusions,
        // not these.
        CBackupFolderInfo kept = Folder(u"/a", {{u"/old", 0}});
        kept.m_strGUID = u"{KEPT}";
        kept.m_dwCheckFlag = 1;
        kept.m_dwFileCount = 7;
        kept.m_ullFileSize = 15000;
        kept.m_dwAutoMonitorFlag = 1;
        kept.m_strFilterRule = u"*.*";
        kept.InsertUnCheckFile(u"/a/one.txt");
        // This record is on the page but not among the chosen ones, so the merge has to drop it.
        CBackupFolderInfo gone = Folder(u"/gone", {});
        std::vector<CBackupFolderInfo> page{gone, kept};

        std::vector<CBackupFolderInfo> chosen{Folder(u"/home/ann/Music", {}),
                                              Folder(u"/a", {{u"/a/x", 0}})};
        // The list is passed as a copy, so it can be merged a second time below.
        MergeFolderSelection(chosen, page, {{u"/home/ann/Music", u"My Music"}});
        QCOMPARE(page.size(), size_t(2));
        QCOMPARE(page[0].m_strName, std::u16string(u"My Music"));
        QCOMPARE(page[0].m_dwCheckFlag, 2u);
        // The page had no record for this path, so the generated GUID stays.
        QCOMPARE(page[0].m_strGUID.size(), size_t(38));
        QCOMPARE(page[1].m_strGUID, std::u16string(u"{KEPT}"));
        QCOMPARE(page[1].m_dwCheckFlag, 1u);
        QCOMPARE(page[1].m_dwFileCount, 7u);
        QCOMPARE(page[1].m_ullFileSize, uint64_t(15000));
        QCOMPARE(page[1].m_dwAutoMonitorFlag, 1u);
        QVERIFY(page[1].m_unCheckFiles.contains(u"/a/one.txt"));
        // Exclusions always come from the tree.
        QCOMPARE(page[1].m_subfolders, (std::map<std::u16string, uint32_t>{{u"/a/x", 0}}));

        std::vector<CBackupFolderInfo> empty;
        // With no page records to match, both chosen records pass through with new GUIDs.
        MergeFolderSelection(chosen, empty, {});
        QCOMPARE(empty.size(), size_t(2));
    }

    void realFoldersLeaveOutLinksHiddenFoldersAndFiles()
    {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir(d).mkpath("Zeta"));
        QVERIFY(QDir(d).mkpath("alpha"));
        QVERIFY(QDir(d).mkpath("été"));
        QVERIFY(QDir(d).mkpath(".hidden"));
        // The link points back to its own folder, so a walk that followed links would not end.
        QVERIFY(QFile::link(d, d + "/loop"));
        QFile file(d + "/file");
        QVERIFY(file.open(QIODevice::WriteOnly));
        const auto names = ListLocalFolders(d.toStdU16String());
        // Zeta, alpha and été remain; the hidden folder, the link and the plain file do not.
        QCOMPARE(names.size(), size_t(3));
        QVERIFY(std::ranges::find(names, u"loop") == names.end());
        QVERIFY(std::ranges::find(names, u"été") != names.end());

        // The kernel folders are filtered only for the path "/", so this part has to read the
        // machine's real root.
        const auto root = ListLocalFolders(u"/");
        QVERIFY(std::ranges::find(root, u"proc") == root.end());
        QVERIFY(std::ranges::find(root, u"run") == root.end());
    }
};

QTEST_GUILESS_MAIN(FolderCheckTreeTest)
#include "folder_check_tree_test.moc"
