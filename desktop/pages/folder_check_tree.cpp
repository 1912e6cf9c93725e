/*
 * Keeps the check states of a folder tree that is read step by step, and converts them to and from
 * backup records. InitRootItems applies records, Click changes one branch, and GetSelectedFolders
 * reads the result back. A click or a matching record sets the node first, then its loaded
 * descendants, then its ancestors. A Checked folder stays Checked when something below it is
 * unchecked, and the difference becomes an exclusion in its record. MergeFolderSelection then
 * joins the result with what the page already knew.
 */
#include "desktop/pages/folder_check_tree.h"

#include <algorithm>
#include <numeric>

#include <QtCore/QDir>

#include "desktop/pages/default_folders.h"

namespace velmo::desktop
{

using State = FolderCheckTree::State;
using Node = FolderCheckTree::Node;

// The character after the prefix must be a slash, or "/ab" would count as below "/a". The folder
// "/" already ends with one, so "/a" passes.
bool IsBelow(const std::u16string& path, const std::u16string& folder)
{
    if (path.size() <= folder.size() || !path.starts_with(folder))
        return false;
    return folder.ends_with(u'/') || path[folder.size()] == u'/';
}

// The computer item hangs under m_root, whose state stays None, so upward passes end there and
// Collect can treat the computer like any other child. m_root counts as read because its empty
// path must not be listed.
FolderCheckTree::FolderCheckTree(ListFolders listFolders) : m_listFolders(std::move(listFolders))
{
    auto computer = std::make_unique<Node>();
    computer->path = u"/";
    computer->text = u"/";
    computer->parent = &m_root;
    m_computer = computer.get();
    m_root.children.push_back(std::move(computer));
    m_root.childrenRead = true;
}

void FolderCheckTree::InitRootItems(const std::vector<CBackupFolderInfo>& records)
{
    m_records = records;
    // Nodes already read are kept and only unchecked, so their folders are not listed again.
    SetAll(*m_computer, State::Unchecked);
    // Outer folders first, so a record inside another's excluded folder is not undone by it.
    std::vector<size_t> order(m_records.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::ranges::stable_sort(order, [this](size_t a, size_t b) {
        return m_records[a].m_strFolderPath < m_records[b].m_strFolderPath;
    });
    for (size_t i : order)
        ApplyFolderRecord(*m_computer, i);
}

void FolderCheckTree::Expand(Node& node)
{
    if (node.childrenRead)
        return;
    // An empty list also counts as read, so a folder without subfolders is asked only once.
    node.childrenRead = true;
    // Children of a Partial node get None, since their own states cannot be told from it.
    const State inherited =
        node.state == State::Checked || node.state == State::Unchecked ? node.state : State::None;
    for (const std::u16string& name : m_listFolders(node.path)) {
        auto child = std::make_unique<Node>();
        child->path = node.path == u"/" ? u"/" + name : node.path + u"/" + name;
        child->text = name;
        child->state = inherited;
        child->parent = &node;
        node.children.push_back(std::move(child));
    }
}

Node* FolderCheckTree::Find(const std::u16string& path)
{
    Node* node = m_computer;
    // Goes down one level per pass: "/a/x" is reached through "/" and "/a", and only those two are
    // expanded.
    while (node->path != path) {
        if (!IsBelow(path, node->path))
            return nullptr;
        Expand(*node);
        Node* next = nullptr;
        for (auto& child : node->children)
            if (child->path == path || IsBelow(path, child->path))
                next = child.get();
        if (next == nullptr)
            return nullptr;
        node = next;
    }
    return node;
}

void FolderCheckTree::Click(Node& node)
{
    if (node.state == State::None)
        return;
    // Checked and Partial both become Unchecked, so a partly checked folder needs a second click
    // to be checked as a whole.
    const State state = node.state == State::Unchecked ? State::Checked : State::Unchecked;
    node.state = state;
    PropagateCheckDown(node, state, nullptr);
    PropagateCheckUp(node, state);
}

void FolderCheckTree::SetAll(Node& node, State state)
{
    node.state = state;
    for (auto& child : node.children)
        SetAll(*child, state);
}

// Walks the loaded nodes but expands only those above the record's folder. At the match, the
// exclusions are applied downwards before the ancestors are updated. A record whose folder is not
// found checks nothing.
void FolderCheckTree::ApplyFolderRecord(Node& node, size_t i)
{
    const CBackupFolderInfo& record = m_records[i];
    if (node.path == record.m_strFolderPath) {
        node.state = State::Checked;
        PropagateCheckDown(node, State::Checked, &record);
        PropagateCheckUp(node, State::Checked);
        return;
    }
    if (node.state == State::None && &node != &m_root) {
        SetAll(node, State::Unchecked);
        PropagateCheckUp(node, State::Unchecked);
    }
    if (IsBelow(record.m_strFolderPath, node.path))
        Expand(node);
    for (auto& child : node.children)
        ApplyFolderRecord(*child, i);
}

// Without a record, loaded descendants that have a state take the new one, and unread ones inherit
// it later in Expand. With a record, its exclusions decide which children are unchecked.
void FolderCheckTree::PropagateCheckDown(Node& node, State state, const CBackupFolderInfo* record)
{
    if (record == nullptr) {
        for (auto& child : node.children) {
            if (child->state != State::None)
                child->state = state;
            PropagateCheckDown(*child, state, nullptr);
        }
        return;
    }
    const auto& excluded = record->m_subfolders;
    // Folders are read only where an exclusion lies deeper. For "/a" excluding "/a/b/c", both "/a"
    // and "/a/b" are expanded, while "/a/x" can stay unread and hand Checked to its children
    // later.
    if (std::ranges::any_of(excluded,
                            [&](const auto& entry) { return IsBelow(entry.first, node.path); }))
        Expand(node);
    for (auto& child : node.children) {
        if (excluded.contains(child->path)) {
            SetAll(*child, State::Unchecked);
        } else {
            child->state = State::Checked;
            PropagateCheckDown(*child, State::Checked, record);
        }
    }
}

// Expects the node's own state to be set already. If a sibling disagrees, the ancestors become
// Partial up to the first Checked one, which keeps its state. If none does, the parent's old state
// decides.
void FolderCheckTree::PropagateCheckUp(Node& item, State state)
{
    Node* node = &item;
    while (Node* parent = node->parent) {
        const bool differs = std::ranges::any_of(parent->children, [&](const auto& sibling) {
            return sibling.get() != node && sibling->state != State::None &&
                   sibling->state != state;
        });
        if (differs) {
            for (Node* up = parent; up != nullptr; up = up->parent) {
                if (up->state == State::None)
                    continue;
                if (up->state == State::Checked)
                    break;
                up->state = State::Partial;
            }
            return;
        }
        switch (parent->state) {
        case State::None:
        case State::Checked:
            return;
        case State::Unchecked:
            // Checking all children one by one makes the folder only Partial, so each child yields
            // its own record.
            parent->state = State::Partial;
            break;
        case State::Partial:
            if (state == State::Checked)
                return;
            // No checked child is left, so the folder's own parent has to be looked at again too.
            parent->state = State::Unchecked;
            break;
        }
        node = parent;
    }
}

std::vector<CBackupFolderInfo> FolderCheckTree::GetSelectedFolders() const
{
    std::vector<CBackupFolderInfo> out;
    Collect(m_root, out);
    return out;
}

// Finds the topmost checked folder of each branch. Unchecked nodes are not entered, since a
// checked folder below one would have made it Partial.
void FolderCheckTree::Collect(const Node& node, std::vector<CBackupFolderInfo>& out) const
{
    for (const auto& child : node.children) {
        if (child->state == State::Partial || child->state == State::None) {
            Collect(*child, out);
            continue;
        }
        if (child->state != State::Checked ||
            std::ranges::any_of(out, [&](const CBackupFolderInfo& record) {
                return record.m_strFolderPath == child->path;
            }))
            continue;
        // A checked folder whose parent is not checked starts a record of its own.
        CBackupFolderInfo record;
        record.m_strFolderPath = child->path;
        record.m_strName = child->text;
        out.push_back(std::move(record));
        CollectExclusions(*child, out.size() - 1, out);
    }
}

void FolderCheckTree::CollectExclusions(const Node& node, size_t record,
                                        std::vector<CBackupFolderInfo>& out) const
{
    for (const auto& child : node.children) {
        if (child->state == State::Checked) {
            CollectExclusions(*child, record, out);
        } else if (child->state != State::None) {
            // A Partial folder is excluded whole, and its checked descendants start their own
            // records. With "/a" and "/a/x/y" checked but "/a/x/z" not, the result is "/a" without
            // "/a/x", then "/a/x/y".
            out[record].InsertSubfolder(child->path, 0);
            if (child->state == State::Partial)
                Collect(*child, out);
        }
    }
}

void MergeFolderSelection(std::vector<CBackupFolderInfo> chosen,
                          std::vector<CBackupFolderInfo>& pageRecords,
                          const std::map<std::u16string, std::u16string>& knownFolderNames)
{
    for (CBackupFolderInfo& record : chosen) {
        if (const auto known = knownFolderNames.find(record.m_strFolderPath);
            known != knownFolderNames.end())
            record.m_strName = known->second;
        record.m_dwCheckFlag = 2;
        record.m_strGUID = Util_NewGuidString();
    }
    // Names and exclusions are not copied from the page, so they stay as the chooser made them. A
    // page record whose path was not chosen is dropped.
    for (const CBackupFolderInfo& kept : pageRecords) {
        for (CBackupFolderInfo& record : chosen) {
            if (record.m_strFolderPath != kept.m_strFolderPath)
                continue;
            record.m_strGUID = kept.m_strGUID;
            record.m_dwCheckFlag = kept.m_dwCheckFlag;
            record.m_dwFileCount = kept.m_dwFileCount;
            record.m_strFilterRule = kept.m_strFilterRule;
            record.m_dwFilterRuleFlag = kept.m_dwFilterRuleFlag;
            record.m_dwAutoMonitorFlag = kept.m_dwAutoMonitorFlag;
            record.m_ullFileSize = kept.m_ullFileSize;
            record.m_unCheckFiles = kept.m_unCheckFiles;
        }
    }
    pageRecords = std::move(chosen);
}

std::vector<std::u16string> ListLocalFolders(const std::u16string& path)
{
    static const QStringList kKernelFolders{"proc", "sys", "dev", "run"};
    const QDir dir(QString::fromStdU16String(path));
    std::vector<std::u16string> names;
    for (const QString& name :
         dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
        // The names count only directly under "/", so a folder such as "/home/proc" is listed.
        if (path == u"/" && kKernelFolders.contains(name))
            continue;
        names.push_back(name.toStdU16String());
    }
    return names;
}

} // namespace velmo::desktop
