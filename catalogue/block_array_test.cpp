/*
 * Checks the status list by itself and then the block file on real files in a temporary folder.
 * MakeFile creates the input, Statuses builds a list from plain words, and HandOutAll drains a
 * block file so that the order of its blocks can be compared. The cases go from geometry and
 * hand-out order through resuming, byte positions, file sharing and the size limit to several
 * threads on one object.
 */
#include "catalogue/block_array.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

// Gives each test a folder of its own, emptied before and removed after it, so tests can reuse
// plain file names.
class BlockFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        m_dir = fs::temp_directory_path() /
                ("velmo_block_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Returns the full path of a file of exactly size bytes. Without a pattern the length is
    // merely set and the bytes read as zero, which keeps large files cheap.
    std::string MakeFile(const std::string& name, uint64_t size, bool patterned = false)
    {
        std::string path = (m_dir / name).string();
        std::ofstream out(path, std::ios::binary);
        if (patterned) {
            // i * 7 alone repeats every 256 bytes, and 40960 is 160 * 256, so all blocks would
            // look alike. Adding the block number shifts each block by one and exposes a read at
            // the wrong offset.
            for (uint64_t i = 0; i < size; ++i)
                out.put(static_cast<char>(i * 7 + i / kTransferBlockSize));
        }
        out.close();
        if (!patterned)
            fs::resize_file(path, size);
        return path;
    }

    fs::path m_dir;
};

// Goes through SetBlockStatus because it stores any word as given, including pending over anything
// else.
CBlockArray Statuses(std::vector<int32_t> words)
{
    CBlockArray array;
    array.Allocate(static_cast<uint32_t>(words.size()));
    for (uint32_t i = 0; i < words.size(); ++i)
        array.SetBlockStatus(i, words[i]);
    return array;
}

// Stops at the first -1 and leaves the blocks it got in progress, so a second call on the same
// file does not return them again.
std::vector<int32_t> HandOutAll(CBlockArrayFile& file)
{
    std::vector<int32_t> order;
    for (int32_t block = file.GetNextPendingBlock(); block >= 0; block = file.GetNextPendingBlock())
        order.push_back(block);
    return order;
}

TEST(BlockArray, StatusRules)
{
    CBlockArray array;
    // Zero blocks are reported as a failure, yet the list is valid and empty.
    EXPECT_FALSE(array.Allocate(0));
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.GetDoneCount(), 0u);
    EXPECT_EQ(array.GetCursor(), 0xFFFFFFFFu);

    ASSERT_TRUE(array.Allocate(3));
    array.SetBlockDone(0);
    array.SetBlockInProgress(0); // done stays done
    array.SetBlockInProgress(1);
    array.SetBlockStatus(3, kBlockDone); // index == count: ignored
    // Neither index has a word, so both marks are dropped and the done count below stays 1.
    array.SetBlockDone(7);
    EXPECT_EQ(array.GetStatus(0), kBlockDone);
    EXPECT_EQ(array.GetStatus(1), kBlockInProgress);
    EXPECT_EQ(array.GetStatus(2), kBlockPending);
    EXPECT_EQ(array.GetDoneCount(), 1u);

    // Copies are deep and take the cursor.
    array.SetCursor(2);
    CBlockArray copy;
    copy.Copy(array);
    // Marking the copy must not show in the source, where block 2 is still pending.
    copy.SetBlockDone(2);
    EXPECT_EQ(copy.GetCursor(), 2u);
    EXPECT_EQ(array.GetStatus(2), kBlockPending);

    array.RemoveAll();
    EXPECT_EQ(array.GetCount(), 0u);
    // RemoveAll frees the words but keeps the cursor set above.
    EXPECT_EQ(array.GetCursor(), 2u);
}

