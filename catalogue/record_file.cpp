/*
 * Stores a table of property lists in a file of equal slots, with long records split into pieces
 * linked by file offset. Open creates or checks the header, BeginRead resets the bookkeeping, and
 * repeated ReadNext calls fill the key index, the free list and the slot count. Insert, Delete and
 * Update work from these three, so the scan must reach its end before the first change: new slots
 * are placed by the slot count. Header changes stay in memory until WriteHeader or Close writes
 * them.
 */
#include "catalogue/record_file.h"

#include <algorithm>
#include <new>

#include "catalogue/write_steps.h"
#include "platform/atomic_file.h"
#include "platform/utf16.h"

namespace
{

constexpr char16_t kHeaderDBName[] = u"DBName";
constexpr char16_t kHeaderSignature[] = u"Signature";
// Offsets are u32 in the format: no slot may end beyond 4 GiB.
constexpr uint64_t kFormatLimit = 0x100000000ull;

// A table name becomes a file name: nothing that could leave the folder is accepted.
bool IsPlainFileName(const std::u16string& name)
{
    // The view is given its length of 2, so the zero character is searched for as well instead of
    // ending the literal.
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string::npos;
}

} // namespace

// ---- header ----

void CGGDBFileHeader::Parse(const uint8_t* data, size_t size)
{
    uint8_t fixed[kFixedSize] = {};
    std::copy_n(data, std::min<size_t>(size, kFixedSize), fixed);
    m_dwVersionMajor = LoadLE32(fixed);
    m_dwVersionMinor = LoadLE32(fixed + 4);
    m_dwNextRecordID = LoadLE32(fixed + 8);
    // The reserved words are carried along unchanged, so Serialize writes back what was read.
    for (int i = 0; i < 4; ++i)
        m_dwReserved[i] = LoadLE32(fixed + 12 + 4 * i);
    m_dwListLength = LoadLE32(fixed + 28);
    m_strDBName.clear();
    m_strSignature.clear();
    // The size is tested first because the subtraction would wrap for a shorter image. Returning
    // here leaves both names empty, and as Open refuses an empty table name, such a header cannot
    // pass its name check.
    if (size < kFixedSize || m_dwListLength > size - kFixedSize)
        return;
    CPropertyBag list;
    if (!list.ParseBuffer(data + kFixedSize, m_dwListLength))
        return;
    list.GetText(kHeaderDBName, m_strDBName);
    list.GetText(kHeaderSignature, m_strSignature);
}

bool CGGDBFileHeader::Serialize(uint32_t headerSize, std::vector<uint8_t>& image)
{
    CPropertyBag list;
    if (!list.SetText(kHeaderDBName, m_strDBName) ||
        !list.SetText(kHeaderSignature, m_strSignature) || !list.Serialize())
        return false;
    uint32_t length = list.GetTotalSize();
    if (headerSize < kFixedSize || length > headerSize - kFixedSize)
        return false;
    m_dwListLength = length;
    // Zero filling first gives the unused bytes between the list and the first slot a fixed value.
    image.assign(headerSize, 0);
    StoreLE32(image.data(), m_dwVersionMajor);
    StoreLE32(image.data() + 4, m_dwVersionMinor);
    StoreLE32(image.data() + 8, m_dwNextRecordID);
    for (int i = 0; i < 4; ++i)
        StoreLE32(image.data() + 12 + 4 * i, m_dwReserved[i]);
    StoreLE32(image.data() + 28, m_dwListLength);
    std::copy_n(list.GetBlob(), length, image.data() + kFixedSize);
    return true;
}

// ---- opening and closing ----

