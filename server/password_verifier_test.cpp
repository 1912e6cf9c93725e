/*
 * Checks the password verifier from three sides: its byte format against a file computed
 * independently, the derivation's answers for right and wrong passwords, and the stored file's
 * behaviour on disk. The golden hex is decoded to bytes and then to a verifier, which the later
 * tests store, damage or compare. File tests run in a temporary folder that also holds the event
 * log, so a test can count what was told. A restart is played by constructing a new
 * PasswordVerifierFile on the same path, since an existing object answers from memory.
 */
#include "server/password_verifier.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// Made apart from our code, by Python's standard library:
//   salt = bytes(range(0x10, 0x20)); user = "ann@example.com"
//   password = "right h\u00f6rse \U0001F40E"
//   key = hashlib.pbkdf2_hmac("sha256", password.encode("utf-16-le"),
//                             salt + user.encode("utf-16-le"), 600000)
//   body = b"VelmoPV1" + struct.pack("<I", 600000) + salt + key
//          + struct.pack("<H", len(user)) + user.encode("utf-16-le")
//   file = body + hashlib.sha256(body).digest()
const char kGoldenHex[] = "56656c6d6f505631c0270900101112131415161718191a1b1c1d1e1fa1b13744"
                          "93fe08ca53678328f24a67ca5cb60f8f3b3ebdc666a8bbbbd0ffb85b0f006100"
                          "6e006e0040006500780061006d0070006c0065002e0063006f006d00f90281b2"
                          "adb06a3a61f9c0475562c3529b4f94695f61747920019c7ebfff7bdc";
const std::u16string kGoldenUser = u"ann@example.com";
const std::u16string kGoldenPassword = u"right h\u00f6rse \U0001F40E";

// Takes two digits at a time, so the 248 digits of the golden text give 124 bytes. An odd last
// digit would be dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string FromHex(std::string_view hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// A file that cannot be opened reads as an empty string, which lets Told() answer 0 before an
// event log exists.
std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is flushed and closed at the end of this statement, before the mode is
    // set. The mode is replaced, not added to, so the file ends as 0600 whatever the umask is.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A folder of the test's own as the service's data folder, its event log beside it.
class PasswordVerifierFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the folder's real name over the six X's in place, so it needs a mutable
        // buffer, and m_folder is taken from it afterwards.
        std::string pattern = (fs::temp_directory_path() / "velmo-verifier-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        ::setenv("VELMO_EVENTLOG", (m_folder / "events").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("VELMO_EVENTLOG");
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    std::string Path() const { return (m_folder / "password_verifier.dat").string(); }
    // Counts occurrences of the phrase in the whole log; stepping one past each match keeps the
    // search from finding the same one again. The log grows during a test, so a caller with
    // several cases has to compare counts.
    size_t Told() const
    {
        const std::string events = ReadBytes(m_folder / "events");
        size_t lines = 0;
        for (size_t at = 0;
             (at = events.find("check of the account's password", at)) != std::string::npos; ++at)
            ++lines;
        return lines;
    }

    fs::path m_folder;
};

