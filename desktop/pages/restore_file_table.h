#pragma once

#include <cstdint>
#include <vector>

#include "catalogue/key_lists.h"
#include "desktop/shell/text_pool.h"

namespace velmo::desktop
{

// The records of a restore point's files, as the restore request needs them, packed: their
// texts in one pool, a few references and numbers per file. File i is the list's row of id i.
class RestoreFileTable
{
  public:
    void Add(const CRestoreBackupFileItem& file);
    size_t Size() const { return m_files.size(); }
    bool Empty() const { return m_files.empty(); }
    CRestoreBackupFileItem Record(size_t index) const;
    // Empties the table and gives its memory back.
    void Clear();

  private:
    struct Packed {
        TextPool::Ref zipPassword, fullPath, lastModifyTime, signature, versionValue;
        uint64_t fileSize, assetSize;
    };
    TextPool::Ref Keep(std::u16string_view text, TextPool::Ref above);

    TextPool m_texts;
    std::vector<Packed> m_files;
};

} // namespace velmo::desktop
