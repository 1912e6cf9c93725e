/*
 * Pins the exact request texts and block data that the protocol encoder produces, and how list
 * text is cut into blocks. The request tests fill a job or request object, pass it with a numeric
 * request id to COnlineStorageAccessProtocol and check the text or bytes that come back. Transfer
 * tests first write a TempFile and open it as a CBlockArrayFile, so sizes, offsets and CRCs come
 * from real file content, while FakeEnvironment supplies fixed values for whatever a job leaves
 * unset. The block payload tests drive CBlockPayload directly, without an encoder.
 */
#include "server/protocol_access.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "catalogue/block_array.h"
#include "catalogue/transfer_job.h"

// Expected request texts are written by hand from the protocol tables; Base64 and CRC-32
// values were computed with Python's base64 and zlib. Tests run with TZ=UTC.
namespace
{

// Fixed answers make the fallbacks visible: 4711 or LOCAL-GUID in a request can only have come
// from here, since no test sets those values in a job.
class FakeEnvironment : public ProtocolEnvironment
{
  public:
    std::int32_t CurrentSessionId() override { return 4711; }
    std::u16string LocalMachineGuid() override { return u"LOCAL-GUID"; }
    std::u16string UpdatePackageUrl() override { return u"https://updates.example/pkg.bin"; }
    std::u16string ReadTotalSpace() override { return u""; }
    void StoreUsedSpace(const std::u16string&) override {}
    std::u16string DefaultErrorDescription() override { return u""; }
};

// Ends each line with CRLF, the last one included, so a comparison with the result also checks the
// line break after the closing tag.
std::u16string Lines(std::initializer_list<const char16_t*> lines)
{
    std::u16string text;
    for (const char16_t* line : lines) {
        text += line;
        text += u"\r\n";
    }
    return text;
}

// A file of n bytes, byte i holding i % 251, in a fresh temporary folder.
class TempFile
{
  public:
    // The period 251 does not divide the 40960-byte block size, so neighbouring blocks start with
    // different bytes: block 1 starts with 40960 % 251 = 47 and block 2 with 81920 % 251 = 94.
    // Data read from a wrong block offset therefore shows up. The stream is a local, so the
    // content is flushed and closed before a test opens the file.
    explicit TempFile(std::size_t n)
    {
        // The process id keeps parallel test runs apart. Within one process only the size tells
        // folders apart, so two objects of equal size must not be alive together: they would share
        // the folder, and the first destructor would delete it for both.
        dir_ = std::filesystem::temp_directory_path() /
               ("velmo_encoder_" + std::to_string(::getpid()) + "_" + std::to_string(n));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "package.zip").string();
        std::ofstream out(path_, std::ios::binary);
        for (std::size_t i = 0; i < n; ++i)
            out.put(static_cast<char>(i % 251));
    }
    // The tests declare the block array after the TempFile, so it is destroyed first and the
    // folder is removed last.
    ~TempFile() { std::filesystem::remove_all(dir_); }
    const std::string& Path() const { return path_; }

  private:
    std::filesystem::path dir_;
    std::string path_;
};

TEST(NetworkRequest, MachineListIsEightExactLines)
{
    CONMRequest request;
    request.m_sessionId = 7;
    request.m_strMachineGuid = u"G";
    std::u16string text;
    ASSERT_EQ(COnlineStorageAccessProtocol().EncodePayload_ONM(request, text, 220), 1);
    EXPECT_EQ(text, Lines({u"<?xml version='1.0'?>", u"<qvp version='1.0'>",
                           u"<protocol-id>RequestMachineList</protocol-id>", u"<protocol-params>",
                           u"<session-id>7</session-id>", u"<machine-guid>G</machine-guid>",
                           u"</protocol-params>", u"</qvp>"}));
}