int CGGDBFile::Open(int* created, uint32_t versionMajor, uint32_t versionMinor,
                    uint32_t nextRecordID, uint32_t headerSize, uint32_t slotSize,
                    const std::u16string& folder, const std::u16string& dbName,
                    const std::u16string& signature)
{
    if (m_nState != kStateClosed)
        return kDbFileNotClosed;
    // A slot must be larger than its head, or there would be no room for payload and the division
    // into pieces would fail. The minimum header size also means that no slot starts at offset 0,
    // which is why 0 can stand for "no slot" in links and results.
    if (headerSize < CGGDBFileHeader::kFixedSize || slotSize <= kSlotHeadSize ||
        !IsPlainFileName(dbName))
        return kDbFileCannotOpen;

    std::string path = velmo::platform::ToUtf8(folder);
    // An empty folder gets no slash, so the path stays relative instead of pointing to the root.
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += velmo::platform::ToUtf8(dbName) + ".gdb";
    const bool existed = Util_PathExists(path);
    auto header = std::make_unique<CGGDBFileHeader>();
    if (!existed) {
        header->m_dwVersionMajor = versionMajor;
        header->m_dwVersionMinor = versionMinor;
        header->m_dwNextRecordID = nextRecordID;
        header->m_strDBName = dbName;
        header->m_strSignature = signature;
        std::vector<uint8_t> image;
        // A list that does not fit is refused rather than written over slot 0.
        if (!header->Serialize(headerSize, image))
            return kDbFileHeaderTooLarge;
        WriteStep(kStepTableFileCreating);
        // A new table appears whole or not at all: one cut short before its header was
        // written would be refused by every later open.
        if (!velmo::platform::ReplaceFile(path, std::string(image.begin(), image.end()), nullptr))
            return kDbFileWriteFailed;
    }

    auto file = std::make_unique<CSimpleFile>();
    if (!file->Open(CSimpleFile::kModeReadWrite, path))
        return kDbFileCannotOpen;
    if (existed) {
        uint64_t length = 0;
        if (!file->GetSize(length))
            return kDbFileCannotOpen;
        std::vector<uint8_t> image(headerSize, 0); // bytes the file lacks read as zero
        size_t have = static_cast<size_t>(std::min<uint64_t>(length, headerSize));
        if (have > 0 && !file->ReadAt(0, image.data(), have))
            return kDbFileCannotOpen;
        header->Parse(image.data(), image.size());
        if (header->m_dwVersionMajor != versionMajor || header->m_dwVersionMinor != versionMinor)
            return kDbFileBadVersion;
        if (header->m_strDBName != dbName || header->m_strSignature != signature)
            return kDbFileBadName;
    }

    // Members are set only after the last check, so every earlier return leaves the object closed
    // and the local pointers release what was opened.
    m_pFile = std::move(file);
    m_pHeader = std::move(header);
    m_dwSlotSize = slotSize;
    m_dwHeaderSize = headerSize;
    m_strPath = path;
    if (created != nullptr)
        *created = existed ? 0 : 1;
    m_nState = kStateOpen;
    return kDbFileOk;
}

// headerSize must be the size given to Open: the image is written from offset 0 at that full
// length, so a larger one would cover the first slot.
int CGGDBFile::WriteHeader(uint32_t headerSize)
{
    if (!m_pHeader || !m_pFile)
        return kDbFileWriteFailed;
    std::vector<uint8_t> image;
    // A list that does not fit is refused rather than written over slot 0.
    if (!m_pHeader->Serialize(headerSize, image))
        return kDbFileHeaderTooLarge;
    return m_pFile->WriteAt(0, image.data(), image.size()) ? kDbFileOk : kDbFileWriteFailed;
}

// Everything is released even when the header cannot be written; the result only reports it. With
// skipHeader set, changes made through GetHeader since the last WriteHeader are dropped.
int CGGDBFile::Close(int skipHeader)
{
    if (m_nState == kStateClosed)
        return kDbFileOk;
    int result = kDbFileOk;
    if (skipHeader == 0 && m_pHeader) {
        result = WriteHeader(m_dwHeaderSize);
        if (result == kDbFileOk)
            result = Flush();
    }
    Reset();
    return result;
}

