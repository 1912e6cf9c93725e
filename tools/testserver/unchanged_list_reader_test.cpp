// Reading stored unchanged-file lists, with documents and UTF-16LE bytes written by hand.
#include "tools/testserver/unchanged_list_reader.h"

#include <gtest/gtest.h>

#include "tools/testserver/payload_cipher.h"

namespace testserver
{
namespace
{

TEST(UnchangedListReader, Utf16LeBytes)
{
    using namespace std::string_literals;
    // The s suffix keeps embedded zero bytes: "/\0a\0"s holds four bytes, where a plain literal
    // converted to std::string would stop after the slash.
    const struct {
        std::string bytes;
        std::optional<std::string> utf8;
    } cases[] = {
        {"/\0a\0"s, "/a"},
        {"\xFC\0"s, "\xC3\xBC"},                   // U+00FC
        {"\xAC\x20"s, "\xE2\x82\xAC"},             // U+20AC
        {"\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"}, // U+1F600 as a surrogate pair
        {""s, ""},
        {"a"s, std::nullopt},              // odd count
        {"\x3D\xD8"s, std::nullopt},       // high surrogate at the end
        {"\x3D\xD8\x41\0"s, std::nullopt}, // high surrogate without its low one
        {"\x00\xDE"s, std::nullopt},       // low surrogate alone
    };
    // PrintToString escapes the raw bytes, so a failing case can be told apart even when it holds
    // zeros or invalid UTF-8.
    for (const auto& c : cases)
        EXPECT_EQ(Utf16LeToUtf8(c.bytes), c.utf8) << ::testing::PrintToString(c.bytes);
}

TEST(UnchangedListReader, DocumentAndItsFiles)
{
    // The middle entry has a path that is not Base64 and sits between two good ones, so the test
    // also shows that reading goes on after a dropped entry.
    const std::string text =
        "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<BUS>\r\n"
        "<BUSGUID>M1</BUSGUID>\r\n<backuptime>2026-01-03 03:04:05</backuptime>\r\n"
        "<filelist>\r\n"
        "<file>\r\n<filefullpath>LwB0AC8AYQA=</filefullpath>\r\n" // "/t/a"
        "<version-value>7</version-value>\r\n<folder-id>F</folder-id>\r\n"
        "</file>\r\n"
        "<file>\r\n<filefullpath>not base64!</filefullpath>\r\n"
        "<version-value>8</version-value>\r\n</file>\r\n"
        "<file>\r\n<filefullpath>LwA=</filefullpath>\r\n" // "/"
        "<version-value>9</version-value>\r\n</file>\r\n"
        "</filelist>\r\n</BUS>\r\n</qvp>";
    const auto list = ReadUnchangedList(text);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->backupTime, "2026-01-03 03:04:05");
    // ASSERT stops the test here on a wrong count, since the checks below index into the vector.
    ASSERT_EQ(list->files.size(), 2u) << "the entry that does not decode is left out";
    EXPECT_EQ(list->files[0].path, "/t/a");
    EXPECT_EQ(list->files[0].versionValue, "7");
    // The third file element lands at index 1, because a dropped entry leaves no gap and document
    // order is kept.
    EXPECT_EQ(list->files[1].path, "/");

    // These fail at different points: a stray or unclosed tag makes the parser report an error,
    // while the qvp without a BUS is well-formed and is turned away by the node check.
    for (const char* bad : {"</qvp>", "", "<qvp><other/></qvp>", "<qvp><BUS>"})
        EXPECT_FALSE(ReadUnchangedList(bad).has_value()) << bad;
}

} // namespace
} // namespace testserver
