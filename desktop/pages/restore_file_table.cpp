/*
 * Packs each file record into references to one text pool plus two sizes, and unpacks a full
 * record when one is asked for by index.
 */
#include "desktop/pages/restore_file_table.h"

namespace velmo::desktop
{

// Looks at the row above only: passwords A, A, B, A are added to the pool three times.
TextPool::Ref RestoreFileTable::Keep(std::u16string_view text, TextPool::Ref above)
{
    // The files of a point share their password and often their time and version.
    return m_texts.View(above) == text ? above : m_texts.Add(text);
}

void RestoreFileTable::Add(const CRestoreBackupFileItem& file)
{
    const Packed above = m_files.empty() ? Packed{} : m_files.back();
    // Values go by position in Packed: two swapped references would still compile.
    m_files.push_back(
        {Keep(file.m_strZipPassword, above.zipPassword), m_texts.Add(file.m_strFullPath),
         Keep(file.m_strLastModifyTime, above.lastModifyTime), m_texts.Add(file.m_strSignature),
         Keep(file.m_strVersionValue, above.versionValue), file.m_ullFileSize,
         file.m_ullAssetSize});
}

// An index of Size() or more throws std::out_of_range.
CRestoreBackupFileItem RestoreFileTable::Record(size_t index) const
{
    const Packed& packed = m_files.at(index);
    CRestoreBackupFileItem file;
    file.m_strZipPassword = m_texts.View(packed.zipPassword);
    file.m_strFullPath = m_texts.View(packed.fullPath);
    file.m_ullFileSize = packed.fileSize;
    file.m_strLastModifyTime = m_texts.View(packed.lastModifyTime);
    file.m_strSignature = m_texts.View(packed.signature);
    file.m_strVersionValue = m_texts.View(packed.versionValue);
    file.m_ullAssetSize = packed.assetSize;
    return file;
}

void RestoreFileTable::Clear()
{
    m_texts.Clear();
    // clear() would keep the capacity; the swapped temporary frees it.
    std::vector<Packed>().swap(m_files);
}

} // namespace velmo::desktop