int CGGDBFile::Flush()
{
    if (!m_pFile)
        return kDbFileWriteFailed;
    return m_pFile->Flush() ? kDbFileOk : kDbFileWriteFailed;
}

void CGGDBFile::Reset()
{
    if (m_pFile)
        m_pFile->Close();
    m_pFile.reset();
    m_pHeader.reset();
    m_pIndex.reset();
    ClearFreeSlots();
    m_visitedSlots.clear();
    m_dwSlotSize = 0;
    m_dwHeaderSize = 0;
    m_dwSlotCount = 0;
    m_ullCursor = 0;
    m_ullScanLength = 0;
    m_ullSlotHeadReads = 0;
    m_strKeyField = CWideString();
    m_strPath.clear();
    m_nState = kStateClosed;
}

// ---- scan ----

int CGGDBFile::BeginRead(const CWideString& keyField)
{
    if (m_nState == kStateClosed)
        return kDbFileCannotOpen;
    m_pIndex = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
    ClearFreeSlots();
    m_visitedSlots.clear();
    m_ullSlotHeadReads = 0;
    m_dwSlotCount = 0;
    m_ullCursor = m_dwHeaderSize;
    m_strKeyField = keyField;
    // With a length of 0 every chain link is refused, so only records that fit in one slot are
    // loaded.
    if (!m_pFile->GetSize(m_ullScanLength))
        m_ullScanLength = 0;
    // The state stays the same after the last record was read, and Insert and Delete work only in
    // it.
    m_nState = kStateScanning;
    return kDbFileOk;
}

bool CGGDBFile::ReadHead(uint64_t offset, SlotHead& head)
{
    uint8_t bytes[kSlotHeadSize];
    ++m_ullSlotHeadReads;
    if (!m_pFile->ReadAt(offset, bytes, sizeof bytes))
        return false;
    head.used = LoadLE32(bytes);
    head.length = LoadLE32(bytes + 4);
    head.first = LoadLE32(bytes + 8);
    head.next = LoadLE32(bytes + 12);
    return true;
}

// With a header of 64 bytes and slots of 128, the valid offsets are 64, 192, 320 and so on; 200 is
// refused because 136 is not a multiple of 128.
bool CGGDBFile::IsSlotOffset(uint64_t offset) const
{
    return offset >= m_dwHeaderSize && (offset - m_dwHeaderSize) % m_dwSlotSize == 0 &&
           offset + kSlotHeadSize <= kFormatLimit;
}

int CGGDBFile::ReadNext(CPropertyBag& list)
{
    if (m_nState != kStateScanning)
        return ERR_DBFILE_ENDOFFILE;
    for (;;) {
        SlotHead head;
        // The scan ends at the first head that cannot be read, not at a stored count.
        if (m_ullCursor + kSlotHeadSize > kFormatLimit || !ReadHead(m_ullCursor, head))
            return ERR_DBFILE_ENDOFFILE;
        const uint32_t here = static_cast<uint32_t>(m_ullCursor);
        m_ullCursor += m_dwSlotSize;
        // Counted whatever the slot holds, because ChooseSlot places new slots right after the
        // counted ones.
        ++m_dwSlotCount;
        if (head.used == 0) {
            m_freeList.push_back(here);
            continue;
        }
        if (head.first == 0)
            continue; // a continuation slot, read with its record

        // A damaged record is skipped whole; the scan goes on with the next slot.
        std::vector<uint8_t> bytes;
        // The used slots of a skipped record enter neither the index nor the free list, so later
        // inserts do not write over them.
        if (!ReadChainedRecord(here, head, bytes))
            continue;
        CPropertyBag parsed;
        if (!parsed.ParseBuffer(bytes.data(), bytes.size()))
            continue;
        uint32_t valueSize = 0;
        const uint8_t* value = parsed.GetValue(m_strKeyField, valueSize);
        if (value == nullptr || valueSize < 4)
            continue;
        if (!m_pIndex->emplace(LoadLE32(value), here).second)
            continue; // keys are unique; the first record of a key holds it
        // The caller's list is replaced only by a record that passed every check, and keeps its
        // content at the end of the file.
        list = std::move(parsed);
        return kDbFileOk;
    }
}

