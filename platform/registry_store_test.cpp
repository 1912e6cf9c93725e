/*
 * Runs RegistryStore against a real file and compares both what it reads back and the exact bytes
 * it leaves on disk. A fixture gives each test its own folder; the parser test needs no file and
 * feeds texts straight to RegistryDocument. The last two tests let two writers, first threads and
 * then processes, add differently named values to one key, then parse the finished file to see
 * that none was lost.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmo::platform
{
namespace
{

namespace fs = std::filesystem;

class RegistryStoreTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and the test name keep tests that run at the same time in separate
        // folders.
        m_folder = fs::temp_directory_path() /
                   ("velmo-registry-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run with the same process id would otherwise bring old
        // values into this test.
        fs::remove_all(m_folder);
        // The "state" folder is not made here, so the first use of the store has to create it
        // unless the test does.
        m_path = (m_folder / "state" / "registry").string();
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Reads in binary so the comparison is byte for byte; a file that cannot be opened gives an
    // empty string.
    std::string FileText() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    fs::path m_folder;
    std::string m_path;
};

TEST_F(RegistryStoreTest, ValuesSurviveReopenAndMatchWithoutCase)
{
    {
        RegistryStore store(m_path);
        ASSERT_TRUE(store.WriteString("SOFTWARE\\Velmo\\Server", "ServerName", "host:8080"));
        // 4000000000 is above 2147483647, the largest signed 32-bit value, so a number formatted
        // as signed would appear negative in the file text below.
        ASSERT_TRUE(store.WriteDword("SOFTWARE\\Velmo\\Status", "CurrentStatus", 4000000000u));
        // Same key and value in another case: replaced, not added.
        ASSERT_TRUE(store.WriteString("software\\velmo\\SERVER", "servername", "other"));
    }
    RegistryStore reopened(m_path);
    auto name = reopened.Read("Software\\Velmo\\Server", "SERVERNAME");
    ASSERT_TRUE(name.opened);
    ASSERT_TRUE(name.value);
    EXPECT_EQ(name.value->type, RegistryValueType::String);
    EXPECT_EQ(name.value->text, "other");
    auto status = reopened.Read("SOFTWARE\\Velmo\\Status", "CurrentStatus");
    ASSERT_TRUE(status.value);
    EXPECT_EQ(status.value->type, RegistryValueType::Dword);
    EXPECT_EQ(status.value->number, 4000000000u);

    // The mask keeps the nine permission bits, so this demands exactly mode 0600.
    EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The key keeps the spelling it was created with.
    EXPECT_EQ(FileText(), "VelmoRegistry 1\n"
                          "[SOFTWARE\\Velmo\\Server]\n"
                          "ServerName=sz:other\n"
                          "[SOFTWARE\\Velmo\\Status]\n"
                          "CurrentStatus=dword:4000000000\n");
}

TEST_F(RegistryStoreTest, ReadingAMissingKeyCreatesIt)
{
    RegistryStore store(m_path);
    auto read = store.Read("SOFTWARE\\Velmo\\Config", "Anything");
    EXPECT_TRUE(read.opened);
    EXPECT_FALSE(read.value);
    EXPECT_EQ(FileText(), "VelmoRegistry 1\n[SOFTWARE\\Velmo\\Config]\n");
}

TEST_F(RegistryStoreTest, NamesAndTextsAreDataNeverPaths)
{
    RegistryStore store(m_path);
    // One key climbs out of the folder, one is an absolute path, one holds the bracket and line
    // break that would forge a second key line, and one holds '%' and '=', which the file format
    // uses itself.
    const std::string keys[] = {"../../etc/passwd", "/tmp/x", "a]\n[b", "100%=x"};
    const std::string text = "line1\nline2\r=[x]% \t";
    for (const auto& key : keys)
        ASSERT_TRUE(store.WriteString(key, "name=\n1", text)) << key;

    // Reading starts only after the last write, so each rewrite must also have carried the earlier
    // keys along intact.
    for (const auto& key : keys) {
        auto read = store.Read(key, "NAME=\n1");
        ASSERT_TRUE(read.value) << key;
        EXPECT_EQ(read.value->text, text);
    }
    // Only the store itself lies in its folder: nothing was created from a key name.
    std::vector<std::string> names;
    // The listing must hold exactly one name, so a temporary file left beside the store fails the
    // test too.
    for (const auto& entry : fs::directory_iterator(m_folder / "state"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"registry"});
    EXPECT_FALSE(fs::exists(m_folder / "tmp"));
}

TEST_F(RegistryStoreTest, ValueNamesThatLookLikeCommentsSurvive)
{
    RegistryStore store(m_path);
    ASSERT_TRUE(store.WriteString("k", "#note", "a#b"));
    ASSERT_TRUE(store.WriteDword("k", "#", 7));
    RegistryStore reopened(m_path);
    auto note = reopened.Read("k", "#note");
    ASSERT_TRUE(note.value);
    EXPECT_EQ(note.value->text, "a#b");
    auto hash = reopened.Read("k", "#");
    ASSERT_TRUE(hash.value);
    EXPECT_EQ(hash.value->number, 7u);
}

TEST_F(RegistryStoreTest, DamagedStoreIsNeverOverwritten)
{
    // The damaged file is written directly, and an ofstream does not create missing folders.
    fs::create_directories(m_folder / "state");
    {
        std::ofstream out(m_path, std::ios::binary);
        // "bogus" is neither of the type tags, sz and dword, so the third line cannot be parsed.
        out << "VelmoRegistry 1\n[k]\nname=bogus:1\n";
    }
    RegistryStore store(m_path);
    std::string error;
    EXPECT_FALSE(store.WriteString("k", "other", "v", &error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    // Damage must show as a store that did not open; an absent value alone would look like a name
    // that was never set.
    EXPECT_FALSE(store.Read("k", "name").opened);
    EXPECT_EQ(FileText(), "VelmoRegistry 1\n[k]\nname=bogus:1\n");
}

TEST_F(RegistryStoreTest, ParserRefusesMalformedLines)
{
    // Apart from the first, each text starts with a valid header, so the refusal has to come from
    // the lines after it. 4294967296 is 2^32, one more than a Dword can hold.
    const char* bad[] = {
        "NotAStore\n",
        "VelmoRegistry 1\nname=sz:x\n",               // value before any key
        "VelmoRegistry 1\n[k\n",                      // unclosed key
        "VelmoRegistry 1\n[k]\nn=dword:-1\n",         // negative number
        "VelmoRegistry 1\n[k]\nn=dword:4294967296\n", // does not fit 32 bits
        "VelmoRegistry 1\n[k]\nn=dword:12x\n",
        "VelmoRegistry 1\n[k]\nn=sz:%4\n", // cut escape
        "VelmoRegistry 1\n[k]\nn=sz:%G0\n",
    };
    for (const char* text : bad) {
        std::string error;
        EXPECT_FALSE(RegistryDocument::Parse(text, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

// Writers each add their own values; every one must be there at the end.
void WriteMany(const std::string& path, const std::string& prefix, int count)
{
    // Each writer builds its own store, so two threads share the path but no object. Even numbers
    // go in as strings and odd ones as Dwords, which ExpectAll relies on.
    RegistryStore store(path);
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0)
            ASSERT_TRUE(store.WriteString("SOFTWARE\\Velmo\\Load", prefix + std::to_string(i),
                                          std::to_string(i)));
        else
            ASSERT_TRUE(store.WriteDword("SOFTWARE\\Velmo\\Load", prefix + std::to_string(i),
                                         static_cast<std::uint32_t>(i)));
    }
}

void ExpectAll(const std::string& path, const std::string& prefix, int count)
{
    // Parses the file itself instead of calling Read, which would open the store again for each
    // value and may write to it.
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    auto doc = RegistryDocument::Parse(all.str(), nullptr);
    ASSERT_TRUE(doc);
    const auto* key = doc->FindKey("software\\velmo\\load");
    ASSERT_NE(key, nullptr);
    std::map<std::string, RegistryValue> values;
    // The map compares names with case, so the prefix must be spelled as it was written.
    for (const auto& v : key->values)
        values[v.name] = v.value;
    for (int i = 0; i < count; ++i) {
        auto found = values.find(prefix + std::to_string(i));
        ASSERT_NE(found, values.end()) << prefix << i;
        if (i % 2 == 0)
            EXPECT_EQ(found->second.text, std::to_string(i));
        else
            EXPECT_EQ(found->second.number, static_cast<std::uint32_t>(i));
    }
}

TEST_F(RegistryStoreTest, TwoThreadsWritingLoseNoUpdate)
{
    // Each write is a read, an edit, an fsync and a rename: a few hundred of them from each
    // thread interleave plenty (every write rewrites the whole file, so more cost quadratically).
    std::thread first(WriteMany, m_path, "A", 200);
    // The prefixes keep the names apart: 400 different values must end up under one key, and an
    // update lost by either thread shows as a missing name.
    std::thread second(WriteMany, m_path, "B", 200);
    first.join();
    second.join();
    ExpectAll(m_path, "A", 200);
    ExpectAll(m_path, "B", 200);
}

TEST_F(RegistryStoreTest, TwoProcessesWritingLoseNoUpdate)
{
    // Written before the fork so that both processes start from an existing store.
    RegistryStore(m_path).WriteDword("SOFTWARE\\Velmo\\Load", "start", 1);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must leave through _exit: returning would run TearDown and delete the folder
        // while the parent still writes. Its failures are recorded only in its own memory, so the
        // exit code carries them over.
        WriteMany(m_path, "child", 200);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // Runs before the wait so that both processes write at once. A failed ASSERT inside only
    // returns from WriteMany, so the child is still waited for.
    WriteMany(m_path, "parent", 200);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ExpectAll(m_path, "child", 200);
    ExpectAll(m_path, "parent", 200);
}

} // namespace
} // namespace velmo::platform
