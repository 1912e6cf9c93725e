#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The history and resume files are sequences of fixed 2048-byte blocks, block k at offset
// k x 2048. A block holds framed fields back to back from its first byte, then zero bytes.
// A record whose fields need the whole block or more is never written.
inline constexpr size_t kFramedBlockSize = 2048;
using FramedBlock = std::array<uint8_t, kFramedBlockSize>;

// Collects the fields of one block. Finish fails when they need 2048 bytes or more.
class FramedBlockWriter
{
  public:
    FramedBlockWriter& U32(uint32_t value);
    FramedBlockWriter& I32(int32_t value) { return U32(static_cast<uint32_t>(value)); }
    FramedBlockWriter& U64(uint64_t value);
    FramedBlockWriter& Text(std::u16string_view text);

    bool Finish(FramedBlock& block) const;

  private:
    std::vector<uint8_t> m_bytes;
    bool m_failed = false;
};

// Reads the fields of one block in the order the writer put them. Every read stays inside the
// block; once a field does not fit, it and every later read fail and leave the value alone.
class FramedBlockReader
{
  public:
    explicit FramedBlockReader(const FramedBlock& block)
        : m_position(block.data()), m_end(block.data() + block.size())
    {
    }

    bool U32(uint32_t& value);
    bool I32(int32_t& value);
    bool U64(uint64_t& value);
    bool Text(std::u16string& text);
    // Whether another field follows where the next read would start (not the zero tail).
    bool AtField() const;
    // True while every read so far succeeded.
    bool Ok() const { return m_position != nullptr; }

  private:
    const uint8_t* m_position;
    const uint8_t* m_end;
};

// The resume-file names in the client data folder, and the restore list the service writes there
// for a restore request.
inline constexpr char kBackupPersistFileName[] = "backup_persist.dat";
inline constexpr char kRestorePersistFileName[] = "restore_persist.dat";
inline constexpr char kRestoreListFileName[] = "total_restore_persist.dat";
