/*
 * Checks that values packed by Add() come back unchanged from At(), over a large list and a few
 * odd texts, and that a list can be moved and then cleared.
 */
#include "operations/unchanged_list.h"

#include <gtest/gtest.h>

namespace
{

bool operator==(const CUnchangedFileEntry& a, const CUnchangedFileEntry& b)
{
    return a.m_strFullPath == b.m_strFullPath && a.m_strVersionValue == b.m_strVersionValue &&
           a.m_strFolderGUID == b.m_strFolderGUID;
}

TEST(UnchangedFileList, EveryValueReadsBackExactly)
{
    // More distinct versions than are shared: the later ones stay in their records.
    UnchangedFileList list;
    std::vector<CUnchangedFileEntry> given;
    // Every version made here is distinct: at i = 1261 it is 17650, two zeros, then 1, w and e,
    // while the folder ids alternate between two.
    for (uint32_t i = 0; i < (1u << 16) + 50; ++i) {
        given.push_back({u"/home/u/" + std::u16string(1, char16_t(0x4E00 + i % 300)) +
                             std::u16string(i / 300 + 1, u'f'),
                         u"17650" + std::u16string(i / 1000 + 1, u'0') +
                             std::u16string(1, char16_t(u'0' + i % 10)) +
                             std::u16string(1, char16_t(u'a' + (i / 10) % 26)) +
                             std::u16string(1, char16_t(u'a' + (i / 260) % 26)),
                         i % 2 ? u"{F-1}" : u"{F-2}"});
    }
    // 0xD800 is followed by another high surrogate, the first half of the emoji, so it stays
    // unpaired; the path is malformed UTF-16 and must still read back unit for unit.
    given.push_back({std::u16string(u"/lone") + char16_t(0xD800) + u"\U0001F600", u"", u""});
    given.push_back({u"", u"7", u"{F-1}"});
    for (const CUnchangedFileEntry& file : given)
        list.Add(file.m_strFullPath, file.m_strVersionValue, file.m_strFolderGUID);
    ASSERT_EQ(given.size(), list.Size());
    for (size_t i = 0; i < given.size(); ++i)
        EXPECT_TRUE(given[i] == list.At(i)) << i;

    UnchangedFileList moved = std::move(list);
    EXPECT_TRUE(given.back() == moved.At(given.size() - 1));
    moved.Clear();
    EXPECT_TRUE(moved.Empty());
}

} // namespace