// Markup characters in text values become three-digit decimal references, for example & turns into
// &#038; and < into &#060;. The same values object then serves three ids, which shows that the id
// alone picks the elements: 201 sends the login fields without a session id, 202 only the session
// id, 213 no parameters.
TEST(LoginRequest, EscapesTextValuesAndKeepsTheCallersPassword)
{
    LoginRequestValues v;
    v.clientVersion = u"1.0.0";
    v.productVersion = 1000000;
    v.loginLevel = 2;
    v.machineGuid = u"M-1";
    v.serialNumber = u"a1b2";
    v.osVersion = u"6.1.7601";
    v.machineEncoding = u"ANSI";
    v.computerName = u"DESK";
    v.emailAddress = u"ann&bob@example.org";
    v.password = u"p&ss'w<rd";
    std::u16string text;
    ASSERT_EQ(COnlineStorageAccessProtocol().EncodePayload_OLM(text, 201, v), 1);
    EXPECT_EQ(text,
              Lines({u"<?xml version='1.0'?>", u"<qvp version='1.0'>",
                     u"<protocol-id>Login</protocol-id>", u"<protocol-params>",
                     u"<velmo-client-version>1.0.0</velmo-client-version>",
                     u"<login-level>2</login-level>", u"<Velmo-version>1000000</Velmo-version>",
                     u"<machine-guid>M-1</machine-guid>", u"<serial-number>a1b2</serial-number>",
                     u"<os-version>6.1.7601</os-version>", u"<machine-encode>ANSI</machine-encode>",
                     u"<computer-name>DESK</computer-name>",
                     u"<emailaddress>ann&#038;bob@example.org</emailaddress>",
                     u"<password>p&#038;ss&#039;w&#060;rd</password>", u"</protocol-params>",
                     u"</qvp>"}));
    // Escaping has to work on a copy; if it changed the caller's field, encoding the same values
    // again would escape the password twice.
    EXPECT_EQ(v.password, u"p&ss'w<rd");

    v.sessionId = 99;
    ASSERT_EQ(COnlineStorageAccessProtocol().EncodePayload_OLM(text, 202, v), 1);
    EXPECT_NE(text.find(u"<protocol-params>\r\n<session-id>99</session-id>\r\n</protocol-params>"),
              std::u16string::npos);
    ASSERT_EQ(COnlineStorageAccessProtocol().EncodePayload_OLM(text, 213, v), 1);
    EXPECT_NE(text.find(u"<protocol-id>CreateBUS</protocol-id>\r\n<protocol-params>\r\n"
                        u"</protocol-params>"),
              std::u16string::npos);
}

