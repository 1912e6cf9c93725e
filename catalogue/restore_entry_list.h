#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/compact_text.h"

// One file of a restore list as a batch keeps it until its job is made: only what the job
// takes, so a long list costs little while it waits.
struct RestoreListEntry {
    std::u16string sourcePath;
    std::u16string requestVersionValue;
    uint64_t fileSize = 0; // whole when the list carried its high half, else its low 32 bits
    std::u16string signature;
    std::u16string zipPassword;
    uint32_t packageSize = 0;
    int32_t storedBlockIndex = -1;

    bool operator==(const RestoreListEntry&) const = default;
};

// A restore batch's files while they wait to be handed out: a batch of a million files waits
// for as long as it downloads, so each entry is kept as one packed record (the path as UTF-8, a
// hex signature as its 16 bytes, the version and password as indexes into the few distinct
// ones) and made whole again only when it is read. Every value reads back exactly.
//
// Not thread-safe: the owner locks.
class RestoreEntryList
{
  public:
    void Add(const RestoreListEntry& entry);
    size_t Size() const { return m_items.size(); }
    bool Empty() const { return m_items.empty(); }
    RestoreListEntry At(size_t index) const;
    // Orders the entries by source path (UTF-16 code units, as std::u16string compares), equal
    // paths in the order they came, and keeps only the first of each path.
    void SortByPathKeepingFirst();
    // Keeps the entries for which keep(entry) is true, in their order; what keep changes of an
    // entry's storedBlockIndex stays.
    template <typename Keep> void KeepIf(Keep&& keep)
    {
        size_t kept = 0;
        for (size_t i = 0; i < m_items.size(); ++i) {
            RestoreListEntry entry = At(i);
            if (!keep(entry))
                continue;
            m_items[kept] = {m_items[i].place, entry.storedBlockIndex};
            ++kept;
        }
        m_items.resize(kept);
        m_items.shrink_to_fit();
    }
    // Forgets every entry and gives the memory back.
    void Clear();

  private:
    struct Item {
        uint64_t place = 0; // of the record in m_bytes
        int32_t storedBlockIndex = -1;
    };
    std::string_view PathOf(const Item& item) const;

    compact_text::PackedRecords m_bytes;
    std::vector<Item> m_items;
    compact_text::SharedTexts m_shared;
};