TEST(BlockArray, SideFileImageIsCountThenWordsLittleEndian)
{
    // The count 3, then 1, -1 as four FF bytes, and 0: 4 + 3 * 4 = 16 bytes.
    std::vector<uint8_t> expected = {3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(Statuses({1, -1, 0}).Serialize(), expected);
}

// Each row lists one size more than it has blocks, so the loop also asks for the index just past
// the end and expects 0.
struct Geometry {
    uint64_t size;
    uint32_t count;
    std::vector<uint32_t> blockSizes; // GetBlockSize of 0..count
};

TEST_F(BlockFileTest, GeometryAndHandOutForReading)
{
    // The sizes sit on and beside the block boundaries: 81920 fills two blocks exactly, and one
    // more byte opens a third that holds 1 byte.
    const Geometry cases[] = {
        {0, 0, {0}},
        {1, 1, {1, 0}},
        {40960, 1, {40960, 0}},
        {81920, 2, {40960, 40960, 0}},
        {81921, 3, {40960, 40960, 1, 0}},
    };
    for (const Geometry& g : cases) {
        SCOPED_TRACE(g.size);
        CBlockArrayFile file;
        ASSERT_TRUE(file.Open(MakeFile("f" + std::to_string(g.size), g.size), nullptr));
        EXPECT_EQ(file.GetBlockCount(), g.count);
        for (uint32_t i = 0; i < g.blockSizes.size(); ++i)
            EXPECT_EQ(file.GetBlockSize(i), g.blockSizes[i]) << "block " << i;
        std::vector<int32_t> expected;
        for (uint32_t i = 0; i < g.count; ++i)
            expected.push_back(static_cast<int32_t>(i));
        EXPECT_EQ(HandOutAll(file), expected);
        // After the last index went out the cursor is -1 and stays there.
        EXPECT_EQ(file.GetCursor(), -1);
        // With the cursor at -1 the call returns at once, without the rewind that follows a
        // fruitless scan.
        EXPECT_EQ(file.GetNextPendingBlock(), -1);
        EXPECT_EQ(file.GetStatuses().GetCount(), g.count);
    }
}

TEST_F(BlockFileTest, HandOutFollowsGivenStatuses)
{
    std::string path = MakeFile("four", 4 * 40960);
    CBlockArrayFile file;
    // Blocks 0 and 1 are done, so the first scan passes them, yields 2 and leaves the cursor at 3.
    CBlockArray given = Statuses({1, 1, 0, 0});
    ASSERT_TRUE(file.Open(path, &given));
    EXPECT_EQ(file.GetNextPendingBlock(), 2);
    EXPECT_EQ(file.GetCursor(), 3);
    EXPECT_EQ(file.GetNextPendingBlock(), 3);
    EXPECT_EQ(file.GetCursor(), -1); // block 3 was the final block
    EXPECT_EQ(file.GetNextPendingBlock(), -1);
}

TEST_F(BlockFileTest, FruitlessScanRewindsToPickUpFailedBlocks)
{
    // Block 0 fails back to pending while the cursor stands at 1.
    CBlockArrayFile again;
    CBlockArray failed = Statuses({0, 1, 1});
    ASSERT_TRUE(again.Open(MakeFile("three", 3 * 40960), &failed));
    // The scan covers blocks 1 and 2, both done, and returns -1. It also rewinds the cursor to 0,
    // so the call after it reaches block 0.
    again.SetCursor(1);
    EXPECT_EQ(again.GetNextPendingBlock(), -1);
    EXPECT_EQ(again.GetCursor(), 0);
    EXPECT_EQ(again.GetNextPendingBlock(), 0);
}

TEST_F(BlockFileTest, StatusesOfAnotherLengthAreScannedOnlyAsFarAsBothReach)
{
    // Longer than the file: blocks 2..4 do not exist and are never handed out.
    CBlockArrayFile longer;
    CBlockArray five = Statuses({0, 0, 0, 0, 0});
    ASSERT_TRUE(longer.Open(MakeFile("two", 2 * 40960), &five));
    EXPECT_EQ(HandOutAll(longer), (std::vector<int32_t>{0, 1}));

    // Shorter than the file: only the blocks that have a word are handed out, no over-read.
    CBlockArrayFile shorter;
    CBlockArray one = Statuses({0});
    ASSERT_TRUE(shorter.Open(MakeFile("three", 3 * 40960), &one));
    // The scan limit is the smaller of 3 and 1. After block 0 the cursor is 1, so the next call
    // finds nothing and rewinds to 0.
    EXPECT_EQ(HandOutAll(shorter), (std::vector<int32_t>{0}));
    // This scan does look at block 0 again, but it is in progress by now.
    EXPECT_EQ(shorter.GetNextPendingBlock(), -1);
}

TEST_F(BlockFileTest, ResumeOpenAgainstExistingFiles)
{
    // One row is a file state, the arguments of Open and what must be true afterwards, for the
    // file on disk as well as for the caller's list.
    struct ResumeCase {
        const char* name;
        int64_t existing; // -1: no file yet
        uint32_t expected;
        int32_t resume;
        bool opens;
        uint64_t lengthAfter;
        bool statusesKept; // the caller's two done words survive
    };
    // 100000 bytes are two full blocks and 18080 bytes, and 81921 are two and 1, so the three
    // status words match the file in each row that opens.
    const ResumeCase cases[] = {
        {"same length keeps file and statuses", 100000, 100000, 1, true, 100000, true},
        {"other length refuses resume", 5000, 100000, 1, false, 5000, true},
        {"empty file starts over", 0, 100000, 1, true, 100000, false},
        {"missing file starts over", -1, 100000, 1, true, 100000, false},
        {"no resume sets the length", 5000, 100000, 0, true, 100000, true},
        {"no resume cuts a longer file", 200000, 100000, 0, true, 100000, true},
        {"size 0 takes the file as it is", 81921, 0, 1, true, 81921, true},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = (m_dir / "target").string();
        // All rows use the same path, so the file of the row before must go; the row for a missing
        // file depends on it.
        fs::remove(path);
        if (c.existing >= 0)
            MakeFile("target", static_cast<uint64_t>(c.existing));
        CBlockArray given = Statuses({1, 1, 0});
        CBlockArrayFile file;
        EXPECT_EQ(file.Open(c.expected, path, c.resume, &given), c.opens);
        EXPECT_EQ(file.IsOpen(), c.opens);
        if (!c.opens) {
            EXPECT_FALSE(file.GetLastError().empty());
        }
        EXPECT_EQ(fs::file_size(path), c.lengthAfter);
        // The caller's list is emptied when resume meets an empty or new file. A refusal leaves it
        // alone.
        EXPECT_EQ(given.GetCount(), c.statusesKept ? 3u : 0u);
        if (c.opens) {
            // The kept words are done, done, pending, which leaves block 2 to hand out.
            std::vector<int32_t> expectedOrder = {2};
            if (!c.statusesKept)
                expectedOrder = {0, 1, 2}; // fresh all-pending array of 100000 bytes
            EXPECT_EQ(HandOutAll(file), expectedOrder);
        }
    }
}

TEST_F(BlockFileTest, WrittenBlocksLandAtTheirOffsetAndReadBack)
{
    std::string path = (m_dir / "restore.tmp").string();
    // 81921 - 2 * 40960 leaves 1 byte for the last block.
    std::vector<uint8_t> last(1, 0xAB), first(40960, 0x11);
    {
        CBlockArrayFile writer;
        ASSERT_TRUE(writer.Open(81921, path, 0, nullptr));
        // The refused read must leave the buffer as it is, since the same bytes are written and
        // compared below.
        EXPECT_EQ(writer.ReadBlock(0, first.data(), 40960), 0u); // wrong mode
        // The last block goes first: the file already has its full length, so the order of writes
        // does not matter.
        EXPECT_TRUE(writer.WriteBlock(2, last.data(), 1));
        EXPECT_TRUE(writer.WriteBlock(0, first.data(), 40960));
        EXPECT_FALSE(writer.WriteBlock(3, last.data(), 1));      // past the end
        EXPECT_FALSE(writer.WriteBlock(2, first.data(), 40960)); // longer than its place
        // The two refused writes left no mark.
        EXPECT_EQ(writer.GetStatuses().GetDoneCount(), 2u);
        EXPECT_EQ(HandOutAll(writer), (std::vector<int32_t>{1}));
        writer.Close();
        EXPECT_EQ(writer.GetCursor(), -1);
        EXPECT_EQ(writer.GetBlockCount(), 0u);
    }
    // Block 1 was not written, but the length was set when the file was opened.
    ASSERT_EQ(fs::file_size(path), 81921u);

    CBlockArrayFile reader;
    ASSERT_TRUE(reader.Open(path, nullptr));
    EXPECT_FALSE(reader.WriteBlock(0, first.data(), 1)); // wrong mode
    std::vector<uint8_t> buffer(40960);
    // The request is for a whole block, but the file ends after 1 byte, and that is the count
    // returned.
    EXPECT_EQ(reader.ReadBlock(2, buffer.data(), 40960), 1u);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(reader.ReadBlock(0, buffer.data(), 40960), 40960u);
    EXPECT_EQ(buffer, first);
    EXPECT_EQ(reader.GetStatuses().GetStatus(0), kBlockInProgress);
    EXPECT_FALSE(reader.Open(path, nullptr)); // already open
}

TEST_F(BlockFileTest, ReadBlockTakesTheBytesOfItsOwnBlock)
{
    std::string path = MakeFile("pattern", 2 * 40960 + 100, true);
    CBlockArrayFile reader;
    ASSERT_TRUE(reader.Open(path, nullptr));
    std::vector<uint8_t> buffer(40960);
    ASSERT_EQ(reader.ReadBlock(1, buffer.data(), 40960), 40960u);
    // The first and last byte pin down both ends of the block. The first is 1 here, where block 0
    // would give 0.
    for (uint64_t i : {uint64_t{0}, uint64_t{40959}}) {
        uint64_t at = 40960 + i;
        EXPECT_EQ(buffer[i], static_cast<uint8_t>(at * 7 + at / 40960));
    }
}

TEST_F(BlockFileTest, AWriterShutsOutOthers)
{
    std::string path = MakeFile("busy", 100);
    CBlockArrayFile writer, other;
    // Size 0 takes the 100 bytes as they are.
    ASSERT_TRUE(writer.Open(0, path, 0, nullptr));
    // This object is itself closed, so the refusal comes from the exclusive share the writer holds
    // on the file, not from the check for an open object.
    EXPECT_FALSE(other.Open(path, nullptr));
    EXPECT_FALSE(other.Open(0, path, 0, nullptr));
    writer.Close();
    EXPECT_TRUE(other.Open(path, nullptr));
}

TEST_F(BlockFileTest, WritingNeverFollowsALinkPlantedAtThePath)
{
    std::string target = MakeFile("victim", 100);
    std::string link = (m_dir / "restore.tmp").string();
    fs::create_symlink(target, link);
    CBlockArrayFile writer;
    // The open is refused before the length is set; otherwise the target would grow from 100 to
    // 81920 bytes.
    EXPECT_FALSE(writer.Open(2 * 40960, link, 0, nullptr));
    EXPECT_FALSE(writer.GetLastError().empty());
    EXPECT_EQ(fs::file_size(target), 100u) << "the link's target was changed";
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(BlockFileTest, ReadersShareAndAVanishedFileStaysGone)
{
    std::string path = MakeFile("package", 100);
    CBlockArrayFile first, second, writer;
    ASSERT_TRUE(first.Open(path, nullptr));
    EXPECT_TRUE(second.Open(path, nullptr));
    // Readers admit each other but shut out a writer, so the file cannot change under an upload.
    EXPECT_FALSE(writer.Open(0, path, 0, nullptr));

    // An upload whose file disappeared fails instead of sending an empty file it made itself.
    std::string gone = (m_dir / "gone").string();
    CBlockArrayFile reader;
    EXPECT_FALSE(reader.Open(gone, nullptr));
    EXPECT_FALSE(reader.GetLastError().empty());
    EXPECT_FALSE(fs::exists(gone));
}

TEST_F(BlockFileTest, FilesOf4GiBOrMoreAreRefused)
{
    std::string path = MakeFile("huge", 0);
    // One byte above the limit. Setting the length alone avoids writing 4 GiB.
    fs::resize_file(path, 0x100000000ull); // sparse
    CBlockArrayFile file;
    EXPECT_FALSE(file.Open(path, nullptr));
    EXPECT_NE(file.GetLastError().find("4 GiB"), std::string::npos);
    // With size 0 the length comes from the file, so the write path has to apply the limit too.
    EXPECT_FALSE(file.Open(0, path, 1, nullptr));
    EXPECT_EQ(fs::file_size(path), 0x100000000ull); // never cut

    fs::resize_file(path, 0xFFFFFFFFull); // the largest size the format holds
    ASSERT_TRUE(file.Open(path, nullptr));
    // 104857 full blocks cover 4294942720 bytes, and the remaining 24575 form the last block.
    EXPECT_EQ(file.GetBlockCount(), 104858u);
    EXPECT_EQ(file.GetBlockSize(104857), 0xFFFFFFFFu % 40960);
}

TEST_F(BlockFileTest, SideFileMirrorsTheStatuses)
{
    std::string side = (m_dir / "side").string();
    CBlockArrayFile file;
    // Must come before Open, which creates the side file and writes the first image.
    file.EnableStatusSideFile(side);
    ASSERT_TRUE(file.Open(2 * 40960, (m_dir / "data").string(), 0, nullptr));
    std::vector<uint8_t> data(10, 1);
    // Fewer bytes than the block's place holds are accepted, and the block still counts as done.
    ASSERT_TRUE(file.WriteBlock(1, data.data(), data.size()));
    file.Close();
    std::ifstream in(side, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
    // The count 2, then block 0 pending and block 1 done.
    EXPECT_EQ(image, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(BlockFileTest, WorkersSharingAFileGetEachBlockOnce)
{
    // 64 full blocks and 5 bytes make 65 blocks.
    std::string path = MakeFile("shared", 64 * 40960 + 5);
    CBlockArrayFile file;
    ASSERT_TRUE(file.Open(path, nullptr));
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // appends to its own list without a lock.
    std::vector<std::vector<int32_t>> taken(4);
    std::vector<std::thread> workers;
    for (auto& mine : taken) {
        workers.emplace_back([&file, &mine] {
            std::vector<uint8_t> buffer(kTransferBlockSize);
            // Once block 64 is handed out the cursor is -1, which ends the loop of every worker.
            for (int32_t block = file.GetNextPendingBlock(); block >= 0;
                 block = file.GetNextPendingBlock()) {
                if (file.ReadBlock(block, buffer.data(), file.GetBlockSize(block)) > 0)
                    file.SetBlockDone(block);
                mine.push_back(block);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    std::vector<int32_t> all;
    for (const auto& mine : taken)
        all.insert(all.end(), mine.begin(), mine.end());
    // Which worker gets which block is up to chance. Sorted, the lists must be 0 to 64, so a block
    // handed out twice or left out would show.
    std::sort(all.begin(), all.end());
    std::vector<int32_t> expected(65);
    for (int32_t i = 0; i < 65; ++i)
        expected[i] = i;
    EXPECT_EQ(all, expected);
    EXPECT_EQ(file.GetStatuses().GetDoneCount(), 65u);
}

} // namespace