// 100000 bytes make three blocks of at most 40960 bytes, so index 2 starts at 2 * 40960 = 81920
// and holds the remaining 18080. The job's file size, 99000, differs from the package size on
// purpose of the check: backupfilesize must come from the job and assetsize from the opened file.
TEST(TransferRequest, UploadBlockOfTheLastBlockOfA100000ByteFile)
{
    TempFile file(100000);
    CBlockArrayFile blocks;
    ASSERT_TRUE(blocks.Open(file.Path(), nullptr));
    CUploadJob job;
    job.m_dwSessionID = 12;
    job.m_strMachineGUID = u"M-1";
    job.m_strBackupSetGUID = u"M-1";
    job.m_strFilePath = u"/home/ann/report.txt";
    job.m_strFolderID = u"3";
    job.SetFileSize(99000);
    job.m_strSignature = u"0cc175b9c0f1b6a831c399e269772661";
    job.m_strZipPassword = u"zp";
    job.m_dwClientUploadID = 555;
    // 1330837567 is 2012-03-04 05:06:07 in UTC; the backup time is 33 seconds later, so swapping
    // the two time elements would fail the comparison.
    job.m_ullLastModifyTime = 1330837567;
    job.m_ullBackupTime = 1330837600;
    job.m_strVersionValue = u"-1";

    COTMOutputPayload payload;
    FakeEnvironment env;
    ASSERT_EQ(COnlineStorageAccessProtocol(&env).EncodePayload_OTM(job, blocks, 2, 205, payload),
              1);
    EXPECT_EQ(payload.m_strText,
              Lines({u"<?xml version='1.0'?>",
                     u"<qvp version='1.0'>",
                     u"<protocol-id>UploadBlock</protocol-id>",
                     u"<protocol-params>",
                     u"<session-id>12</session-id>",
                     u"<multithumbs-package>1</multithumbs-package>",
                     u"<machine-guid>M-1</machine-guid>",
                     u"<is-test>0</is-test>",
                     u"<backupsetguid>M-1</backupsetguid>",
                     u"<filefullpath>L2hvbWUvYW5uL3JlcG9ydC50eHQ=</filefullpath>",
                     u"<folder-id>3</folder-id>",
                     u"<backupfilesize>99000</backupfilesize>",
                     u"<signature>0cc175b9c0f1b6a831c399e269772661</signature>",
                     u"<zip-passwd>zp</zip-passwd>",
                     u"<clientupload-id>555</clientupload-id>",
                     u"<lastmodifytime>2012-03-04 05:06:07</lastmodifytime>",
                     u"<backuptime>2012-03-04 05:06:40</backuptime>",
                     u"<version-value>-1</version-value>",
                     u"<blockindex>2</blockindex>",
                     u"<totalblocks>3</totalblocks>",
                     u"<assetsize>100000</assetsize>",
                     u"<start-offset>81920</start-offset>",
                     u"<blocksize>18080</blocksize>",
                     u"<blockCRC>4A4D761B</blockCRC>",
                     u"</protocol-params>",
                     u"</qvp>"}));
    ASSERT_EQ(payload.m_data.Size(), 18080u);
    // First and last byte prove the range: offset 81920 holds 94 and offset 99999, the final byte
    // of the file, holds 101.
    EXPECT_EQ(payload.m_data.Data()[0], 81920 % 251);
    EXPECT_EQ(payload.m_data.Data()[18079], 99999 % 251);

    // Beyond the last block: nothing to send, the CRC of no bytes.
    COTMOutputPayload beyond;
    // Index 3 would start at 122880, past the end of the file.
    COnlineStorageAccessProtocol(&env).EncodePayload_OTM(job, blocks, 3, 205, beyond);
    EXPECT_NE(beyond.m_strText.find(u"<blocksize>0</blocksize>\r\n<blockCRC>00000000</blockCRC>"),
              std::u16string::npos);
    EXPECT_TRUE(beyond.m_data.Empty());
}

// At open, block 2 ran from 81920 to 100001, which is 18081 bytes; after the cut only 8080 of them
// exist. The encoder must report 0 and hand over no data instead of filling the gap.
TEST(TransferRequest, APackageThatShrankIsNeverSentAsZeros)
{
    TempFile file(100001);
    CBlockArrayFile blocks;
    ASSERT_TRUE(blocks.Open(file.Path(), nullptr));
    std::filesystem::resize_file(file.Path(), 90000); // cut inside block 2 after the open
    CUploadJob job;
    job.m_dwSessionID = 12;
    job.m_strMachineGUID = u"M-1";
    job.m_strFilePath = u"/home/ann/report.txt";
    job.m_strVersionValue = u"-1";
    FakeEnvironment env;
    COTMOutputPayload payload;
    EXPECT_EQ(COnlineStorageAccessProtocol(&env).EncodePayload_OTM(job, blocks, 2, 205, payload),
              0);
    EXPECT_TRUE(payload.m_data.Empty());
    // A whole block before the cut still goes.
    EXPECT_EQ(COnlineStorageAccessProtocol(&env).EncodePayload_OTM(job, blocks, 1, 205, payload),
              1);
    // Block 1 covers 40960 to 81919, wholly below the cut at 90000, so it is still sent at full
    // size.
    EXPECT_EQ(payload.m_data.Size(), 40960u);
}

