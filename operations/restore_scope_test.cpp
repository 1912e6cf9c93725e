#include "operations/restore_scope.h"

#include <gtest/gtest.h>

namespace
{

TEST(RestoreScopeTest, AFileMustContinueAFolderComponentByComponent)
{
    const std::vector<std::u16string> folders = {u"/home/ann/", u"/srv//data"};
    struct Case {
        const char16_t* path;
        bool beneath;
    } cases[] = {
        {u"/home/ann/a.txt", true},
        {u"/home/ann/deep/er/b", true},
        {u"\\home\\ann\\c", true},       // the server's separators
        {u"/srv/data/x", true},          // a doubled separator in the folder
        {u"/home/ann", false},           // the folder itself is no file beneath it
        {u"/home/anna/x", false},        // a shared prefix is not a parent
        {u"/home/x", false},
        {u"/etc/cron.d/planted", false},
        {u"/home/ann/../../etc/x", false},
        {u"/home/ann/./x", false},
        {u"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util_BeneathBackedUpFolder(c.path, folders), c.beneath)
            << "case " << (&c - cases);
    EXPECT_FALSE(Util_BeneathBackedUpFolder(u"/home/ann/a", {}));
    EXPECT_FALSE(Util_BeneathBackedUpFolder(u"/home/ann/a", {u""}));
    EXPECT_FALSE(Util_BeneathBackedUpFolder(u"/home/ann/a", {u"/home/../home/ann"}));
    EXPECT_TRUE(Util_BeneathBackedUpFolder(u"/any/file", {u"/"})); // the whole disk selected
}

} // namespace