bool CGGDBFile::ReadChainedRecord(uint64_t offset, const SlotHead& firstHead,
                                  std::vector<uint8_t>& record)
{
    record.clear();
    SlotHead head = firstHead;
    for (;;) {
        // Checked before the buffer grows, so a damaged length cannot ask for a huge allocation.
        if (head.length > Capacity())
            return false;
        size_t at = record.size();
        record.resize(at + head.length);
        if (head.length > 0 &&
            !m_pFile->ReadAt(offset + kSlotHeadSize, record.data() + at, head.length))
            return false; // the payload runs past the end of the file
        if (head.next == 0)
            return true;
        const uint32_t next = head.next;
        // The chain must stay inside the file and reach only slots no chain has walked yet:
        // that ends loops, refuses slots shared between records, and keeps a damaged chain
        // from being walked again from every first slot that points into it.
        if (!IsSlotOffset(next) || next + uint64_t{kSlotHeadSize} > m_ullScanLength ||
            !m_visitedSlots.insert(next).second)
            return false;
        // A link must lead to a used continuation slot. This also stops a chain that points back
        // to its own first slot, which is not among the visited ones.
        if (!ReadHead(next, head) || head.used == 0 || head.first != 0)
            return false;
        offset = next;
    }
}

// ---- writing ----

uint32_t CGGDBFile::PopFreeSlot()
{
    if (m_freeList.empty())
        return 0;
    uint32_t offset = m_freeList.front();
    m_freeList.pop_front();
    return offset;
}

// Freed slots go first, then the file grows. With a header of 64, slots of 128 and three slots
// counted, the new one is at 64 + 3 * 128 = 448. The count rises before anything is written, so
// two calls in a row give different slots.
uint32_t CGGDBFile::ChooseSlot()
{
    if (!m_freeList.empty())
        return PopFreeSlot();
    uint64_t offset = m_dwHeaderSize + uint64_t{m_dwSlotCount} * m_dwSlotSize;
    if (offset + m_dwSlotSize > kFormatLimit)
        return 0;
    ++m_dwSlotCount;
    return static_cast<uint32_t>(offset);
}

bool CGGDBFile::WriteSlot(uint32_t offset, const SlotHead& head, const uint8_t* payload)
{
    // The whole slot is written, so no stale bytes stay behind a shorter payload.
    std::vector<uint8_t> slot(m_dwSlotSize, 0);
    StoreLE32(slot.data(), head.used);
    StoreLE32(slot.data() + 4, head.length);
    StoreLE32(slot.data() + 8, head.first);
    StoreLE32(slot.data() + 12, head.next);
    if (head.length > 0)
        std::copy_n(payload, head.length, slot.data() + kSlotHeadSize);
    return m_pFile->WriteAt(offset, slot.data(), slot.size());
}

int CGGDBFile::WriteChainedRecord(const uint8_t* bytes, size_t length, uint32_t& firstOffset)
{
    const uint32_t capacity = Capacity();
    // Rounded up: with 112 bytes of payload per slot, 250 bytes need (250 + 111) / 112 = 3 pieces
    // of 112, 112 and 26. An empty record still takes one slot, so that its key has an offset.
    uint64_t pieces = length == 0 ? 1 : (length + capacity - 1) / capacity;
    uint64_t fresh = pieces > m_freeList.size() ? pieces - m_freeList.size() : 0;
    // Checked for the whole record before the first write, so ChooseSlot cannot run out halfway
    // and return a 0 that would read as the end of the chain.
    if (m_dwHeaderSize + (uint64_t{m_dwSlotCount} + fresh) * m_dwSlotSize > kFormatLimit)
        return kDbFileFull;

    size_t position = 0;
    size_t remaining = length;
    uint32_t current = ChooseSlot();
    firstOffset = current;
    uint32_t firstFlag = 1;
    for (;;) {
        uint32_t piece = static_cast<uint32_t>(std::min<size_t>(remaining, capacity));
        remaining -= piece;
        // The next slot is chosen before the current one is written, because the current head has
        // to hold the link to it.
        uint32_t next = remaining > 0 ? ChooseSlot() : 0;
        if (!WriteSlot(current, SlotHead{1, piece, firstFlag, next}, bytes + position))
            return kDbFileWriteFailed;
        position += piece;
        if (next == 0)
            return kDbFileOk;
        current = next;
        firstFlag = 0;
    }
}

