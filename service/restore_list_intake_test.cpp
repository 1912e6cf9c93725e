/*
 * Builds restore lists byte by byte and runs them through both checks, which must agree on every
 * case. Number and Text frame single fields, Record pads them to one block, and List and
 * ListWithTail join blocks to whole lists. The lists reach CopyRestoreList as sealed memory files,
 * and the copy is read back and compared. Further tests cover a list longer than one chunk and
 * descriptors that are not regular files.
 */
#include "service/restore_list_intake.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hresult.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Framed fields built by hand: "[ " and a zero unit, the value, " ]" and a zero unit.
const Bytes kOpen = {0x5B, 0x00, 0x20, 0x00, 0x00, 0x00};
const Bytes kClose = {0x20, 0x00, 0x5D, 0x00, 0x00, 0x00};

void Append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// Gives 16 bytes: the opening frame, four bytes with the lowest first, and the closing frame.
Bytes Number(uint32_t value)
{
    Bytes out = kOpen;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    Append(out, kClose);
    return out;
}

// Each ASCII character becomes a 16-bit unit with a zero high byte, and the length counts bytes:
// "sig" is stored with length 6.
Bytes Text(const std::string& ascii)
{
    Bytes out = kOpen;
    const uint32_t length = static_cast<uint32_t>(ascii.size() * 2);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    Append(out, kClose);
    return out;
}

Bytes Record(const std::vector<Bytes>& fields)
{
    Bytes out;
    for (const Bytes& field : fields)
        Append(out, field);
    // The zero fill after the last field is what shows the checker that no further field follows.
    // Fields longer than 2048 bytes together would be cut off here.
    out.resize(2048, 0);
    return out;
}

// count is what the head claims and records is how many really follow, so a test can make the two
// disagree.
Bytes List(uint32_t count, uint32_t flag, uint32_t records)
{
    Bytes out = Record({Number(count), Number(flag), Text("")});
    for (uint32_t k = 0; k < records; ++k)
        Append(out, Record({Text("/home/u/f" + std::to_string(k)), Text("2026-01-01 10:00:00"),
                            Text("1"), Number(k), Text("sig"), Text("pw"), Number(100)}));
    return out;
}

// One file record whose seven fields are followed by more: the high halves of a file of 4 GiB
// or more, or whatever a test puts there.
Bytes ListWithTail(const std::vector<Bytes>& tail)
{
    // The low half 0x80000000 is 2 GiB; with a high half of 1 in the tail the file's size becomes
    // 6 GiB.
    std::vector<Bytes> fields = {Text("/home/u/big"), Text("2026-01-01 10:00:00"),
                                 Text("1"),           Number(0x80000000u),
                                 Text("sig"),         Text("pw"),
                                 Number(100)};
    fields.insert(fields.end(), tail.begin(), tail.end());
    Bytes out = Record({Number(1), Number(1), Text("")});
    Append(out, Record(fields));
    return out;
}