// Leaves session id and machine GUID unset to force the environment's values, then checks which
// elements, in which order, belong to each request id. The mark set below goes with an expected
// is-test of 1, where the upload block test leaves it alone and expects 0.
TEST(TransferRequest, UploadJobFallbacksAndElementSets)
{
    TempFile file(50000);
    CBlockArrayFile blocks;
    ASSERT_TRUE(blocks.Open(file.Path(), nullptr));
    FakeEnvironment env;
    const COnlineStorageAccessProtocol protocol(&env);
    CUploadJob job;
    job.m_strFilePath = u"C:\\Docs\\a.txt";
    job.m_strMetadata = u"<M>";
    job.m_dwSkipMark = 1;
    job.SetFileSize(0x100000005ull); // 4 GiB and 5 bytes: the low word is sent

    COTMOutputPayload create;
    // Index -1 stands for a request that carries no block. The 50000-byte package still counts as
    // two blocks, 40960 + 9040, and blocksize gives the full block size, not that of a particular
    // block.
    ASSERT_EQ(protocol.EncodePayload_OTM(job, blocks, -1, 204, create), 1);
    EXPECT_EQ(job.m_strMachineGUID, u"LOCAL-GUID"); // kept in the job
    const std::u16string& t = create.m_strText;
    EXPECT_NE(t.find(u"<session-id>4711</session-id>\r\n<machine-guid>LOCAL-GUID</machine-guid>"
                     u"\r\n<is-test>1</is-test>"),
              std::u16string::npos);
    // The Base64 decodes to C:/Docs/a.txt: backslashes become forward slashes before encoding.
    EXPECT_NE(t.find(u"<filefullpath>QzovRG9jcy9hLnR4dA==</filefullpath>"), std::u16string::npos);
    EXPECT_NE(t.find(u"<backupfilesize>5</backupfilesize>"), std::u16string::npos);
    // Unlike the path, the metadata is encoded from its UTF-16 little-endian bytes: <M> is 3C 00
    // 4D 00 3E 00, which gives PABNAD4A.
    EXPECT_NE(t.find(u"<completedblocks>0</completedblocks>\r\n<totalblocks>2</totalblocks>\r\n"
                     u"<assetsize>50000</assetsize>\r\n<blocksize>40960</blocksize>\r\n"
                     u"<metadata-xml>PABNAD4A</metadata-xml>\r\n</protocol-params>"),
              std::u16string::npos);
    EXPECT_TRUE(create.m_data.Empty());

    // Order matters here: 209 puts backupfilesize before assetsize and 210 the other way round.
    // 206 and 208 expect an empty filefullpath although the job has a path, and an unset time is
    // written as the epoch.
    struct Case {
        std::uint32_t id;
        const char16_t* params; // after session-id
    } cases[] = {
        {206, u"<clientupload-id>0</clientupload-id>\r\n<machine-guid>LOCAL-GUID</machine-guid>\r\n"
              u"<is-test>1</is-test>\r\n<filefullpath></filefullpath>\r\n"
              u"<backuptime>1970-01-01 00:00:00</backuptime>\r\n"},
        {208, u"<machine-guid>LOCAL-GUID</machine-guid>\r\n"
              u"<backuptime>1970-01-01 00:00:00</backuptime>\r\n<filefullpath></filefullpath>\r\n"},
        {209, u"<machine-guid>LOCAL-GUID</machine-guid>\r\n"
              u"<filefullpath>QzovRG9jcy9hLnR4dA==</filefullpath>\r\n"
              u"<version-value></version-value>\r\n<backupfilesize>5</backupfilesize>\r\n"
              u"<assetsize>50000</assetsize>\r\n"},
        {210, u"<machine-guid>LOCAL-GUID</machine-guid>\r\n"
              u"<filefullpath>QzovRG9jcy9hLnR4dA==</filefullpath>\r\n"
              u"<version-value></version-value>\r\n<assetsize>50000</assetsize>\r\n"
              u"<backupfilesize>5</backupfilesize>\r\n"},
        {211, u""},
    };
    for (const Case& c : cases) {
        COTMOutputPayload payload;
        ASSERT_EQ(protocol.EncodePayload_OTM(job, blocks, -1, c.id, payload), 1);
        // Through this upload entry point 211 has no parameters at all, not even a session id; its
        // full element list comes from EncodePayload_OTMDownload.
        const std::u16string session = c.id == 211 ? u"" : u"<session-id>4711</session-id>\r\n";
        // Including both enclosing tags in the search makes a missing, extra or reordered element
        // fail, which a search for single elements would not do.
        EXPECT_NE(payload.m_strText.find(u"<protocol-params>\r\n" + session + c.params +
                                         u"</protocol-params>"),
                  std::u16string::npos)
            << c.id;
        EXPECT_TRUE(payload.m_data.Empty());
    }
}

