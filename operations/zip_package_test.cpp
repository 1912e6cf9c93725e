#include "operations/zip_package.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/utf16.h"

namespace
{

uint64_t CounterOf(const std::string& path)
{
    const size_t underscore = path.rfind('_');
    return std::stoull(path.substr(underscore + 1, path.size() - 4 - underscore - 1));
}

// A resume record of an earlier process may name a package that is gone since; a later process
// must not give a new package that name, or the resumed file would take it for its own.
TEST(PackageNames, ALaterProcessNamesNoPackageAsAnEarlierOneDid)
{
    // The later process runs this test again from its start: it finds the folder in its
    // environment.
    constexpr char kFolderVariable[] = "VELMO_PACKAGE_NAMES_FOLDER";
    std::string data;
    if (const char* inherited = std::getenv(kFolderVariable)) {
        data = inherited;
    } else {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmo-names-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        data = pattern;
        ::setenv(kFolderVariable, data.c_str(), 1);
    }
    const std::string answer = data + "/later.txt";

    // The later process: this test program started afresh, asked for the first name it gives.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::ofstream(answer)
                << velmo::platform::ToUtf8(Util_NextPackagePath(data, u"report.doc"));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string later;
    std::getline(std::ifstream(answer), later);

    // This process started first; the names it gives stay below the later one's.
    const std::string earlier = velmo::platform::ToUtf8(Util_NextPackagePath(data, u"report.doc"));
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.rfind(data + "/report_", 0), 0u) << later;
    EXPECT_LT(CounterOf(earlier), CounterOf(later)) << earlier << " / " << later;
    ::unsetenv(kFolderVariable);
    std::filesystem::remove_all(data);
}

} // namespace