TEST(PasswordVerifierTest, GoldenFileHoldsTheSlowDerivationOfThePasswordBoundToItsUser)
{
    const std::string golden = FromHex(kGoldenHex);
    const auto verifier = DecodePasswordVerifier(golden);
    ASSERT_TRUE(verifier.has_value());
    EXPECT_EQ(verifier->userName, kGoldenUser);
    EXPECT_EQ(verifier->salt[0], 0x10);
    // Encoding again must give the same 124 bytes, which covers the fields not compared one by one
    // as well as the checksum.
    EXPECT_EQ(EncodePasswordVerifier(*verifier), golden);

    // The shortened password has 12 of the 14 UTF-16 units, as the last character is a surrogate
    // pair. The other users have the right password but change the salt, even where just the case
    // of one letter differs.
    const struct {
        std::u16string user;
        std::u16string password;
        bool matches;
    } cases[] = {
        {kGoldenUser, kGoldenPassword, true},
        {kGoldenUser, u"right h\u00f6rse ", false}, // its first units only
        {kGoldenUser, u"", false},
        {u"Ann@example.com", kGoldenPassword, false},
        {u"bob@example.com", kGoldenPassword, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PasswordMatches(*verifier, c.user, c.password), c.matches)
            << std::string(c.user.begin(), c.user.end());
}

TEST(PasswordVerifierTest, AVerifierIsMadeWithAFreshSaltAndHoldsNoPassword)
{
    const auto first = MakePasswordVerifier(kGoldenUser, kGoldenPassword);
    const auto second = MakePasswordVerifier(kGoldenUser, kGoldenPassword);
    ASSERT_TRUE(first && second);
    // Both were made from equal inputs, so differing keys can come only from the salts.
    EXPECT_NE(first->salt, second->salt);
    EXPECT_NE(first->key, second->key);
    EXPECT_TRUE(PasswordMatches(*second, kGoldenUser, kGoldenPassword));
    const std::string bytes = EncodePasswordVerifier(*first);
    EXPECT_EQ(bytes.find("right"), std::string::npos);
    // The same word in UTF-16LE. The length 9 is given because the literal holds zero bytes and
    // would otherwise end after its first letter.
    EXPECT_EQ(bytes.find(std::string("r\0i\0g\0h\0t", 9)), std::string::npos);

    EXPECT_FALSE(MakePasswordVerifier(kGoldenUser, u"").has_value());
    EXPECT_FALSE(MakePasswordVerifier(u"", kGoldenPassword).has_value());
}

TEST_F(PasswordVerifierFileTest, AStoredVerifierIsReadAfterARestartFromAFileOnlyItsOwnerReads)
{
    EXPECT_FALSE(PasswordVerifierFile(Path()).Load().has_value()); // none yet, and no fault
    const auto verifier = DecodePasswordVerifier(FromHex(kGoldenHex));
    ASSERT_TRUE(verifier.has_value());
    // A link in the file's place is replaced, never followed.
    const fs::path target = m_folder / "elsewhere";
    WriteBytes(target, "someone else's");
    fs::create_symlink(target, Path());
    // Stored through one object and loaded below through another, so the loaded verifier has to
    // come from the disk.
    ASSERT_TRUE(PasswordVerifierFile(Path()).Store(*verifier));
    EXPECT_EQ(ReadBytes(target), "someone else's");
    EXPECT_FALSE(fs::is_symlink(Path()));

    struct stat st {
    };
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadBytes(Path()), FromHex(kGoldenHex));
    const auto loaded = PasswordVerifierFile(Path()).Load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->userName, verifier->userName);
    EXPECT_EQ(loaded->key, verifier->key);
    EXPECT_EQ(Told(), 0u);
}