// One byte more than a block gives two blocks, yet blocksize stays 40960 for index 1. The session
// id is sent as 0, so downloads do not take over the environment's 4711 as uploads do.
TEST(TransferRequest, DownloadBlockAndUpdateFile)
{
    TempFile file(40961);
    CBlockArrayFile blocks;
    ASSERT_TRUE(blocks.Open(file.Path(), nullptr));
    FakeEnvironment env;
    CDownloadJob job;
    job.m_strMachineGUID = u"M";
    job.m_strBackupSetGUID = u"M";
    job.m_strSourcePath = u"D:\\Photos\\a<b&c";
    job.m_strRequestVersionValue = u"v9";
    // The two sizes differ to show their use: the block request sends 40961 from this field, the
    // update request sends 777 from m_dwFileSize.
    job.m_dwFileSizeAsSent = 40961;
    job.m_dwFileSize = 777;
    job.m_strSignature = u"sig";

    COTMOutputPayload block;
    COnlineStorageAccessProtocol(&env).EncodePayload_OTMDownload(job, blocks, 1, 211, block);
    EXPECT_NE(block.m_strText.find(Lines(
                  {u"<session-id>0</session-id>", u"<machine-guid>M</machine-guid>",
                   u"<backupsetguid>M</backupsetguid>",
                   u"<filefullpath>RDovUGhvdG9zL2E8YiZj</filefullpath>",
                   u"<version-value>v9</version-value>", u"<backupfilesize>40961</backupfilesize>",
                   u"<signature>sig</signature>", u"<blockindex>1</blockindex>",
                   u"<totalblocks>2</totalblocks>", u"<assetsize>40961</assetsize>",
                   u"<blocksize>40960</blocksize>", u"</protocol-params>"})),
              std::u16string::npos);

    COTMOutputPayload update;
    COnlineStorageAccessProtocol(&env).EncodePayload_OTMDownload(job, blocks, 0, 212, update);
    // For an update the path is the Base64 of the environment's package address; the job's source
    // path is not used.
    EXPECT_NE(update.m_strText.find(
                  u"<filefullpath>aHR0cHM6Ly91cGRhdGVzLmV4YW1wbGUvcGtnLmJpbg==</filefullpath>\r\n"
                  u"<backupfilesize>777</backupfilesize>\r\n<blockindex>0</blockindex>"),
              std::u16string::npos);
}

