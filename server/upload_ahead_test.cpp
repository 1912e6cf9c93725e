#include "server/upload_ahead.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/payload_transform.h"

namespace upload_ahead_test
{

const std::u16string kSecret = u"0123456789abcdefTAIL";

// A file of `blocks` blocks, the last one shorter; each body's length is not a multiple of 8
// (or of four cipher blocks), as a framed request's is not.
struct FakeFile {
    int32_t blocks = 0;
    int32_t cursor = 0;
    std::vector<int32_t> selected;
    std::map<int32_t, int> framings;
    std::set<int32_t> unreadable;

    std::vector<std::uint8_t> Plain(int32_t index) const
    {
        const std::size_t size = index + 1 == blocks ? 1001 : 40960 + 563;
        std::vector<std::uint8_t> body(size);
        for (std::size_t i = 0; i < size; ++i)
            body[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(index) * 13);
        return body;
    }

    UploadAhead Make()
    {
        return UploadAhead(
            *PayloadKeyOf(kSecret),
            [this](int32_t index, std::vector<std::uint8_t>& body) {
                ++framings[index];
                if (unreadable.count(index) != 0)
                    return false;
                body = Plain(index);
                return true;
            },
            [this] {
                const int32_t next = cursor < blocks ? cursor++ : -1;
                selected.push_back(next);
                return next;
            });
    }
};

// Every body is the client's OpenSSL cipher text of that block alone, in the selector's order,
// whether it was made ahead (up to eight streams side by side, an eighth at a time) or on the
// spot.
TEST(UploadAhead, BodiesAreThePayloadCipherTextInOrder)
{
    for (const int32_t blocks : {1, 2, 5, 11, 30}) {
        SCOPED_TRACE(blocks);
        FakeFile file;
        file.blocks = blocks;
        UploadAhead ahead = file.Make();
        std::vector<int32_t> sent;
        for (;;) {
            int32_t index = -2;
            const std::vector<std::uint8_t>* body = ahead.Take(index);
            if (index < 0) {
                EXPECT_EQ(body, nullptr);
                break;
            }
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(*body, *Util_EncryptPayload(kSecret, file.Plain(index))) << index;
            sent.push_back(index);
            ahead.WorkAhead();
            EXPECT_LE(ahead.Ahead(), BlowfishCbc::kMaxStreams);
        }
        std::vector<int32_t> all(static_cast<std::size_t>(blocks));
        for (int32_t i = 0; i < blocks; ++i)
            all[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(sent, all);
        for (const auto& [block, count] : file.framings)
            EXPECT_EQ(count, 1) << "block " << block << " read more than once";
        // Once the selector said none is left it is not asked again.
        EXPECT_EQ(std::count(file.selected.begin(), file.selected.end(), -1), 1);
    }
}

// A block sent again (its reply failed) gets its body anew, beside what was made ahead, which
// stays bounded and in order however often blocks go again; a block that could not be read
// ahead is read again when its turn comes, and fails then as it would have without reading
// ahead.
TEST(UploadAhead, BlocksSentAgainAndUnreadableBlocks)
{
    FakeFile file;
    file.blocks = 12;
    file.unreadable = {3};
    UploadAhead ahead = file.Make();
    int32_t index = -1;
    const std::vector<std::uint8_t> body0 = *ahead.Take(index);
    ASSERT_EQ(index, 0);
    ahead.WorkAhead();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::vector<std::uint8_t>* again = ahead.Again(0);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(*again, body0);
        ahead.WorkAhead();
        EXPECT_LE(ahead.Ahead(), BlowfishCbc::kMaxStreams);
    }
    for (int32_t expected : {1, 2}) {
        const std::vector<std::uint8_t>* body = ahead.Take(index);
        ASSERT_EQ(index, expected);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(*body, *Util_EncryptPayload(kSecret, file.Plain(index)));
        EXPECT_EQ(file.framings[index], 1) << "made ahead once, not again";
        ahead.WorkAhead();
    }
    const int framedBefore = file.framings[3];
    EXPECT_EQ(ahead.Take(index), nullptr);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(file.framings[3], framedBefore + 1);
    // Readable again: the same block goes on.
    file.unreadable.clear();
    const std::vector<std::uint8_t>* body = ahead.Take(index);
    ASSERT_EQ(index, 3);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(*body, *Util_EncryptPayload(kSecret, file.Plain(3)));
    ahead.WorkAhead();
    EXPECT_EQ(*ahead.Take(index), *Util_EncryptPayload(kSecret, file.Plain(4)));
    EXPECT_EQ(index, 4);
}

} // namespace upload_ahead_test
