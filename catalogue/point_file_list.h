#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/compact_text.h"
#include "catalogue/db_tables.h"

// The files of one restore point as the catalogue keeps them, in the order they came: a
// restore point of a million files stays in memory while the service runs, so each file is
// kept as one packed record in shared chunks (numbers as variable-length integers, texts as
// UTF-8, a hex signature as its 16 bytes, the folder key, password and version as indexes into
// the few distinct ones) and made whole again only when it is read. Every value reads back
// exactly as it was given.
//
// Not thread-safe: the owner locks.
class PointFileList
{
  public:
    PointFileList() = default;
    PointFileList(const PointFileList&) = delete;
    PointFileList& operator=(const PointFileList&) = delete;

    void Add(const CDBFileInfo& file);
    size_t Size() const { return m_records.size(); }
    // The file at index (less than Size()).
    CDBFileInfo At(size_t index) const;
    // out becomes the files from first on, at most count of them; returns their number.
    size_t Copy(std::vector<CDBFileInfo>& out, uint64_t first, uint64_t count) const;
    // Forgets every file and gives the memory back.
    void Clear();

  private:
    compact_text::PackedRecords m_bytes;
    std::vector<uint64_t> m_records; // each file's place in m_bytes
    compact_text::SharedTexts m_shared;
};