// Returns a descriptor the caller closes, or -1. The bytes are written before the seals are set,
// since a sealed file takes no more writes.
int MemoryFile(const Bytes& bytes)
{
    const int fd = ::memfd_create("restore-list", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    if (!bytes.empty() &&
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return -1;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    return fd;
}

// Moves the descriptor's position to the end to learn the size, then reads from offset 0 without
// depending on that position.
Bytes Contents(int fd)
{
    Bytes out(static_cast<size_t>(::lseek(fd, 0, SEEK_END)));
    if (!out.empty()) {
        EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    }
    return out;
}

TEST(RestoreListIntakeTest, ListsAreCheckedRecordByRecord)
{
    Bytes badFlag = List(1, 2, 1);
    Bytes badField = List(2, 1, 2);
    // Byte 9 of the record is the top byte of the length after the six frame bytes. "/home/u/f0"
    // has length 0x14, which becomes 0x7F000014: still even, so it is the range that refuses it.
    badField[2048 + 9] = 0x7F; // the first text's length runs past the record
    Bytes shortText = List(1, 0, 1);
    // Replaces the 0x5B that starts the first file record.
    shortText[2048] = 0x00; // the opening frame is broken
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t hr;
    } cases[] = {
        {"one record", List(1, 1, 1), S_OK},
        {"records after the count are ignored", List(2, 0, 3), S_OK},
        {"no record", List(0, 1, 0), E_INVALIDARG},
        {"count past the bytes", List(3, 1, 2), E_INVALIDARG},
        {"flag neither 0 nor 1", badFlag, E_INVALIDARG},
        {"field outside its record", badField, E_INVALIDARG},
        {"broken frame", shortText, E_INVALIDARG},
        {"empty", Bytes{}, E_INVALIDARG},
        {"half a head", Bytes(1000, 0), E_INVALIDARG},
        {"the high halves of a 6 GiB file", ListWithTail({Number(1), Number(0)}), S_OK},
        {"a package of 4 GiB", ListWithTail({Number(0), Number(1)}), E_INVALIDARG},
        {"half a tail", ListWithTail({Number(1)}), E_INVALIDARG},
        {"a text for a high half", ListWithTail({Text("1"), Number(0)}), E_INVALIDARG},
    };
    // The same bytes go through the memory check and the descriptor check, so a difference between
    // the two shows up by case name.
    for (const Case& c : cases) {
        EXPECT_EQ(CheckRestoreList(c.bytes.data(), c.bytes.size()).hr, c.hr) << c.name;
        const int source = MemoryFile(c.bytes);
        const int copy = ::memfd_create("copy", MFD_CLOEXEC);
        ASSERT_GE(source, 0);
        ASSERT_GE(copy, 0);
        const RestoreListCheck check = CopyRestoreList(source, copy);
        EXPECT_EQ(check.hr, c.hr) << c.name;
        if (c.hr == S_OK) {
            // The head and exactly count records are copied, byte for byte.
            const size_t kept = (check.count + 1) * 2048;
            EXPECT_EQ(Contents(copy), Bytes(c.bytes.begin(), c.bytes.begin() + kept)) << c.name;
        }
        ::close(source);
        ::close(copy);
    }
}

TEST(RestoreListIntakeTest, ManyRecordsPassInChunksAndTheSourcePositionStays)
{
    // 1000 is no multiple of 256, so the last chunk is a partial one of 232 records.
    const Bytes list = List(1000, 1, 1000);
    const int source = MemoryFile(list);
    const int copy = ::memfd_create("copy", MFD_CLOEXEC);
    // An odd position that is not the start: the copy must still begin at offset 0 and leave 7 in
    // place.
    ASSERT_GE(::lseek(source, 7, SEEK_SET), 0);
    const RestoreListCheck check = CopyRestoreList(source, copy);
    EXPECT_EQ(check.hr, S_OK);
    EXPECT_EQ(check.count, 1000u);
    EXPECT_EQ(Contents(copy), list);
    EXPECT_EQ(::lseek(source, 0, SEEK_CUR), 7);
    ::close(source);
    ::close(copy);
}

TEST(RestoreListIntakeTest, PipesAndFoldersAreNoLists)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const Bytes list = List(1, 1, 1);
    // 4096 bytes are the head and its one record, a valid list, so only the kind of descriptor can
    // be the reason for the refusal.
    ASSERT_EQ(::write(pipeFds[1], list.data(), 4096), 4096);
    const int copy = ::memfd_create("copy", MFD_CLOEXEC);
    EXPECT_EQ(CopyRestoreList(pipeFds[0], copy).hr, E_INVALIDARG);
    const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(CopyRestoreList(folder, copy).hr, E_INVALIDARG);
    EXPECT_EQ(CopyRestoreList(-1, copy).hr, E_INVALIDARG);
    // All three are refused before the head is written, so the copy stays empty.
    EXPECT_TRUE(Contents(copy).empty());
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(folder);
    ::close(copy);
}

} // namespace