// A file kept across a stop is outside input after a crash or a full disk: whatever is in its
// place counts as no verifier, told once per start, and no read hangs or crashes.
TEST_F(PasswordVerifierFileTest, ADamagedFileCountsAsNoneAndIsToldOnce)
{
    const std::string golden = FromHex(kGoldenHex);
    const auto flipped = [&](size_t at) {
        std::string bytes = golden;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // Offsets follow the layout: magic 0 to 7, count 8 to 11, salt 12 to 27, key 28 to 59, name
    // length 60 to 61, name 62 to 91, checksum 92 to 123. Cutting at 92 thus leaves a complete
    // body without its checksum.
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"empty", [&] { WriteBytes(Path(), ""); }},
        {"torn in its header", [&] { WriteBytes(Path(), golden.substr(0, 10)); }},
        {"torn in its key", [&] { WriteBytes(Path(), golden.substr(0, 40)); }},
        {"torn before its checksum", [&] { WriteBytes(Path(), golden.substr(0, 92)); }},
        {"torn in its checksum", [&] { WriteBytes(Path(), golden.substr(0, golden.size() - 1)); }},
        {"one byte more", [&] { WriteBytes(Path(), golden + "x"); }},
        {"flipped in its magic", [&] { WriteBytes(Path(), flipped(0)); }},
        {"flipped in its count", [&] { WriteBytes(Path(), flipped(9)); }},
        {"flipped in its salt", [&] { WriteBytes(Path(), flipped(12)); }},
        {"flipped in its key", [&] { WriteBytes(Path(), flipped(40)); }},
        {"flipped in its name's length", [&] { WriteBytes(Path(), flipped(60)); }},
        {"flipped in its name", [&] { WriteBytes(Path(), flipped(70)); }},
        {"flipped in its checksum", [&] { WriteBytes(Path(), flipped(golden.size() - 1)); }},
        {"a link to a good file",
         [&] {
             WriteBytes(m_folder / "good", golden);
             fs::create_symlink(m_folder / "good", Path());
         }},
        {"a dangling link", [&] { fs::create_symlink(m_folder / "nothing", Path()); }},
        {"a folder", [&] { fs::create_directory(Path()); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0); }},
        {"writable by others",
         [&] {
             // The content is good and the mode becomes 0622, so the write bits alone must cause
             // the refusal.
             WriteBytes(Path(), golden);
             fs::permissions(Path(), fs::perms::group_write | fs::perms::others_write,
                             fs::perm_options::add);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Clears what the case before left, as making a link, folder or pipe fails on a taken
        // name. A link is removed itself, not its target.
        fs::remove_all(Path(), ignored);
        c.make();
        const size_t toldBefore = Told();
        PasswordVerifierFile file(Path());
        EXPECT_FALSE(file.Load().has_value());
        // The second call must give none again without adding another event.
        EXPECT_FALSE(file.Load().has_value());
        EXPECT_EQ(Told() - toldBefore, 1u);
    }
    // Every single flipped bit is noticed.
    for (size_t at = 0; at < golden.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            // A flip in the salt or key still leaves a plausible file, so the checksum has to
            // catch it. 124 bytes make 992 variants.
            std::string bytes = golden;
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
            EXPECT_FALSE(DecodePasswordVerifier(bytes).has_value()) << at << ":" << bit;
        }
}

// A disk that takes no more: the password the server accepted now still speaks for the run,
// and the one kept before is gone, so that no later start takes a password no longer accepted.
TEST_F(PasswordVerifierFileTest, AVerifierTheDiskDoesNotTakeRemovesTheOldOne)
{
    const auto old = MakePasswordVerifier(u"ann@example.com", u"old password");
    const auto accepted = MakePasswordVerifier(u"ann@example.com", u"new password");
    ASSERT_TRUE(old && accepted);
    // Stored by a separate object, so the one under test starts with no verifier in memory.
    ASSERT_TRUE(PasswordVerifierFile(Path()).Store(*old));

    // A file size limit fails the write as a full disk does.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // Just the soft limit is lowered, so it can be raised again afterwards. 16 bytes is less than
    // the header and salt need, and with SIGXFSZ ignored the write fails with an error instead of
    // ending the process.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    PasswordVerifierFile file(Path());
    const bool stored = file.Store(*accepted);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, SIG_DFL);

    EXPECT_FALSE(stored);
    // The same object answers from memory, while the new one further down finds nothing on the
    // disk.
    const auto kept = file.Load();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->key, accepted->key);
    EXPECT_FALSE(fs::exists(Path()));
    EXPECT_FALSE(PasswordVerifierFile(Path()).Load().has_value());
    // Looks for leftovers of the failed write too: rfind from position 0 matches just names that
    // begin with the prefix.
    for (const auto& entry : fs::directory_iterator(m_folder))
        EXPECT_EQ(entry.path().filename().string().rfind("password_verifier", 0), std::string::npos)
            << "left behind: " << entry.path();
}

} // namespace
