#pragma once

#include <map>
#include <string>
#include <vector>

#include <QtWidgets/QDialog>

#include "desktop/pages/folder_check_tree.h"

class QTreeWidget;
class QTreeWidgetItem;
class QPushButton;

namespace velmo::desktop
{

// The folder chooser: the computer's folders with check boxes, read as they are opened,
// starting from the page's records. OK collects the chosen folders.
class CChooseFolderDlg : public QDialog
{
    Q_OBJECT

  public:
    CChooseFolderDlg(const std::vector<CBackupFolderInfo>& records,
                     FolderCheckTree::ListFolders listFolders = ListLocalFolders,
                     QWidget* parent = nullptr);

    // The records chosen when OK was pressed.
    const std::vector<CBackupFolderInfo>& Selection() const { return m_selection; }
    // The page's records become the chooser's result, keeping what the page knew.
    void MergeFolderSelection(std::vector<CBackupFolderInfo>& pageRecords,
                              const std::map<std::u16string, std::u16string>& knownNames) const;

    QTreeWidget& Tree() { return *m_view; }
    QTreeWidgetItem* ItemOf(const std::u16string& path);
    QPushButton& OkButton() { return *m_ok; }

  private:
    void AddChildren(QTreeWidgetItem* item);
    void Sync(QTreeWidgetItem* item);
    void OnItemChanged(QTreeWidgetItem* item);

    FolderCheckTree m_tree;
    QTreeWidget* m_view;
    QPushButton* m_ok;
    std::vector<CBackupFolderInfo> m_selection;
};

} // namespace velmo::desktop
