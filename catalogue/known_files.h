#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Every file the all-backup table holds, by path, with what the scan compares: the record's id,
// zip password, signature and version. It lives as long as the service and holds one entry per
// file ever backed up, so an entry is kept compact: the path once, as UTF-8 in a shared buffer;
// the password as an index into the few distinct ones; a hex signature as its 16 bytes; a
// version as its number. Texts of another form are kept whole beside the entry, so every value
// reads back exactly as it was given. Look-ups hash the path (constant time) and compare the
// stored bytes, so paths whose hashes meet are still told apart.
//
// Not thread-safe: the owner locks.
class KnownFileIndex
{
  public:
    // How paths are hashed; tests put in one that makes every path collide.
    using PathHash = uint64_t (*)(std::string_view utf8Path);

    explicit KnownFileIndex(PathHash hash = nullptr);
    KnownFileIndex(const KnownFileIndex&) = delete;
    KnownFileIndex& operator=(const KnownFileIndex&) = delete;

    struct Fields {
        std::u16string zipPassword;
        std::u16string signature;
        std::u16string versionValue;
    };

    // Adds the path with its fields; false (and nothing changes) when it is known already.
    bool Add(std::u16string_view path, uint32_t id, const Fields& fields);
    // The id of a known path.
    std::optional<uint32_t> FindId(std::u16string_view path) const;
    // The fields of a known path into out; false for an unknown one (out untouched).
    bool Get(std::u16string_view path, Fields& out) const;
    // New fields for a known path (its id stays); false for an unknown one.
    bool Replace(std::u16string_view path, const Fields& fields);
    // Forgets every path and gives the memory back.
    void Clear();
    size_t Size() const { return m_count; }

  private:
    struct Entry {
        uint64_t keyAt = 0;   // chunk << 32 | offset of the length-prefixed UTF-8 path
        int64_t version = 0;  // kNumberVersion
        uint8_t signature[16] = {};
        uint32_t id = 0;
        uint32_t packed = 0;  // the password's index and the three forms, see known_files.cpp
    };
    struct Slot {
        uint32_t entry = 0; // entry index + 1; 0: a free slot
        uint32_t tag = 0;   // the hash's high half, compared before the path
    };
    // Values of an entry in no compact form, kept whole.
    struct Odd {
        std::u16string zipPassword;
        std::u16string signature;
        std::u16string versionValue;
    };

    static constexpr size_t kEntriesPerChunk = 4096;

    // The entry index of the path whose UTF-8 form is key; null when unknown.
    const uint32_t* FindSlot(std::string_view key, uint64_t hash) const;
    std::string_view KeyAt(uint64_t keyAt) const;
    uint64_t StoreKey(std::string_view key);
    Entry& EntryAt(uint32_t index) const;
    void SetFields(uint32_t index, const Fields& fields);
    void PlaceInSlots(uint32_t index, uint64_t hash);
    void Grow();
    uint64_t Hash(std::string_view key) const;

    PathHash m_hash;
    std::vector<std::unique_ptr<char[]>> m_keyChunks;
    std::vector<size_t> m_keyChunkSizes;
    size_t m_keyUsed = 0; // of the last key chunk
    std::vector<std::unique_ptr<Entry[]>> m_entryChunks;
    std::vector<Slot> m_slots; // open addressing, a power of two, at most 3/4 used
    size_t m_count = 0;
    std::vector<std::u16string> m_passwords;
    std::unordered_map<std::u16string, uint32_t> m_passwordIndex;
    std::unordered_map<uint32_t, Odd> m_odd; // by entry index
};