TEST(NetworkRequest, ElementSetsPathsAndUnchangedListBlocks)
{
    const COnlineStorageAccessProtocol protocol;
    CONMRequest r;
    r.m_sessionId = 1;
    r.m_strMachineGuid = u"G";
    r.m_strBackupSetGuid = u"B";
    r.m_strBackupSetName = u"a&b";
    // The path contains a literal closing tag. Base64 hides it, so it cannot end the element
    // early.
    r.m_strFilePath = u"/srv/a&b</filefullpath>c.txt";
    r.m_time = 1330837567;
    r.m_pageNumber = 2;
    r.m_rowsPerPage = 100;
    r.m_folderArray = {CFolderItem{u"D:\\Photos\\a<b&c", u"17", 0, 0}};

    // Captures r by reference, so each call encodes the fields as they stand at that moment. It
    // uses EXPECT because a fatal ASSERT returns void, which a lambda returning text does not
    // allow.
    auto params = [&](std::uint32_t id) {
        std::u16string text;
        EXPECT_TRUE(protocol.Util_EncodeParams_ONM(r, id, text));
        return text;
    };
    // Two ids, one request: both numbers must give identical parameters.
    EXPECT_EQ(params(216), params(223));
    EXPECT_EQ(
        params(216),
        Lines({u"<session-id>1</session-id>", u"<machine-guid>G</machine-guid>",
               u"<backupsetguid>B</backupsetguid>",
               u"<filefullpath>L3Nydi9hJmI8L2ZpbGVmdWxscGF0aD5jLnR4dA==</filefullpath>",
               u"<page-number>2</page-number>", u"<perpage-rowcount>100</perpage-rowcount>"}));
    // Names are escaped as text, whereas paths are sent in Base64.
    EXPECT_EQ(params(214), Lines({u"<session-id>1</session-id>", u"<machine-guid>G</machine-guid>",
                                  u"<backupsetguid>B</backupsetguid>",
                                  u"<backupsetname>a&#038;b</backupsetname>"}));
    EXPECT_EQ(params(218), Lines({u"<session-id>1</session-id>", u"<machine-guid>G</machine-guid>",
                                  u"<backuptime>2012-03-04 05:06:07</backuptime>", u"<folder-list>",
                                  u"<folder>", u"<id>17</id>", u"<path>RDovUGhvdG9zL2E8YiZj</path>",
                                  u"</folder>", u"</folder-list>"}));
    // m_time does not reach cache-timestamp. The expected value lies eight hours after the epoch,
    // unlike the unset times in the upload tests, which read 00:00:00.
    EXPECT_EQ(params(221), Lines({u"<session-id>1</session-id>", u"<machine-guid>G</machine-guid>",
                                  u"<backupsetguid>B</backupsetguid>",
                                  u"<cache-timestamp>1970-01-01 08:00:00</cache-timestamp>"}));
    EXPECT_NE(params(222).find(u"<timestamp>2012-03-04 05:06:07</timestamp>\r\n"
                               u"<blockindex>0</blockindex>"),
              std::u16string::npos);
    EXPECT_NE(params(224).find(u"<page-number>2</page-number>"), std::u16string::npos);
    // An id without parameters of its own is no error: the call still returns true and leaves the
    // text empty.
    EXPECT_EQ(params(212), u"");
    EXPECT_EQ(params(226), u"");

    r.m_folderArray.clear();
    // An empty folder array keeps its enclosing tags.
    EXPECT_NE(params(218).find(u"<folder-list>\r\n</folder-list>\r\n"), std::u16string::npos);

    // 25000 bytes of list text plus its zero byte: blocks of 10240, 10240 and 4521.
    ASSERT_TRUE(r.m_blockPayload.SetText(std::make_shared<const std::string>(25000, 'x')));
    // Index 3 is one past the last block and must yield size 0 with an empty payload, while the
    // totals stay the same.
    const std::pair<std::int32_t, const char16_t*> blocks[] = {
        {0, u"<blocksize>10240</blocksize>"},
        {2, u"<blocksize>4521</blocksize>"},
        {3, u"<blocksize>0</blocksize>"},
    };
    for (const auto& [index, size] : blocks) {
        r.m_blockIndex = index;
        const std::u16string text = params(219);
        EXPECT_NE(text.find(u"<totalblocks>3</totalblocks>\r\n<assetsize>25001</assetsize>\r\n" +
                            std::u16string(size)),
                  std::u16string::npos)
            << index;
        if (index == 3) {
            EXPECT_NE(text.find(u"<blockpayload></blockpayload>"), std::u16string::npos);
        }
    }
    r.m_blockIndex = 2;
    // 4520 'x' and the zero byte (Python: base64 of b"x" * 4520 + b"\0").
    EXPECT_NE(params(219).find(u"eHh4eHgA</blockpayload>"), std::u16string::npos);

    // A time the local-time conversion refuses makes the request unbuildable.
    r.m_time = ~0ull;
    // Starts with old content to prove that a failed call clears the output, so a caller cannot
    // send a leftover request.
    std::u16string text = u"stale";
    EXPECT_EQ(protocol.EncodePayload_ONM(r, text, 217), 0);
    EXPECT_TRUE(text.empty());
}

