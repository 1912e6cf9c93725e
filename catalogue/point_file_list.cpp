/*
 * Packs each file into one byte record and unpacks it when asked. Add encodes the fields, appends
 * the bytes to m_bytes and notes their place in m_records; At decodes from that place, and Copy
 * builds a page through At. The bytes carry no field names, so Add and At must handle the fields
 * in exactly the same order.
 */
#include "catalogue/point_file_list.h"

#include <algorithm>

using compact_text::Number;
using compact_text::PutNumber;
using compact_text::PutText;
using compact_text::Text;

void PointFileList::Add(const CDBFileInfo& file)
{
    std::string record;
    record.reserve(64 + file.m_strFullPath.size());
    compact_text::PutSignature(record, file.m_strSignature);
    PutNumber(record, file.m_dwFileID);
    PutNumber(record, file.m_ullTimeStamp);
    PutNumber(record, file.m_ullFileSize);
    PutNumber(record, file.m_ullLastModifyTime);
    PutNumber(record, file.m_ullAssetSize);
    m_shared.Put(record, file.m_strFolderKey);
    m_shared.Put(record, file.m_strZipPassword);
    m_shared.Put(record, file.m_strVersionValue);
    PutText(record, file.m_strFullPath);
    m_records.push_back(m_bytes.Append(record));
}

CDBFileInfo PointFileList::At(size_t index) const
{
    // Each read below moves this pointer on to the next field, so the reads cannot be reordered or
    // skipped.
    const uint8_t* at = m_bytes.At(m_records[index]);
    CDBFileInfo file;
    file.m_strSignature = compact_text::Signature(at);
    file.m_dwFileID = static_cast<uint32_t>(Number(at));
    file.m_ullTimeStamp = Number(at);
    file.m_ullFileSize = Number(at);
    file.m_ullLastModifyTime = Number(at);
    file.m_ullAssetSize = Number(at);
    file.m_strFolderKey = m_shared.Get(at);
    file.m_strZipPassword = m_shared.Get(at);
    file.m_strVersionValue = m_shared.Get(at);
    file.m_strFullPath = Text(at);
    return file;
}

size_t PointFileList::Copy(std::vector<CDBFileInfo>& out, uint64_t first, uint64_t count) const
{
    out.clear();
    if (first >= m_records.size())
        return 0;
    // count is cut to what remains before it is added, so a huge count cannot wrap: of 2500 files,
    // first 2000 and count 1000 give end 2500.
    const auto end =
        static_cast<size_t>(first + std::min<uint64_t>(count, m_records.size() - first));
    out.reserve(end - static_cast<size_t>(first));
    for (auto i = static_cast<size_t>(first); i < end; ++i)
        out.push_back(At(i));
    return out.size();
}

void PointFileList::Clear()
{
    // Swapped with empty ones, so the memory goes back and not only the contents.
    m_bytes.Clear();
    decltype(m_records)().swap(m_records);
    m_shared.Clear();
}
