// The folder chooser as a user works it: boxes clicked in the tree, OK, and the page's records.
#include <QtCore/QDir>
#include <QtTest/QtTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include "desktop/pages/choose_folder_dlg.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

// Stands in for the disk. A path without an entry, such as /srv, has no subfolders, so the tests
// do not depend on the machine's real folders.
std::vector<std::u16string> Folders(const std::u16string& path)
{
    static const std::map<std::u16string, std::vector<std::u16string>> tree{
        {u"/", {u"home", u"srv"}},
        {u"/home", {u"ann"}},
        {u"/home/ann", {u"Documents", u"Music", u"Pictures", u"Videos", u"tmp"}},
        {u"/home/ann/Documents", {u"old", u"work"}},
    };
    const auto found = tree.find(path);
    return found == tree.end() ? std::vector<std::u16string>{} : found->second;
}

// Setting the state emits itemChanged, so the dialog handles it as it would a click. A partly
// checked box is set to checked.
void ToggleBox(QTreeWidgetItem* item)
{
    item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

} // namespace

class ChooseFolderDlgTest : public QObject
{
    Q_OBJECT

  private slots:
    void aSelectionReachesThePageAsShown()
    {
        CBackupFolderInfo docs;
        docs.m_strFolderPath = u"/home/ann/Documents";
        docs.m_strName = u"My Documents";
        docs.m_strGUID = u"{DOCS}";
        docs.m_dwCheckFlag = 1;
        docs.InsertUnCheckFile(u"/home/ann/Documents/a.txt");
        // The 0 makes this subfolder show unchecked below, although its parent is checked.
        docs.InsertSubfolder(u"/home/ann/Documents/old", 0);
        std::vector<CBackupFolderInfo> page{docs};

        CChooseFolderDlg dialog(page, Folders);
        dialog.show();
        QCOMPARE(dialog.ItemOf(u"/home/ann/Documents")->checkState(0), Qt::Checked);
        QCOMPARE(dialog.ItemOf(u"/home/ann/Documents/old")->checkState(0), Qt::Unchecked);
        // Only Documents among the five folders in ann is chosen, so ann shows partial.
        QCOMPARE(dialog.ItemOf(u"/home/ann")->checkState(0), Qt::PartiallyChecked);

        ToggleBox(dialog.ItemOf(u"/home/ann/Music"));
        ToggleBox(dialog.ItemOf(u"/home/ann/Documents/work"));
        // Documents stays checked even with both its subfolders off, since it is still a chosen
        // folder itself; the exceptions end up in its record's subfolder map.
        QCOMPARE(dialog.ItemOf(u"/home/ann/Documents")->checkState(0), Qt::Checked);
        dialog.ItemOf(u"/home/ann")->setExpanded(true);
        dialog.ItemOf(u"/home/ann/Documents")->setExpanded(true);
        // QPixmap::save does not create directories, so the folder has to exist first.
        QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
        QVERIFY(dialog.grab().save(VELMO_PAGES_BINARY_DIR "/screenshots/choose_folder.png"));

        QTest::mouseClick(&dialog.OkButton(), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The chooser knows only folders; the name for the newly chosen Music comes from this map.
        dialog.MergeFolderSelection(page, {{u"/home/ann/Music", u"My Music"}});
        QCOMPARE(page.size(), size_t(2));
        // A record already on the page keeps its GUID, its flag and its unchecked files through
        // the merge, and only gains the newly unticked work folder.
        QCOMPARE(page[0].m_strGUID, std::u16string(u"{DOCS}"));
        QCOMPARE(page[0].m_dwCheckFlag, 1u);
        QCOMPARE(page[0].m_unCheckFiles, docs.m_unCheckFiles);
        QCOMPARE(page[0].m_subfolders,
                 (std::map<std::u16string, uint32_t>{{u"/home/ann/Documents/old", 0},
                                                     {u"/home/ann/Documents/work", 0}}));
        QCOMPARE(page[1].m_strName, std::u16string(u"My Music"));
        // The added record carries flag 2, while the existing one kept its 1.
        QCOMPARE(page[1].m_dwCheckFlag, 2u);
    }

    // Space ticks the folder under the cursor; Enter in the tree and Escape close nothing.
    void keysInTheTree()
    {
        KeyFilter::Program(); // the program's filter, as the main window installs it
        CChooseFolderDlg dialog({}, Folders);
        dialog.show();
        QTreeWidgetItem* music = dialog.ItemOf(u"/home/ann/Music");
        for (QTreeWidgetItem* up = music->parent(); up != nullptr; up = up->parent())
            up->setExpanded(true);
        dialog.Tree().setCurrentItem(music);
        QCOMPARE(music->checkState(0), Qt::Unchecked);
        PressAsDisplay(&dialog.Tree(), Qt::Key_Space);
        QCOMPARE(music->checkState(0), Qt::Checked);
        // Both keys go to the tree before the check, so either one closing the dialog would fail
        // it.
        PressAsDisplay(&dialog.Tree(), Qt::Key_Return);
        PressAsDisplay(&dialog.Tree(), Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        // Enter on the Save button still saves.
        PressAsDisplay(&dialog.OkButton(), Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Music, ticked with Space, is the one folder chosen, so the ignored keys changed no
        // selection.
        QCOMPARE(dialog.Selection().size(), size_t(1));
    }

    void itsTitleAndSaveButtonComeFromTheLanguageFile()
    {
        CChooseFolderDlg dialog({}, Folders);
        // Both expected strings repeat the built-in texts in choose_folder_dlg.cpp, so a change
        // there has to be made here too.
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Backup folders"));
        QCOMPARE(dialog.OkButton().text(), QStringLiteral("Save"));
    }

    void cancelLeavesThePageAlone()
    {
        CChooseFolderDlg dialog({}, Folders);
        ToggleBox(dialog.ItemOf(u"/srv"));
        // The tree holds a ticked /srv at this point, but the selection is filled only when the
        // buttons are accepted, so it stays empty.
        dialog.reject();
        QVERIFY(dialog.Selection().empty());
    }
};

// Creates the QApplication that widgets need, then runs the private slots. The .moc include after
// it is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(ChooseFolderDlgTest)
#include "choose_folder_dlg_test.moc"