// key must equal the value stored in the record under the key field: the index uses the argument
// now, but a later scan takes the key from the record itself.
int CGGDBFile::Insert(uint32_t key, CPropertyBag& record)
{
    if (m_nState != kStateScanning || !m_pIndex)
        return kDbFileCannotOpen;
    if (m_pIndex->count(key) != 0)
        return kDbFileKeyExists;
    if (!record.Serialize())
        return kDbFileWriteFailed;
    uint32_t firstOffset = 0;
    int written = WriteChainedRecord(record.GetBlob(), record.GetTotalSize(), firstOffset);
    if (written != kDbFileOk)
        return written;
    // The key is indexed only after all pieces are written, so a record whose write failed is not
    // found under it.
    try {
        m_pIndex->emplace(key, firstOffset);
    } catch (const std::bad_alloc&) {
        return kDbFileWriteFailed;
    }
    return kDbFileOk;
}

int CGGDBFile::Delete(uint32_t key)
{
    if (m_nState != kStateScanning || !m_pIndex)
        return kDbFileKeyUnknown;
    const auto found = m_pIndex->find(key);
    if (found == m_pIndex->end())
        return kDbFileKeyUnknown;
    uint32_t offset = found->second;
    // The key is forgotten before the file is touched, so it is unknown afterwards even when a
    // write below fails.
    m_pIndex->erase(found);

    // Zero the whole slot, not only its head: a deleted record's zip password must not stay.
    const std::vector<uint8_t> zeros(m_dwSlotSize, 0);
    const uint64_t end = m_dwHeaderSize + uint64_t{m_dwSlotCount} * m_dwSlotSize;
    int result = kDbFileOk;
    // Bounded by the slot count, so a chain that loops on disk cannot keep this running.
    for (uint32_t freed = 0; freed < m_dwSlotCount; ++freed) {
        SlotHead head;
        // The head is read before the slot is zeroed, as it holds the only link to the next piece.
        bool haveHead = ReadHead(offset, head);
        // Pushed to the front, so a chain A, B, C leaves the free list starting C, B, A and the
        // next record begins in C.
        m_freeList.push_front(offset);
        if (!m_pFile->WriteAt(offset, zeros.data(), zeros.size()))
            result = kDbFileWriteFailed;
        // A link that is not a slot start, or lies at or past the counted slots, ends the walk;
        // following it could zero bytes outside the table's slots.
        if (!haveHead || head.next == 0 || !IsSlotOffset(head.next) || head.next >= end)
            break;
        offset = head.next;
    }
    return result;
}

// An unknown key is refused, not inserted. The freed slots are taken first, so a one-slot record
// at offset 192 is rewritten at 192 if it still fits in one slot. When Insert fails, the old
// record is already gone.
int CGGDBFile::Update(uint32_t key, CPropertyBag& record)
{
    int deleted = Delete(key);
    if (deleted != kDbFileOk)
        return deleted;
    return Insert(key, record);
}

uint32_t CGGDBFile::FindOffset(uint32_t key) const
{
    if (!m_pIndex)
        return 0;
    const auto found = m_pIndex->find(key);
    return found == m_pIndex->end() ? 0 : found->second;
}

// During a scan this counts only the records read so far, and it is 0 before BeginRead.
size_t CGGDBFile::GetRecordCount() const
{
    return m_pIndex ? m_pIndex->size() : 0;
}
