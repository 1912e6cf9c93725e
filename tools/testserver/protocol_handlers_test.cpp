// The server's answers, driven with hand-written request documents.
#include "tools/testserver/protocol_handlers.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "tools/testserver/payload_cipher.h"
#include "tools/testserver/protocol_names.h"

namespace testserver
{
namespace
{

namespace fs = std::filesystem;

// Builds a request as the parser would hand it over. The id is looked up from the name, so the two
// cannot disagree. Parameters keep their order and their duplicates, which Transfer relies on. The
// folder list is not filled in here, so a test that needs one sets it afterwards.
ProtocolRequest Request(const std::string& name,
                        std::vector<std::pair<std::string, std::string>> params)
{
    ProtocolRequest request;
    request.protocolName = name;
    request.protocolId = ProtocolIdOfName(name);
    request.params = std::move(params);
    return request;
}

// Gives the raw text of the first element of that name, with entities such as &amp; left as they
// are. Only a tag without attributes matches. To read a later item of a list, callers pass the
// reply cut off before that item.
std::string Element(const std::string& xml, const std::string& name)
{
    const size_t open = xml.find("<" + name + ">");
    // Without an opening tag this search starts at npos and finds nothing either, so both
    // positions end up as npos.
    const size_t close = xml.find("</" + name + ">", open);
    if (open == std::string::npos || close == std::string::npos)
        return "<missing>";
    // The two extra characters are the angle brackets of the opening tag: in "<a>5</a>" the tags
    // stand at 0 and 4, so this takes 4 - 0 - 1 - 2 = 1 character from position 3, the "5".
    return xml.substr(open + name.size() + 2, close - open - name.size() - 2);
}

class Handlers : public ::testing::Test
{
  protected:
    // A failed assertion here makes GoogleTest skip the test body, so tests can use store_ without
    // checking it.
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process share the name, so the folder is emptied before each test and removed after it.
        folder_ = fs::temp_directory_path() / ("velmo-handlers-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        store_ = std::make_unique<BackupStore>(folder_);
        std::string error;
        ASSERT_TRUE(store_->Load(&error)) << error;
        AccountConfig account;
        account.email = "a@b.c";
        account.password = "pw";
        account.machineLimit = 2;
        store_->PutAccount(account);
        AccountConfig other = account;
        other.email = "o@b.c";
        store_->PutAccount(other);
        AccountConfig inactive = account;
        inactive.email = "i@b.c";
        inactive.inactive = true;
        store_->PutAccount(inactive);
        AccountConfig old = account;
        old.email = "u@b.c";
        // The first number lies above the 1000000 that Login sends as "Velmo-version". A sign-in
        // to this account is answered with 5 and the URL given here.
        old.update = {1020003, "http://h/VelmoSetup.bin", 99, true};
        store_->PutAccount(old);
        const std::string reply = Login("a@b.c", "pw", "M1", 2);
        // std::stoi throws on "<missing>", so a sign-in that gives no session fails the test here
        // instead of leaving session_ at 0.
        session_ = std::stoi(Element(reply, "session-id"));
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Signs in and returns the whole reply. It does not touch session_, so a test can sign in
    // another account and still send its next requests as the first one.
    std::string Login(const std::string& email, const std::string& password,
                      const std::string& machine, int level)
    {
        return HandleLoginRequest(*store_, Request("Login", {{"login-level", std::to_string(level)},
                                                             {"Velmo-version", "1000000"},
                                                             {"machine-guid", machine},
                                                             {"computer-name", "desk"},
                                                             {"emailaddress", email},
                                                             {"password", password}}));
    }
    // The session goes in twice, as a parameter of the document and as the id from the query,
    // because the handler is given both. Here they agree; SessionMustMatchAndBeCurrent builds its
    // request by hand to make them differ.
    std::string Network(const std::string& name,
                        std::vector<std::pair<std::string, std::string>> params)
    {
        params.insert(params.begin(), {"session-id", std::to_string(session_)});
        return HandleNetworkRequest(*store_, session_, Request(name, std::move(params)));
    }

    // One file of an unchanged-file list, as the client writes it: the path as Base64 of its
    // UTF-16LE bytes.
    static std::string ListedFile(const std::u16string& path, const char* value)
    {
        std::string bytes;
        // The low byte goes first: U+00FC becomes FC 00. A character beyond U+FFFF is already two
        // units in the string, so U+1F600 (D83D DE00) becomes 3D D8 00 DE.
        for (const char16_t unit : path) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        // Only the path is encoded. The value goes in as it is, so callers must pass text that
        // needs no XML escaping.
        return "<file>\r\n<filefullpath>" + Base64Encode(bytes) +
               "</filefullpath>\r\n<version-value>" + value +
               "</version-value>\r\n<folder-id>F</folder-id>\r\n</file>\r\n";
    }
    // Sends M1's unchanged-file list of that run in one block; the block result.
    std::string SendUnchangedList(const std::string& time, const std::string& files)
    {
        // The run's time stands both in the list itself and in the request's "backuptime";
        // building both from one argument keeps them equal.
        const std::string list = "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<BUS>\r\n"
                                 "<BUSGUID>M1</BUSGUID>\r\n<backuptime>" +
                                 time + "</backuptime>\r\n<filelist>\r\n" + files +
                                 "</filelist>\r\n</BUS>\r\n</qvp>";
        // With a single block, the block size equals the size of the whole list, so a list that is
        // accepted is complete at once and answers "2", not the "1" of a block with more to
        // follow.
        return Element(Network("UploadUnchangedList", {{"machine-guid", "M1"},
                                                       {"blockindex", "0"},
                                                       {"totalblocks", "1"},
                                                       {"assetsize", std::to_string(list.size())},
                                                       {"blocksize", std::to_string(list.size())},
                                                       {"backuptime", time},
                                                       {"blockpayload", Base64Encode(list)}}),
                       "blockresult");
    }

    // A transfer request of M1's run at 2026-01-03 03:04:05, with the parameters CreateUpload
    // and UploadBlock share; the reply's XML.
    std::string Transfer(const std::string& name,
                         std::vector<std::pair<std::string, std::string>> params,
                         std::string_view data, size_t assetSize = 2 * kBlockSize + 1000)
    {
        // Rounds up, so a last partial block counts. The default size of two blocks and 1000 bytes
        // gives 3, and a size of 0 gives no blocks.
        const size_t blocks = (assetSize + kBlockSize - 1) / kBlockSize;
        // These go behind the caller's own parameters, so a caller overrides one simply by passing
        // it. SendBlock does this with "blocksize", which for a short last block is less than
        // kBlockSize.
        for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"session-id", std::to_string(session_)},
                 {"machine-guid", "M1"},
                 {"backuptime", "2026-01-03 03:04:05"},
                 {"assetsize", std::to_string(assetSize)},
                 {"totalblocks", std::to_string(blocks)},
                 {"blocksize", std::to_string(kBlockSize)}}) {
            params.emplace_back(key, value); // the first of a name counts
        }
        return HandleTransferRequest(*store_, session_, Request(name, std::move(params)), data, {})
            .xml;
    }
    // Block `index` of the package, for upload `id`.
    std::string SendBlock(const std::string& id, const std::string& package, size_t index)
    {
        // substr stops at the end of the package, so the last block comes out short: index 2 of a
        // package of two blocks and 1000 bytes has 1000 bytes. An index past the end would throw.
        const std::string block = package.substr(index * kBlockSize, kBlockSize);
        // Eight hex digits and the terminator. The checksum has 32 bits, so zero padding to eight
        // digits gives exactly that length.
        char crc[9];
        std::snprintf(crc, sizeof(crc), "%08lX",
                      crc32(0L, reinterpret_cast<const Bytef*>(block.data()), uInt(block.size())));
        // The checksum and size are taken from the block actually sent, so altered bytes still
        // make a consistent request. The package size is passed on so that "assetsize" and
        // "totalblocks" describe this package and not Transfer's default.
        return Transfer("UploadBlock",
                        {{"clientupload-id", id},
                         {"blockindex", std::to_string(index)},
                         {"start-offset", std::to_string(index * kBlockSize)},
                         {"blocksize", std::to_string(block.size())},
                         {"blockCRC", crc}},
                        block, package.size());
    }
    // A file that does not exist reads as an empty string, so a missing package shows up as a
    // mismatch in the comparison.
    static std::string ReadFile(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The store's root. Tests look directly into uploads/ (partial data), packages/ (complete
    // data) and unchanged/ (lists) below it.
    fs::path folder_;
    std::unique_ptr<BackupStore> store_;
    // The session that Network and Transfer speak for. A test may replace it to act for another
    // account.
    int32_t session_ = 0;
};

TEST_F(Handlers, SignInOutcomes)
{
    struct Case {
        const char* email;
        const char* password;
        const char* machine;
        int level;
        const char* result;
    };
    for (const Case c : {Case{"a@b.c", "pw", "M1", 1, "1"},  // known machine, no password
                         Case{"a@b.c", "", "M9", 1, "9"},    // automatic, unknown machine
                         Case{"a@b.c", "bad", "M1", 2, "2"}, // wrong password
                         Case{"x@b.c", "pw", "M1", 2, "2"},  // unknown e-mail
                         Case{"o@b.c", "pw", "M1", 2, "3"},  // machine of another account
                         Case{"i@b.c", "pw", "M5", 2, "12"}, // inactive account
                         Case{"a@b.c", "pw", "M2", 2, "1"},  // second machine
                         Case{"a@b.c", "pw", "M3", 2, "4"}}) // over the machine limit
        EXPECT_EQ(Element(Login(c.email, c.password, c.machine, c.level), "action-result"),
                  c.result)
            << c.email << " " << c.machine;

    // Being told to update is not a plain refusal: the reply still opens a session and carries its
    // secret, but it leaves out "zip-passwd".
    const std::string update = Login("u@b.c", "pw", "M7", 2);
    EXPECT_EQ(Element(update, "action-result"), "5");
    EXPECT_EQ(Element(update, "download-url"), "http://h/VelmoSetup.bin");
    EXPECT_NE(Element(update, "session-secret"), "<missing>"); // the update download needs it
    EXPECT_EQ(Element(update, "zip-passwd"), "<missing>");
}

// Follows one backup of M1 from its folder list through its files to the mark that it is done. The
// steps share the store, so later expectations rest on what earlier steps recorded.
TEST_F(Handlers, FolderListsAndRestorePoints)
{
    EXPECT_EQ(Element(Network("RequestMachineList", {{"machine-guid", "M1"}}), "machine-name"),
              "desk");
    // Folders travel in fields of their own and not among the parameters, so this request is built
    // by hand instead of through Network.
    ProtocolRequest upload = Request("UploadFolderList", {{"session-id", std::to_string(session_)},
                                                          {"machine-guid", "M1"},
                                                          {"backuptime", "2026-01-02 03:04:05"}});
    upload.hasFolderList = true;
    upload.folders = {{"1", "C:/Docs"}, {"2", "D:/Photos & more"}};
    EXPECT_EQ(Element(HandleNetworkRequest(*store_, session_, upload), "action-result"), "1");

    // The list of that backup, or of the latest one before the asked time.
    for (const char* time : {"2026-01-02 03:04:05", "2026-05-01 00:00:00"}) {
        // The second time has no backup of its own and must be given the list of 2026-01-02, the
        // latest one before it.
        const std::string list =
            Network("RequestFolderList", {{"machine-guid", "M1"}, {"timestamp", time}});
        EXPECT_EQ(Element(list, "list-items"), "2");
        // The ampersand in the path has to come back escaped, or the reply would not be
        // well-formed XML.
        EXPECT_NE(list.find("<folder>\r\n<id>2</id>\r\n<path>D:/Photos &amp; more</path>"),
                  std::string::npos)
            << list;
    }
    // A time before the first backup gives an empty list and not an error.
    EXPECT_EQ(Element(Network("RequestFolderList",
                              {{"machine-guid", "M1"}, {"timestamp", "2025-01-01 00:00:00"}}),
                      "list-items"),
              "0");

    // The client reads a point's backup number as the count of files it can restore from it.
    Machine* machine = store_->FindMachine("M1");
    ASSERT_NE(machine, nullptr);
    // These versions go straight into the machine, without an upload. They carry the same time as
    // the folder list, so they count towards that one restore point, and its number becomes 2.
    for (const char* path : {"/docs/a.txt", "/docs/b.txt"}) {
        FileVersion file;
        file.path = path;
        file.versionValue = "1";
        file.backupTime = "2026-01-02 03:04:05";
        file.lastModifyTime = "2026-01-01 00:00:00";
        machine->files.push_back(file);
    }
    const std::string points =
        Network("RequestTimestampList", {{"machine-guid", "M1"},
                                         {"backupsetguid", "M1"},
                                         {"cache-timestamp", "1970-01-01 08:00:00"}});
    EXPECT_EQ(Element(points, "list-items"), "1");
    EXPECT_EQ(Element(points, "backuptime"), "2026-01-02 03:04:05");
    EXPECT_EQ(Element(points, "backup-number"), "2");
    // The client shows 2 as ready and 1 as still being prepared.
    EXPECT_EQ(Element(points, "status"), "1") << "no BackingUpDone yet";
    // The last argument marks the run as finished, which turns the same point's status from 1 to
    // 2.
    store_->TouchRestorePoint(*machine, "2026-01-02 03:04:05", true);
    EXPECT_EQ(Element(Network("RequestTimestampList", {{"machine-guid", "M1"},
                                                       {"backupsetguid", "M1"},
                                                       {"cache-timestamp", "1970-01-01 08:00:00"}}),
                      "status"),
              "2")
        << "after BackingUpDone";

    // Another account's machine is a deleted computer to this session.
    Login("o@b.c", "pw", "MO", 2);
    EXPECT_EQ(Element(Network("RequestFolderList",
                              {{"machine-guid", "MO"}, {"timestamp", "2026-01-02 03:04:05"}}),
                      "action-result"),
              "9");
}

// Pages count from 0, as the client asks for them, and each reply names the page asked for:
// a restore point of 102 files comes as 100 and 2.
TEST_F(Handlers, FileListPagesCountFromZero)
{
    Machine* machine = store_->FindMachine("M1");
    ASSERT_NE(machine, nullptr);
    for (int i = 0; i < 102; ++i) {
        FileVersion file;
        // Starting at 1000 gives all names the same length, so their text order is also their
        // number order: 1000 to 1101. Counting from 0 would put "10" before "2" and change which
        // file begins the second page.
        file.path = "/docs/" + std::to_string(1000 + i) + ".txt";
        file.versionValue = "1";
        file.backupTime = "2026-01-02 03:04:05";
        file.lastModifyTime = "2026-01-01 00:00:00";
        file.backupFileSize = 10;
        file.assetSize = 10;
        machine->files.push_back(file);
    }
    auto page = [&](const char* number) {
        return Network("RequestFileList", {{"machine-guid", "M1"},
                                           {"backupsetguid", "M1"},
                                           {"timestamp", "2026-01-02 03:04:05"},
                                           {"page-number", number},
                                           {"perpage-rowcount", "100"}});
    };
    // Counts the files in a reply. The closing bracket in the search text keeps "<filefullpath>"
    // from being counted as well.
    auto files = [](const std::string& xml) {
        size_t count = 0;
        for (size_t at = xml.find("<file>"); at != std::string::npos;
             at = xml.find("<file>", at + 1))
            ++count;
        return count;
    };
    // With 100 rows to a page, page 0 holds files 0 to 99 and page 1 files 100 and 101. Page 2
    // would begin at 200, past the end: it is empty, yet it still reports the total of 102 and its
    // own number.
    const struct {
        const char* asked;
        size_t files;
        const char* first;
    } pages[] = {{"0", 100, "/docs/1000.txt"}, {"1", 2, "/docs/1100.txt"}, {"2", 0, ""}};
    for (const auto& expected : pages) {
        const std::string reply = page(expected.asked);
        EXPECT_EQ(Element(reply, "total-files"), "102") << expected.asked;
        EXPECT_EQ(Element(reply, "page-number"), expected.asked);
        EXPECT_EQ(files(reply), expected.files) << expected.asked;
        // The empty page has no first path to look for.
        if (expected.files != 0) {
            EXPECT_NE(reply.find(expected.first), std::string::npos) << expected.asked;
        }
    }
    EXPECT_EQ(files(page("-1")), 100u) << "a negative page reads as the first";
}

// A listing read page by page works its point out once, and still sees every version and list
// recorded between two pages.
TEST_F(Handlers, FileListPagesShareOnePointUntilItChanges)
{
    const char* time = "2026-01-02 03:04:05";
    Machine* machine = store_->FindMachine("M1");
    ASSERT_NE(machine, nullptr);
    auto add = [&](const std::string& path, const char* value, const char* when) {
        FileVersion file;
        file.path = path;
        file.versionValue = value;
        file.backupTime = when;
        machine->files.push_back(file);
    };
    for (int i = 0; i < 250; ++i)
        add("/docs/" + std::to_string(1000 + i) + ".txt", "1", time);
    auto page = [&](int number) {
        return Network("RequestFileList", {{"machine-guid", "M1"},
                                           {"backupsetguid", "M1"},
                                           {"timestamp", time},
                                           {"page-number", std::to_string(number)},
                                           {"perpage-rowcount", "100"}});
    };
    // Only the difference counts, so work done for earlier requests does not disturb the check.
    const uint64_t before = store_->RestorePointsWorkedOut();
    for (int number = 0; number < 3; ++number)
        EXPECT_EQ(Element(page(number), "total-files"), "250");
    // The three pages hold 100, 100 and 50 files and must come from one computation.
    EXPECT_EQ(store_->RestorePointsWorkedOut() - before, 1u);

    // A version recorded meanwhile, in room the versions already had.
    machine->files.reserve(machine->files.size() + 8);
    // Reserving room may itself move the versions in memory, so the point is asked for once more
    // in the new place. The add that follows then needs no new memory: a cache that watched only
    // the vector's address would miss it.
    EXPECT_EQ(Element(page(0), "total-files"), "250");
    add("/docs/0999.txt", "1", time);
    std::string first = page(0);
    EXPECT_EQ(Element(first, "total-files"), "251");
    // "0999" sorts before "1000", so the new file has to lead the first page and not follow at the
    // end of the last.
    EXPECT_EQ(Element(first, "filefullpath"), "/docs/0999.txt");
    add("/docs/0998.txt", "2", "2026-01-03 00:00:00"); // a later point's file stays out
    EXPECT_EQ(Element(page(2), "total-files"), "251");

    // A list of unchanged files names an older version into the point.
    add("/old.txt", "7", "2025-12-01 00:00:00");
    // The old version lies before the point's time and no list names it yet, so it does not count.
    EXPECT_EQ(Element(page(2), "total-files"), "251");
    ASSERT_EQ(SendUnchangedList(time, ListedFile(u"/old.txt", "7")), "2");
    const std::string last = page(2);
    // The list names "/old.txt" with the value 7, which brings that version into the point. It
    // sorts behind all the "/docs/" paths, so it is the last file of page 2.
    EXPECT_EQ(Element(last, "total-files"), "252");
    EXPECT_NE(last.find("<filefullpath>/old.txt</filefullpath>"), std::string::npos);
}

// A signature query answers with the path's newest version (the later recorded of two alike),
// also for versions recorded after the path was first asked for.
TEST_F(Handlers, SignatureQueryAnswersTheNewestVersion)
{
    Machine* machine = store_->FindMachine("M1");
    ASSERT_NE(machine, nullptr);
    auto add = [&](const char* path, const char* value, const char* when) {
        FileVersion file;
        file.path = path;
        file.versionValue = value;
        file.backupTime = when;
        machine->files.push_back(file);
    };
    // Joins the number of answers and the value into one string: "1:2" is one file with value 2,
    // and "0:<missing>" is a path without a version.
    auto newest = [&](const char* path) {
        const std::string reply =
            Network("QueryFileSignature", {{"machine-guid", "M1"}, {"filefullpath", path}});
        return Element(reply, "total-files") + ":" + Element(reply, "version-value");
    };
    // Other paths, so that the query has to pick the right one among many.
    for (int i = 0; i < 20; ++i)
        add(("/t/f" + std::to_string(i)).c_str(), "1", "2026-01-01 00:00:00");
    add("/t/a.txt", "1", "2026-01-02 00:00:00");
    // Both paths are asked for before more versions arrive, so whatever the store remembers from
    // these answers has to follow the additions below.
    EXPECT_EQ(newest("/t/a.txt"), "1:1");
    EXPECT_EQ(newest("/t/none.txt"), "0:<missing>");
    // The versions pile up from step to step. The time decides and not the value: 3 is recorded
    // after 2 but is older, so 2 stays the answer. Then 4 has the same time as 2 and wins because
    // it was recorded later.
    const struct {
        const char* value;
        const char* when;
        const char* answer;
    } steps[] = {{"2", "2026-01-03 00:00:00", "1:2"},  // newer
                 {"3", "2026-01-01 12:00:00", "1:2"},  // older, recorded later
                 {"4", "2026-01-03 00:00:00", "1:4"}}; // as new, recorded later
    for (const auto& step : steps) {
        add("/t/a.txt", step.value, step.when);
        EXPECT_EQ(newest("/t/a.txt"), step.answer) << step.value;
    }
    // The earlier answer that this path has no version must not stick.
    add("/t/none.txt", "9", "2026-01-01 00:00:00");
    EXPECT_EQ(newest("/t/none.txt"), "1:9");
}

// A block is answered with "1" when it is taken and more must follow, with "2" when it completes
// the list, and with "0" when it is refused.
TEST_F(Handlers, UnchangedListArrivesInOrderedBlocks)
{
    // 10240 + 10240 + 2 + 1 = 20483 bytes, so the third block has 3. The zero byte at the end
    // would be lost if a block were handled as a C string, and the sizes would no longer add up.
    const std::string text = std::string(10240, 'a') + std::string(10240, 'b') + "cc" + '\0';
    // An asset size of 0 stands for the size of the whole text; the single-block cases below pass
    // their own.
    auto block = [&](int index, const std::string& bytes, const std::string& total = "3",
                     size_t asset = 0) {
        return Element(Network("UploadUnchangedList",
                               {{"machine-guid", "M1"},
                                {"blockindex", std::to_string(index)},
                                {"totalblocks", total},
                                {"assetsize", std::to_string(asset ? asset : text.size())},
                                {"blocksize", std::to_string(bytes.size())},
                                {"backuptime", "2026-01-02 03:04:05"},
                                {"blockpayload", Base64Encode(bytes)}}),
                       "blockresult");
    };
    const std::string b0 = text.substr(0, 10240);
    const std::string b1 = text.substr(10240, 10240);
    const std::string b2 = text.substr(20480);
    EXPECT_EQ(block(0, b0), "1");
    EXPECT_EQ(block(2, b2), "0") << "block 1 is missing";
    // After the refusal the list is sent again from its first block, which must be taken although
    // a block 0 has come before.
    EXPECT_EQ(block(0, b0), "1");
    EXPECT_EQ(block(1, b1), "1");
    // The same block that was refused above completes the list now that block 1 is there: the
    // three blocks add up to the 20483 bytes announced.
    EXPECT_EQ(block(2, b2), "2");
    EXPECT_EQ(block(0, b0, "1", 10240), "2");
    // The only block brings 10240 bytes where 10241 are announced, so it is refused although it is
    // the last one expected.
    EXPECT_EQ(block(0, b0, "1", 10241), "0") << "size does not add up";
}

// Two servers in one process (tests run several) keep their half-sent lists apart.
TEST_F(Handlers, UnchangedListBlocksStayWithTheirServer)
{
    const fs::path otherFolder = folder_.string() + "-other";
    // This folder lies beside folder_ and not in it, so TearDown does not reach it. The test
    // empties it first and removes it at the end.
    fs::remove_all(otherFolder);
    BackupStore other(otherFolder);
    std::string error;
    ASSERT_TRUE(other.Load(&error)) << error;
    AccountConfig account;
    account.email = "a@b.c";
    account.password = "pw";
    other.PutAccount(account);
    // The e-mail and the machine are the same as in the fixture's store on purpose, so nothing but
    // the store itself can tell the two lists apart. The Login helper is tied to store_, hence the
    // request by hand.
    const std::string login = HandleLoginRequest(other, Request("Login", {{"login-level", "2"},
                                                                          {"machine-guid", "M1"},
                                                                          {"emailaddress", "a@b.c"},
                                                                          {"password", "pw"}}));
    const int32_t otherSession = std::stoi(Element(login, "session-id"));

    auto block = [&](BackupStore& store, int32_t session, int index, const std::string& bytes) {
        return Element(HandleNetworkRequest(
                           store, session,
                           Request("UploadUnchangedList", {{"session-id", std::to_string(session)},
                                                           {"machine-guid", "M1"},
                                                           {"blockindex", std::to_string(index)},
                                                           {"totalblocks", "2"},
                                                           {"assetsize", "4"},
                                                           {"blocksize", "2"},
                                                           {"backuptime", "2026-01-02 03:04:05"},
                                                           {"blockpayload", Base64Encode(bytes)}})),
                       "blockresult");
    };
    // The two lists are sent in turns. If their blocks were kept in one place under the machine
    // and time, "xx" would replace or join "aa" before "bb" arrives, and the stored lists would
    // come out mixed.
    EXPECT_EQ(block(*store_, session_, 0, "aa"), "1");
    EXPECT_EQ(block(other, otherSession, 0, "xx"), "1");
    EXPECT_EQ(block(*store_, session_, 1, "bb"), "2");
    EXPECT_EQ(block(other, otherSession, 1, "yy"), "2");

    auto stored = [](BackupStore& store, const fs::path& folder) {
        const Machine* machine = store.FindMachine("M1");
        if (machine == nullptr || machine->unchangedLists.size() != 1)
            return std::string("<none>");
        std::ifstream in(folder / "unchanged" / machine->unchangedLists[0], std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    EXPECT_EQ(stored(*store_, folder_), "aabb");
    EXPECT_EQ(stored(other, otherFolder), "xxyy");
    fs::remove_all(otherFolder);
}

// GUIDs come from clients: two that differ only in characters unsafe in a file name must not
// share a stored list.
TEST_F(Handlers, UnchangedListsOfLookAlikeMachinesStayApart)
{
    // Replacing the slash by an underscore would turn "A/B" into "A_B". Writing it as an
    // underscore and its hex code 2F would turn it into "A_2FB". The file names have to stay apart
    // under both schemes.
    const std::map<std::string, std::string> lists = {{"A/B", "list of the slash machine"},
                                                      {"A_B", "list of the underscore machine"},
                                                      {"A_2FB", "list of the escape look-alike"}};
    const char* emails[] = {"a@b.c", "o@b.c", "u@b.c"};
    size_t n = 0;
    for (const auto& [guid, text] : lists) {
        session_ = std::stoi(Element(Login(emails[n++], "pw", guid, 2), "session-id"));
        ASSERT_EQ(
            Element(Network("UploadUnchangedList", {{"machine-guid", guid},
                                                    {"blockindex", "0"},
                                                    {"totalblocks", "1"},
                                                    {"assetsize", std::to_string(text.size())},
                                                    {"blocksize", std::to_string(text.size())},
                                                    {"backuptime", "2026-01-02 03:04:05"},
                                                    {"blockpayload", Base64Encode(text)}}),
                    "blockresult"),
            "2")
            << guid;
    }
    // The lists are compared only after all three have been sent, so one that overwrote another is
    // noticed.
    for (const auto& [guid, text] : lists) {
        const Machine* machine = store_->FindMachine(guid);
        ASSERT_NE(machine, nullptr);
        ASSERT_EQ(machine->unchangedLists.size(), 1u);
        std::ifstream in(folder_ / "unchanged" / machine->unchangedLists[0], std::ios::binary);
        const std::string stored{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(stored, text) << guid;
    }
}

// A restore point is what its run sent: the versions it uploaded and the files its unchanged
// list names. A file deleted before the run is in neither and must not come back.
TEST_F(Handlers, ARestorePointHoldsItsUploadsAndTheFilesItsListNames)
{
    const char* first = "2026-01-02 03:04:05";
    const char* second = "2026-01-03 03:04:05";
    // The second character lies outside the 16-bit range: two units in the list's UTF-16 but the
    // four bytes F0 9F 98 80 in the UTF-8 path. The two match only if the server joins the pair
    // when it converts the path.
    const std::u16string odd = u"/t/\u00fc\U0001F600.txt";
    const std::string oddUtf8 = "/t/\xC3\xBC\xF0\x9F\x98\x80.txt";
    // Takes the machine as an argument because the reloaded store below needs the same versions
    // again.
    auto addVersions = [&](Machine& machine) {
        auto add = [&](const std::string& path, const char* value, const char* time) {
            FileVersion file;
            file.path = path;
            file.versionValue = value;
            file.backupTime = time;
            file.lastModifyTime = "2026-01-01 00:00:00";
            machine.files.push_back(file);
        };
        add("/t/a.txt", "1", first);
        add("/t/b.txt", "2", first);
        add("/t/gone.txt", "3", first);
        add(oddUtf8, "4", first);
        add("/t/b.txt", "5", second); // edited
    };
    Machine* machine = store_->FindMachine("M1");
    ASSERT_NE(machine, nullptr);
    addVersions(*machine);
    {
        // The lock ends with the braces: the handlers called next lock the store themselves.
        std::scoped_lock lock(store_->Mutex());
        store_->TouchRestorePoint(*machine, first, true);
    }

    // The second run's list.
    ASSERT_EQ(SendUnchangedList(second, ListedFile(u"/t/a.txt", "1") + ListedFile(odd, "4") +
                                            ListedFile(u"/t/never-sent.txt", "6")),
              "2");

    // Collects a point's files as path and value. A path served twice would collapse into one
    // entry here; the backup numbers checked further down would still show it.
    auto served = [&](const char* time) {
        const std::string reply =
            Network("RequestFileList",
                    {{"machine-guid", "M1"}, {"backupsetguid", "M1"}, {"timestamp", time}});
        std::map<std::string, std::string> files; // path -> version value
        for (size_t at = reply.find("<file>"); at != std::string::npos;
             at = reply.find("<file>", at + 1))
            files[Element(reply.substr(at), "filefullpath")] =
                Element(reply.substr(at), "version-value");
        return files;
    };
    // The first point keeps b.txt at value 2, although a later run has recorded value 5.
    const std::map<std::string, std::string> atFirst = {
        {"/t/a.txt", "1"}, {"/t/b.txt", "2"}, {"/t/gone.txt", "3"}, {oddUtf8, "4"}};
    // a.txt and the odd path come from the list, and b.txt from the run's own upload. gone.txt is
    // in neither. never-sent.txt is in the list but has no recorded version, so there is nothing
    // to serve for it.
    const std::map<std::string, std::string> atSecond = {
        {"/t/a.txt", "1"}, {"/t/b.txt", "5"}, {oddUtf8, "4"}};
    EXPECT_EQ(served(first), atFirst);
    EXPECT_EQ(served(second), atSecond);
    const std::string points =
        Network("RequestTimestampList", {{"machine-guid", "M1"},
                                         {"backupsetguid", "M1"},
                                         {"cache-timestamp", "1970-01-01 08:00:00"}});
    const size_t secondPoint = points.find(second);
    ASSERT_NE(secondPoint, std::string::npos);
    EXPECT_EQ(Element(points, "backup-number"), "4");
    // Cutting the reply at the second time makes Element pass over the first point's number and
    // find the one that follows this time.
    EXPECT_EQ(Element(points.substr(secondPoint), "backup-number"), "3");

    // A restarted server reads the stored list again.
    BackupStore reloaded(folder_);
    std::string error;
    ASSERT_TRUE(reloaded.Load(&error)) << error;
    Machine* again = reloaded.FindMachine("M1");
    ASSERT_NE(again, nullptr);
    // Clearing first gives the reloaded machine exactly the same five versions, whatever it has
    // read from disk. Only the list itself has to come from the stored file.
    again->files.clear();
    addVersions(*again);
    std::set<std::string> paths;
    for (const FileVersion* file : reloaded.FilesOfRestorePoint(*again, *TimeKey(second)))
        paths.insert(file->path);
    EXPECT_EQ(paths, (std::set<std::string>{"/t/a.txt", "/t/b.txt", oddUtf8}));
}

// A cancelled run's partial uploads are never taken up again: its cancel report lets go of
// them, and of no other run's.
TEST_F(Handlers, BackingCancelReleasesThatRunsPartialUploads)
{
    // Opens an upload of one block and writes its data without finishing it, which leaves a .part
    // file. The id is copied out while the lock is held, so no reference to the upload outlives
    // it.
    auto open = [&](const char* path, const char* time) {
        FileVersion version;
        version.path = path;
        version.backupTime = time;
        version.assetSize = 5;
        std::scoped_lock lock(store_->Mutex());
        Upload& upload = store_->NewUpload("M1", version, 1);
        EXPECT_TRUE(store_->WriteBlock(upload, 0, "hello"));
        return upload.id;
    };
    // Both uploads belong to M1 and differ in their run's time, which is what the cancel report
    // has to go by.
    const int32_t cancelled = open("/t/a.bin", "2026-01-03 03:04:05");
    const int32_t other = open("/t/b.bin", "2026-01-02 03:04:05");
    const TransferBody reply =
        HandleTransferRequest(*store_, session_,
                              Request("BackingCancel", {{"session-id", std::to_string(session_)},
                                                        {"machine-guid", "M1"},
                                                        {"filefullpath", ""},
                                                        {"backuptime", "2026-01-03 03:04:05"}}),
                              "", {});
    EXPECT_EQ(Element(reply.xml, "action-result"), "1");
    // The upload has to be gone from the store's records as well as from the disk, and the other
    // run's upload has to stay in both.
    EXPECT_EQ(store_->FindUpload(cancelled), nullptr);
    EXPECT_FALSE(fs::exists(folder_ / "uploads" / (std::to_string(cancelled) + ".part")));
    EXPECT_NE(store_->FindUpload(other), nullptr);
    EXPECT_TRUE(fs::exists(folder_ / "uploads" / (std::to_string(other) + ".part")));
}

// Uploads whose blocks arrive side by side, as several upload tasks send them: each package
// is whole, nothing is left in uploads/, and a block sent again after the last one changes
// nothing.
TEST_F(Handlers, UploadsSideBySideArriveWhole)
{
    constexpr int kUploads = 8;
    const size_t size = 2 * kBlockSize + 1000;
    // The vectors get their full size before the threads start, so each thread writes only to its
    // own elements and nothing is moved in memory. That is why they need no lock.
    std::vector<std::string> packages(kUploads);
    std::vector<std::string> ids(kUploads);
    std::vector<std::string> results(kUploads);
    for (int u = 0; u < kUploads; ++u) {
        // Each upload gets its own byte pattern: the first begins 0, 7, 14 and the second 13, 20,
        // 27. A block that lands in the wrong package therefore changes its content.
        for (size_t i = 0; i < size; ++i)
            packages[u] += static_cast<char>((i * 7 + u * 13) % 251);
    }
    std::vector<std::thread> threads;
    for (int u = 0; u < kUploads; ++u) {
        // The number is captured by value, since the loop goes on changing its own u while the
        // threads run.
        threads.emplace_back([&, u] {
            const std::string path = "/t/side" + std::to_string(u);
            ids[u] = Element(Transfer("CreateUpload", {{"filefullpath", path}}, ""),
                             "clientupload-id");
            // Within one upload the blocks go in order; only the uploads overlap. The results are
            // collected as text and checked after the join: "1" and "1" for blocks with more to
            // follow and "2" for the last give "112".
            for (size_t index = 0; index < 3; ++index)
                results[u] += Element(SendBlock(ids[u], packages[u], index), "blockresult");
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int u = 0; u < kUploads; ++u) {
        EXPECT_EQ(results[u], "112") << u;
        EXPECT_EQ(ReadFile(folder_ / "packages" / (ids[u] + ".pkg")), packages[u]) << u;
    }
    EXPECT_TRUE(fs::is_empty(folder_ / "uploads"));
    // SendBlock computes the checksum from the changed bytes, so the block is valid in itself. It
    // is answered with 10 because its upload is no longer open, and the finished package stays as
    // it was.
    std::string changed = packages[0];
    changed[5] ^= 1;
    EXPECT_EQ(Element(SendBlock(ids[0], changed, 0), "blockresult"), "10");
    EXPECT_EQ(ReadFile(folder_ / "packages" / (ids[0] + ".pkg")), packages[0]);
}

// A block is written without the store's lock: when its upload is dropped meanwhile, the block
// counts for nothing and leaves no file behind (its file is made after the drop here).
TEST_F(Handlers, ABlockWrittenWhileItsUploadIsDroppedLeavesNothing)
{
    const std::string package(2 * kBlockSize + 1000, 'p');
    const std::string id =
        Element(Transfer("CreateUpload", {{"filefullpath", "/t/dropped"}}, ""), "clientupload-id");
    std::shared_ptr<UploadFiles> files;
    {
        std::scoped_lock lock(store_->Mutex());
        // Takes a share in the upload's files while the lock is held, since the upload must be
        // looked up under it. The share keeps the files' mutex alive after the upload is dropped.
        files = store_->FilesOf(*store_->FindUpload(std::stoi(id)));
    }
    ASSERT_TRUE(files);
    std::string result;
    {
        // The block waits for its upload's files, then the upload is dropped.
        std::unique_lock held(files->mutex);
        // The sender looks up its upload and then stops at the files' mutex, which this thread
        // holds.
        std::thread sender([&] { result = SendBlock(id, package, 0); });
        // A third owner, beside the store and this test, means that the sender has taken the
        // files. The wait ends after 2000 rounds of 5 ms, about 10 seconds, so a sender that never
        // gets there fails the test instead of hanging it.
        for (int waited = 0; waited < 2000 && files.use_count() < 3; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // This must not be an assertion that returns: leaving the block with the sender not yet
        // joined would end the whole process.
        EXPECT_EQ(files.use_count(), 3) << "the block did not reach its write";
        // The drop is answered while this thread still holds the files' mutex, so it must not wait
        // for the block's write.
        EXPECT_EQ(Element(Transfer("DeleteFile", {{"filefullpath", "/t/dropped"}}, ""),
                          "action-result"),
                  "1");
        // The mutex has to be free before the join, because the sender cannot finish without it.
        held.unlock();
        sender.join();
    }
    EXPECT_EQ(Element(result, "blockresult"), "10");
    EXPECT_EQ(store_->FindUpload(std::stoi(id)), nullptr);
    // The test gives up its own share first, so the folder is checked when nothing here holds the
    // files any more.
    files.reset();
    EXPECT_TRUE(fs::is_empty(folder_ / "uploads"));
}

// A download finds its version among many, the latest of two alike, and one recorded after
// earlier downloads; a version the machine does not have gives no block.
TEST_F(Handlers, DownloadsFindTheirVersion)
{
    // Stores a finished version by way of a one-block upload. Opening, writing and finishing
    // happen under one lock, since the upload is used by reference throughout.
    auto record = [&](const char* path, const char* value, const char* bytes) {
        FileVersion version;
        version.path = path;
        version.versionValue = value;
        version.assetSize = 5;
        std::scoped_lock lock(store_->Mutex());
        Upload& upload = store_->NewUpload("M1", version, 1);
        EXPECT_TRUE(store_->WriteBlock(upload, 0, bytes));
        EXPECT_TRUE(store_->FinishUpload(upload));
    };
    auto download = [&](const char* path, const char* value) {
        // The option set here sends the block in the data part, so its bytes can be compared
        // without decoding Base64. The answer joins result and bytes, such as "1:again"; a refused
        // download gives "0:" with nothing behind it.
        const TransferBody reply = HandleTransferRequest(
            *store_, session_,
            Request("DownloadBlock", {{"session-id", std::to_string(session_)},
                                      {"machine-guid", "M1"},
                                      {"filefullpath", path},
                                      {"version-value", value},
                                      {"blockindex", "0"}}),
            "", {true});
        return Element(reply.xml, "blockresult") + ":" + reply.data;
    };
    for (int i = 0; i < 50; ++i)
        record(("/t/f" + std::to_string(i)).c_str(), "1", "many");
    record("/t/a.txt", "1", "first");
    record("/t/a.txt", "2", "other");
    // The same path and value as the first of these three, so the later package has to win, while
    // value 2 in between stays reachable.
    record("/t/a.txt", "1", "again");
    EXPECT_EQ(download("/t/a.txt", "1"), "1:again");
    EXPECT_EQ(download("/t/a.txt", "2"), "1:other");
    EXPECT_EQ(download("/t/f7", "1"), "1:many");
    // More packages than stay open, read twice over.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(download(("/t/f" + std::to_string(i)).c_str(), "1"), "1:many") << i;
    }
    // Recorded after the downloads above, so a lookup built for them has to take in the new
    // version.
    record("/t/late.txt", "3", "later");
    EXPECT_EQ(download("/t/late.txt", "3"), "1:later");
    EXPECT_EQ(download("/t/late.txt", "4"), "0:");
    // Value 3 exists, but only for late.txt: path and value have to match together.
    EXPECT_EQ(download("/t/a.txt", "3"), "0:");
}

// The client writes the package size as an unsigned 32-bit number: anything else describes no
// package, however the quota sum would come out.
TEST_F(Handlers, CreateUploadRefusesSizesOutsideThirtyTwoBits)
{
    {
        std::scoped_lock lock(store_->Mutex());
        // With 100 bytes in use, a size of -1 would bring the sum to 99 and so pass a check of the
        // quota alone.
        store_->AddUsedSpace("a@b.c", 100);
    }
    // 4294967296 is one more than 32 bits can hold. Read the way ParamInt reads numbers, "1e5"
    // would give 1 and the empty text 0, both within range, so the text itself has to be checked
    // and not just the number taken from it.
    for (const char* size : {"-1", "-50000", "4294967296", "1e5", ""}) {
        const TransferBody reply =
            HandleTransferRequest(*store_, session_,
                                  Request("CreateUpload", {{"session-id", std::to_string(session_)},
                                                           {"machine-guid", "M1"},
                                                           {"filefullpath", "C:/a.txt"},
                                                           {"backuptime", "2026-01-02 03:04:05"},
                                                           {"totalblocks", "0"},
                                                           {"assetsize", size},
                                                           {"blocksize", "40960"}}),
                                  "", {});
        EXPECT_EQ(Element(reply.xml, "action-result"), "0") << size;
        // A refused request must not open an upload, so no id is given either.
        EXPECT_EQ(Element(reply.xml, "clientupload-id"), "<missing>") << size;
    }
}

// Finishing an upload moves its data to packages/ and then records the version; a stop between
// the two must neither lose the package nor leave the upload open, where a re-sent block would
// start a new partial file that later replaces the complete one.
TEST_F(Handlers, APackageMovedButNotRecordedIsTakenUpOnLoad)
{
    FileVersion version;
    version.path = "C:/a.txt";
    version.versionValue = "1";
    version.backupTime = "2026-01-02 03:04:05";
    version.assetSize = 5;
    const std::string upload = std::to_string(store_->NewUpload("M1", version, 1).id);
    ASSERT_TRUE(store_->WriteBlock(*store_->FindUpload(std::stoi(upload)), 0, "hello"));
    // Moves the file by hand to leave the state of a stop halfway: the package is in place, but
    // the upload is still open and the machine has no version for it.
    fs::rename(folder_ / "uploads" / (upload + ".part"), folder_ / "packages" / (upload + ".pkg"));

    // A second store on the same folder stands for the restarted server. It knows only what the
    // first one has written to disk.
    BackupStore reloaded(folder_);
    std::string error;
    ASSERT_TRUE(reloaded.Load(&error)) << error;
    EXPECT_EQ(reloaded.FindUpload(std::stoi(upload)), nullptr);
    const Machine* machine = reloaded.FindMachine("M1");
    ASSERT_NE(machine, nullptr);
    // Exactly one version: the load has to finish what the stop cut off.
    ASSERT_EQ(machine->files.size(), 1u);
    EXPECT_EQ(machine->files[0].package, upload + ".pkg");
    EXPECT_EQ(machine->files[0].versionValue, "1");
    // The 5 bytes are the upload's assetSize, so taking up the package also has to charge it to
    // the account.
    EXPECT_EQ(reloaded.UsedSpace("a@b.c"), 5u);
    uint64_t total = 0;
    EXPECT_EQ(reloaded.ReadPackageBlock(upload + ".pkg", 0, &total),
              std::optional<std::string>("hello"));
}

// Sends the same request three times: with another session in the document than in the query, with
// the right one, and again after all sessions have expired. Only the middle one is served.
TEST_F(Handlers, SessionMustMatchAndBeCurrent)
{
    ProtocolRequest request =
        Request("RequestMachineList", {{"session-id", "12345"}, {"machine-guid", "M1"}});
    EXPECT_EQ(Element(HandleNetworkRequest(*store_, session_, request), "action-result"), "22");
    // Request keeps the order of its parameters, so the first one is the session id.
    request.params[0].second = std::to_string(session_);
    EXPECT_EQ(Element(HandleNetworkRequest(*store_, session_, request), "action-result"), "1");
    {
        // The lock is released before the next request, because the handler takes it itself.
        std::scoped_lock lock(store_->Mutex());
        store_->ExpireAllSessions();
    }
    EXPECT_EQ(Element(HandleNetworkRequest(*store_, session_, request), "action-result"), "22");
    // The request carries none of the block's parameters and is still answered with 22, so the
    // session is checked before them. For UploadBlock the code comes in "blockresult" and not in
    // "action-result".
    const TransferBody transfer = HandleTransferRequest(
        *store_, session_, Request("UploadBlock", {{"session-id", std::to_string(session_)}}), "",
        {});
    EXPECT_EQ(Element(transfer.xml, "blockresult"), "22");
}

} // namespace
} // namespace testserver