// The length counts the text plus one zero byte, so an empty payload still has one block of one
// byte. 10239 characters fill a block exactly (10240 bytes); one more character opens a second
// block holding a single byte. Indexes outside the range have size 0.
TEST(BlockPayload, BlockGeometry)
{
    CBlockPayload payload;
    EXPECT_EQ(payload.GetLength(), 1u);
    EXPECT_EQ(payload.GetBlockCount(), 1);
    EXPECT_EQ(payload.GetBlockSize(0), 1);
    struct Case {
        std::size_t textBytes;
        std::int32_t blocks;
        std::int32_t lastSize;
    } cases[] = {{10239, 1, 10240}, {10240, 2, 1}, {25000, 3, 4521}};
    for (const Case& c : cases) {
        ASSERT_TRUE(payload.SetText(std::make_shared<const std::string>(c.textBytes, 'y')));
        EXPECT_EQ(payload.GetBlockCount(), c.blocks) << c.textBytes;
        EXPECT_EQ(payload.GetBlockSize(c.blocks - 1), c.lastSize);
        EXPECT_EQ(payload.GetBlockSize(c.blocks), 0);
        EXPECT_EQ(payload.GetBlockSize(-1), 0);
    }
    // Nothing above advanced this cursor, so it walks the three blocks of the last text and then
    // returns -1.
    EXPECT_EQ(payload.GetNextBlockIndex(), 0);
    EXPECT_EQ(payload.GetNextBlockIndex(), 1);
    EXPECT_EQ(payload.GetNextBlockIndex(), 2);
    EXPECT_EQ(payload.GetNextBlockIndex(), -1);
    EXPECT_FALSE(payload.SetText(std::make_shared<const std::string>("\xED\xA0\x80"))); // surrogate
    // A refused text also discards the previous one: the length is 0, not the 1 of a fresh
    // payload.
    EXPECT_EQ(payload.GetLength(), 0u);
    EXPECT_EQ(payload.GetBlockCount(), 0);
    EXPECT_FALSE(payload.SetText(nullptr));
}

TEST(BlockPayload, BlocksAreCutFromTheDocumentItself)
{
    // 4-byte and 3-byte characters across the first block's end: blocks are cut by bytes.
    const auto document = std::make_shared<const std::string>(
        std::string(10238, 'a') + "\xF0\x9F\x98\x80\xE2\x82\xAC" + std::string(40000, 'b'));
    CBlockPayload payload;
    ASSERT_TRUE(payload.SetText(document));
    const auto data = payload.GetData();
    // The bytes are the document's own, not a copy, followed by its zero byte.
    EXPECT_EQ(static_cast<const void*>(data.data()), static_cast<const void*>(document->data()));
    // std::string guarantees a zero at data()[size()], which lets the payload expose one byte more
    // than the text without copying it.
    ASSERT_EQ(data.size(), document->size() + 1);
    EXPECT_EQ(data.back(), 0);
    ASSERT_EQ(payload.GetBlockCount(), 5);
    const auto second = payload.GetBlock(1);
    EXPECT_EQ(std::string(second.begin(), second.begin() + 5), "\x98\x80\xE2\x82\xAC");
    const auto last = payload.GetBlock(4);
    // 10238 + 7 + 40000 + 1 = 50246 bytes, so four full blocks leave 9286 for the fifth.
    EXPECT_EQ(last.size(), document->size() + 1 - 4 * 10240u);
    EXPECT_EQ(last.back(), 0);
}

} // namespace
