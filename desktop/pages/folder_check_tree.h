#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/backup_folder_info.h"

namespace velmo::desktop
{

// The check boxes of the folder chooser, apart from any widget: a tree of folders under the
// computer item "/", whose children are read when first needed. Paths compare exactly.
class FolderCheckTree
{
  public:
    enum class State { None, Unchecked, Partial, Checked }; // None: no check box yet

    struct Node {
        std::u16string path;
        std::u16string text;
        State state = State::None;
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
        bool childrenRead = false;
    };

    // The names of a folder's subfolders, in display order.
    using ListFolders = std::function<std::vector<std::u16string>(const std::u16string& path)>;

    explicit FolderCheckTree(ListFolders listFolders);

    // Rebuilds the check states from the page's records.
    void InitRootItems(const std::vector<CBackupFolderInfo>& records);
    Node& Computer() { return *m_computer; }
    // The node of a path, reading folders on the way; null when it is not there.
    Node* Find(const std::u16string& path);
    // Reads a node's children (once), giving them the node's state when it is whole.
    void Expand(Node& node);

    // A click on a node's check box.
    void Click(Node& node);

    // One record per folder chosen at the top of a checked branch, with every unchecked or
    // partly checked folder below it excluded in its subfolder map (flag 0).
    std::vector<CBackupFolderInfo> GetSelectedFolders() const;

    void ApplyFolderRecord(Node& node, size_t record);
    void PropagateCheckDown(Node& node, State state, const CBackupFolderInfo* record);
    void PropagateCheckUp(Node& node, State state);

  private:
    void SetAll(Node& node, State state);
    void Collect(const Node& node, std::vector<CBackupFolderInfo>& out) const;
    // record: the index in out of the record being built (out grows meanwhile).
    void CollectExclusions(const Node& node, size_t record,
                           std::vector<CBackupFolderInfo>& out) const;

    ListFolders m_listFolders;
    Node m_root; // above the computer item; never has a check box
    Node* m_computer = nullptr;
    std::vector<CBackupFolderInfo> m_records;
};

// True when path lies strictly below folder.
bool IsBelow(const std::u16string& path, const std::u16string& folder);

// The chooser's records into the page's: known folders take their names, every record is
// checked with a new GUID, and a folder the page already had keeps its GUID, check flag,
// counts, filter, monitor flag and chosen files. The page's records become the chooser's.
void MergeFolderSelection(std::vector<CBackupFolderInfo> chosen,
                          std::vector<CBackupFolderInfo>& pageRecords,
                          const std::map<std::u16string, std::u16string>& knownFolderNames);

// The subfolders of a real folder: directories only, never symbolic links, no hidden ones;
// below "/" the kernel's /proc, /sys, /dev and /run are left out.
std::vector<std::u16string> ListLocalFolders(const std::u16string& path);

} // namespace velmo::desktop
