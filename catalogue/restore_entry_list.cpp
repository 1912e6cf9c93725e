/*
 * Packs each restore entry into a byte record and rebuilds it on request. At has to read the
 * fields in the very order in which Add writes them, as each read starts where the one before it
 * ended. Sorting and dropping repeats work on the small items alone, so the packed records stay
 * where they are.
 */
#include "catalogue/restore_entry_list.h"

#include <algorithm>

using compact_text::Number;
using compact_text::PutNumber;

void RestoreEntryList::Add(const RestoreListEntry& entry)
{
    std::string record;
    record.reserve(48 + entry.sourcePath.size());
    compact_text::PutText(record, entry.sourcePath); // first: the sort reads only the path
    compact_text::PutSignature(record, entry.signature);
    m_shared.Put(record, entry.requestVersionValue);
    m_shared.Put(record, entry.zipPassword);
    PutNumber(record, entry.fileSize);
    PutNumber(record, entry.packageSize);
    // The block index stays outside the record, so KeepIf can change it without packing the entry
    // again.
    m_items.push_back({m_bytes.Append(record), entry.storedBlockIndex});
}

RestoreListEntry RestoreEntryList::At(size_t index) const
{
    const Item& item = m_items[index];
    const uint8_t* at = m_bytes.At(item.place);
    RestoreListEntry entry;
    entry.sourcePath = compact_text::Text(at);
    entry.signature = compact_text::Signature(at);
    entry.requestVersionValue = m_shared.Get(at);
    entry.zipPassword = m_shared.Get(at);
    entry.fileSize = Number(at);
    entry.packageSize = static_cast<uint32_t>(Number(at));
    entry.storedBlockIndex = item.storedBlockIndex;
    return entry;
}

std::string_view RestoreEntryList::PathOf(const Item& item) const
{
    const uint8_t* at = m_bytes.At(item.place);
    return compact_text::Utf8Text(at);
}

void RestoreEntryList::SortByPathKeepingFirst()
{
    // The sort must be stable: unique keeps the first of each run of equal paths, which has to be
    // the one added first.
    std::stable_sort(m_items.begin(), m_items.end(), [this](const Item& a, const Item& b) {
        return compact_text::Utf16Less(PathOf(a), PathOf(b));
    });
    m_items.erase(std::unique(m_items.begin(), m_items.end(),
                              [this](const Item& a, const Item& b) {
                                  return PathOf(a) == PathOf(b);
                              }),
                  m_items.end());
}

void RestoreEntryList::Clear()
{
    m_bytes.Clear();
    // Swapping with an empty vector frees the storage; clear() would keep the capacity.
    decltype(m_items)().swap(m_items);
    m_shared.Clear();
}
