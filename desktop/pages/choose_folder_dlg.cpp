/*
 * Shows a FolderCheckTree as rows with check boxes. Each row carries a pointer to its node, and
 * the tree, not the row, decides every check state: a click goes to the node, then Sync copies the
 * states back to the rows. Rows are added by AddChildren when a folder is opened or when the tree
 * has already read its children. OK takes the selection from the tree, and the later merge works
 * on that stored copy.
 */
#include "desktop/pages/choose_folder_dlg.h"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include "desktop/shell/dialog_units.h"
#include "desktop/shell/key_filter.h"

namespace velmo::desktop
{

namespace
{

using Node = FolderCheckTree::Node;

constexpr UiTextEntry kChooserTitle{u"ChoosefolderDialog", u"IDC_CHOOSEFOLDER_TITLE",
                                    u"Backup folders"};
constexpr UiTextEntry kChooserSave{u"ChoosefolderDialog", u"IDOK", u"Save"};

// The pointer is borrowed from m_tree. It must be stored as void* under UserRole in column 0
// before this is called; a row without it yields null.
Node* NodeOf(const QTreeWidgetItem* item)
{
    return static_cast<Node*>(item->data(0, Qt::UserRole).value<void*>());
}

QVariant CheckOf(FolderCheckTree::State state)
{
    switch (state) {
    case FolderCheckTree::State::Checked:
        return Qt::Checked;
    case FolderCheckTree::State::Partial:
        return Qt::PartiallyChecked;
    case FolderCheckTree::State::Unchecked:
        return Qt::Unchecked;
    case FolderCheckTree::State::None:
        // An empty QVariant clears the check role, so the row shows no box at all.
        break;
    }
    return {};
}

} // namespace

CChooseFolderDlg::CChooseFolderDlg(const std::vector<CBackupFolderInfo>& records,
                                   FolderCheckTree::ListFolders listFolders, QWidget* parent)
    : QDialog(parent), m_tree(std::move(listFolders)), m_view(new QTreeWidget(this))
{
    setWindowTitle(UiQText(kChooserTitle));
    resize(DialogUnitsRect(0, 0, 260, 280).size());
    m_view->setHeaderHidden(true);
    // Escape does not close the chooser, nor does Enter in the tree; Space ticks a folder.
    KeyFilter::Apply(this, KeyFilter::kNoEscape);
    KeyFilter::Apply(m_view, KeyFilter::kNoEscape | KeyFilter::kNoEnter);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setText(UiQText(kChooserSave));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
    layout->addWidget(buttons);

    // The records enter the tree before any row exists, because Sync below reads its states from
    // there.
    m_tree.InitRootItems(records);
    auto* computer = new QTreeWidgetItem(m_view);
    computer->setText(0, QStringLiteral("/"));
    computer->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    computer->setData(0, Qt::UserRole, QVariant::fromValue<void*>(&m_tree.Computer()));
    computer->setFlags(computer->flags() | Qt::ItemIsUserCheckable);
    // The first level is read by hand: itemExpanded is not connected yet, so the setExpanded call
    // below would load nothing.
    AddChildren(computer);
    Sync(computer);
    computer->setExpanded(true);
    // The chosen folders show when the chooser opens.
    for (const CBackupFolderInfo& record : records)
        if (QTreeWidgetItem* item = ItemOf(record.m_strFolderPath))
            for (QTreeWidgetItem* up = item->parent(); up != nullptr; up = up->parent())
                up->setExpanded(true);

    connect(m_view, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        {
            // Filling a new row would emit itemChanged. OnItemChanged would take that for a click,
            // and at setText the row has no node pointer yet.
            const QSignalBlocker quiet(m_view);
            AddChildren(item);
        }
        Sync(item);
    });
    connect(m_view, &QTreeWidget::itemChanged, this, &CChooseFolderDlg::OnItemChanged);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // Stored before accept(), so the selection is ready for anything that runs when the dialog
        // finishes. Cancel leaves it empty.
        m_selection = m_tree.GetSelectedFolders();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Callers must block the view's signals or run before they are connected, as the constructor does.
void CChooseFolderDlg::AddChildren(QTreeWidgetItem* item)
{
    Node* node = NodeOf(item);
    m_tree.Expand(*node);
    if (item->childCount() == int(node->children.size()))
        return;
    // Row i stands for children[i], so the rows already present are kept and only the missing ones
    // appended: with 2 rows and 5 children, it adds 2 to 4.
    for (size_t i = item->childCount(); i < node->children.size(); ++i) {
        Node* child = node->children[i].get();
        auto* childItem = new QTreeWidgetItem(item);
        childItem->setText(0, QString::fromStdU16String(child->text));
        childItem->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
        childItem->setData(0, Qt::UserRole, QVariant::fromValue<void*>(child));
        childItem->setFlags(childItem->flags() | Qt::ItemIsUserCheckable);
        // Whether a folder has subfolders shows once it is opened.
        childItem->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    item->setChildIndicatorPolicy(node->children.empty() ? QTreeWidgetItem::DontShowIndicator
                                                         : QTreeWidgetItem::ShowIndicator);
}

void CChooseFolderDlg::Sync(QTreeWidgetItem* item)
{
    // Our own changes of the boxes are not clicks.
    const QSignalBlocker quiet(m_view);
    Node* node = NodeOf(item);
    // Folders the check rules read on their own get their rows too.
    if (node->childrenRead && item->childCount() < int(node->children.size()))
        AddChildren(item);
    item->setData(0, Qt::CheckStateRole, CheckOf(node->state));
    // Runs after missing rows were added, so these get their states in the same pass.
    for (int i = 0; i < item->childCount(); ++i)
        Sync(item->child(i));
}

// Qt has already changed the box, but its new value is not read: Click works on the node, and Sync
// overwrites the box with the result. The whole tree is synced from the top because a click can
// alter the folders above as well.
void CChooseFolderDlg::OnItemChanged(QTreeWidgetItem* item)
{
    m_tree.Click(*NodeOf(item));
    Sync(m_view->topLevelItem(0));
}

QTreeWidgetItem* CChooseFolderDlg::ItemOf(const std::u16string& path)
{
    // The tree is asked first; the Sync after it then makes rows for the children it has read, so
    // a folder nobody opened in the view can still be found.
    if (m_tree.Find(path) == nullptr)
        return nullptr;
    Sync(m_view->topLevelItem(0));
    QTreeWidgetItem* item = m_view->topLevelItem(0);
    // Walks down by path: for /home/ann/Documents it passes /, /home and /home/ann, at each level
    // taking the child that is the path or lies above it.
    while (NodeOf(item)->path != path) {
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < item->childCount() && next == nullptr; ++i) {
            const std::u16string& childPath = NodeOf(item->child(i))->path;
            if (childPath == path || IsBelow(path, childPath))
                next = item->child(i);
        }
        if (next == nullptr)
            return nullptr;
        item = next;
    }
    return item;
}

void CChooseFolderDlg::MergeFolderSelection(
    std::vector<CBackupFolderInfo>& pageRecords,
    const std::map<std::u16string, std::u16string>& knownNames) const
{
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    velmo::desktop::MergeFolderSelection(m_selection, pageRecords, knownNames);
}

} // namespace velmo::desktop
