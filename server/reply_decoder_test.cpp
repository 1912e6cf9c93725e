/*
 * Feeds hand-built XML replies to the decoders of COnlineStorageAccessProtocol and compares the
 * return value and the outputs with what is expected. Reply() puts results into the common
 * envelope, and the request id passed beside it tells the decoder which protocol-id to accept.
 * FakeEnvironment supplies the total space and catches the used space, while NetworkLists owns the
 * vectors that a network reply fills through CONAccessResults. The tables give each row fresh
 * outputs, so what a failing decode leaves half written is checked as well as its return value.
 */
#include "server/protocol_access.h"

#include <span>
#include <string>

#include <gtest/gtest.h>

#include "server/reply_cursor.h"

// Canned replies written by hand; tests run with TZ=UTC.
namespace
{

// Plays the host side of the protocol. A test sets totalSpace before decoding and reads usedSpace
// afterwards; the other answers are fixed, so a value that turns up in an output can be traced
// either to the reply or to here.
class FakeEnvironment : public ProtocolEnvironment
{
  public:
    std::int32_t CurrentSessionId() override { return 0; }
    std::u16string LocalMachineGuid() override { return u""; }
    std::u16string UpdatePackageUrl() override { return u""; }
    std::u16string ReadTotalSpace() override { return totalSpace; }
    // Keeps the text just as the decoder hands it over, so a test sees the string from the profile
    // and not a number made of it.
    void StoreUsedSpace(const std::u16string& used) override { usedSpace = used; }
    // Turns up as errorDescription when a refused login carries error-code 202 but no
    // error-description; a description in the reply wins over it.
    std::u16string DefaultErrorDescription() override { return u"https://www.velmo.example"; }

    // Left empty it stands for a total that is not known, and then the last block of an upload
    // yields no used size.
    std::u16string totalSpace;
    // Starts as a marker word and not as empty text, so that a store of an empty string can be
    // told from no store at all.
    std::u16string usedSpace = u"unchanged";
};

// Puts protocol-id before protocol-results, the order the decoders insist on. Both arguments go in
// unescaped: results must already be markup, and a bare ampersand or an unclosed element in it
// would spoil the whole reply.
std::u16string Reply(const char16_t* name, const std::u16string& results)
{
    return u"<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<protocol-id>" + std::u16string(name) +
           u"</protocol-id>\r\n<protocol-results>\r\n" + results +
           u"</protocol-results>\r\n</qvp>\r\n";
}

// Base64 of "x&#038;y" (Python: base64.b64encode(b"x&#038;y")).
constexpr char16_t kProfile[] = u"eCYjMDM4O3k=";

// The elements of a successful login in the order they are searched for, ending just before
// bandwidth. A test appends the remaining three for a complete reply, or nothing for one that
// breaks off there. Its values are repeated in the expectations below, and its machine-guid and
// uid pair is looked up as text further down, so they have to change together.
const std::u16string kLoginHead = u"<action-result>1</action-result><Velmo-version>1000000"
                                  u"</Velmo-version><download-url>http://u</download-url>"
                                  u"<download-size>10</download-size>"
                                  u"<machine-guid>MG</machine-guid><uid>U7</uid>"
                                  u"<session-id>42</session-id>"
                                  u"<session-secret>0123456789abcdef</session-secret>"
                                  u"<zip-passwd>zp</zip-passwd>";

// Takes a login reply through five situations: complete, cut off after the password, refused or
// malformed (the table), out of order, and with a profile that holds nothing usable.
TEST(LoginReply, CannedReplies)
{
    FakeEnvironment env;
    // The protocol object works through the pointer it is given, so the environment is declared
    // first and outlives it.
    const COnlineStorageAccessProtocol protocol(&env);

    LoginReplyOutputs ok;
    ASSERT_TRUE(protocol.DecodePayload_OLM(
        Reply(u"Login", kLoginHead +
                            u"<bandwidth>300</bandwidth><isNewMachine>1</isNewMachine>"
                            u"<profile>" +
                            kProfile + u"</profile>"),
        201, ok));
    EXPECT_EQ(ok.actionResult, 1);
    EXPECT_EQ(ok.versionNumber, 1000000);
    EXPECT_EQ(ok.downloadUrl, u"http://u");
    // The reply has a single download-url, and it fills both downloadUrl and updateUrl.
    EXPECT_EQ(ok.updateUrl, u"http://u");
    EXPECT_EQ(ok.downloadSize, 10);
    EXPECT_EQ(ok.machineGuid, u"MG");
    EXPECT_EQ(ok.userId, u"U7");
    EXPECT_EQ(ok.sessionId, 42);
    EXPECT_EQ(ok.sessionSecret, u"0123456789abcdef");
    EXPECT_EQ(ok.zipPassword, u"zp");
    EXPECT_EQ(ok.bandwidth, 300);
    EXPECT_EQ(ok.isNewMachine, 1);
    // The profile is unpacked in two steps: Base64 gives x&#038;y, then the character reference 38
    // becomes an ampersand, which leaves x&y.
    EXPECT_EQ(ok.profile, u"x&y");

    // Missing "bandwidth": fails with what came before already written.
    LoginReplyOutputs partial;
    EXPECT_FALSE(protocol.DecodePayload_OLM(Reply(u"Login", kLoginHead), 201, partial));
    EXPECT_EQ(partial.zipPassword, u"zp");
    EXPECT_EQ(partial.bandwidth, 0);

    // A refusal is still a reply that was read: the decoder returns true and puts the reason in
    // errorCode. Action result 2 becomes 5, 911 becomes 14 and 3 becomes 8. Result 7 is looked up
    // by its error-code: 202 gives 7, 201 gives 5 and the unlisted 999 gives 6, while 7 without an
    // error-code is a failed read. The row with "login" in small letters shows that the
    // protocol-id is compared without regard to case.
    struct Case {
        std::u16string reply;
        // Has to agree with the protocol-id in the reply: Logout under 201 fails, and so does
        // Login under 202.
        std::uint32_t requestId;
        bool read;
        std::int32_t errorCode;
        std::u16string description;
    } cases[] = {
        {Reply(u"Login", u"<action-result>2</action-result>"), 201, true, 5, u""},
        {Reply(u"Login", u"<action-result>911</action-result>"), 201, true, 14, u""},
        {Reply(u"Login", u"<action-result>7</action-result><error-code>202</error-code>"), 201,
         true, 7, u"https://www.velmo.example"},
        {Reply(u"Login", u"<action-result>7</action-result><error-code>202</error-code>"
                         u"<error-description>locked</error-description>"),
         201, true, 7, u"locked"},
        {Reply(u"Login", u"<action-result>7</action-result><error-code>201</error-code>"), 201,
         true, 5, u""},
        {Reply(u"Login", u"<action-result>7</action-result><error-code>999</error-code>"), 201,
         true, 6, u""},
        {Reply(u"Login", u"<action-result>7</action-result>"), 201, false, 0, u""},
        {Reply(u"login", u"<action-result>3</action-result>"), 201, true, 8, u""},
        // Malformed numbers, wrong id, wrong order, not XML.
        {Reply(u"Login", u"<action-result>1x</action-result>"), 201, false, 0, u""},
        {Reply(u"Logout", u"<action-result>2</action-result>"), 201, false, 0, u""},
        {Reply(u"Login", u"<action-result>2</action-result>"), 202, false, 0, u""},
        {u"<qvp><protocol-results><action-result>2</action-result></protocol-results>"
         u"<protocol-id>Login</protocol-id></qvp>",
         201, false, 0, u""},
        {u"<qvp><protocol-id>Login</protocol-id><protocol-results><action-result>2", 201, false, 0,
         u""},
        {u"", 201, false, 0, u""},
    };
    for (const Case& c : cases) {
        // New for each row, so an errorCode of 0 and an empty description in a failing row mean
        // that nothing was written, not that something was left from the row before.
        LoginReplyOutputs out;
        // Copying 16-bit units into chars is enough for the failure message because the replies in
        // the table are plain ASCII.
        EXPECT_EQ(protocol.DecodePayload_OLM(c.reply, c.requestId, out), c.read)
            << std::string(c.reply.begin(), c.reply.end());
        EXPECT_EQ(out.errorCode, c.errorCode);
        EXPECT_EQ(out.errorDescription, c.description);
    }

    // "uid" before "machine-guid" is not seen by the forward search.
    const std::u16string inOrder = u"<machine-guid>MG</machine-guid><uid>U7</uid>";
    // Complete apart from the order, so that a failure can only come from the swap and not from a
    // missing element.
    std::u16string swapped = kLoginHead + u"<bandwidth>1</bandwidth><isNewMachine>0</isNewMachine>"
                                          u"<profile></profile>";
    // If the pair is no longer found in kLoginHead, find returns npos and replace throws
    // std::out_of_range, so the test stops instead of passing on an unswapped reply.
    swapped.replace(swapped.find(inOrder), inOrder.size(),
                    u"<uid>U7</uid><machine-guid>MG</machine-guid>");
    LoginReplyOutputs out;
    // The search for machine-guid steps over the uid in front of it; the next search, for uid,
    // starts behind machine-guid and finds none.
    EXPECT_FALSE(protocol.DecodePayload_OLM(Reply(u"Login", swapped), 201, out));

    // A profile that is empty or not Base64 is the empty profile.
    for (const char16_t* profile : {u"", u"***"}) {
        LoginReplyOutputs p;
        // Filled beforehand to show that the decoder clears the profile and does not merely leave
        // it alone.
        p.profile = u"old";
        ASSERT_TRUE(protocol.DecodePayload_OLM(
            Reply(u"GetProfile", u"<action-result>1</action-result><profile>" +
                                     std::u16string(profile) + u"</profile>"),
            203, p));
        EXPECT_EQ(p.profile, u"");
    }
}

// Owner of the vectors that a network decode appends to. CONAccessResults only points at them,
// which is why each test makes a pair of the two and attaches them before decoding.
struct NetworkLists {
    std::vector<std::u16string> busTimestamps;
    std::vector<std::unique_ptr<CTimeStampItem>> timestamps;
    std::vector<std::unique_ptr<CVersionItem>> versions;
    std::vector<std::unique_ptr<CMachineItem>> machines;
    std::vector<CFolderItem> folders;
    std::vector<std::unique_ptr<CFileItem>> files;

    // Stores the addresses of the members, so this object must stay alive and in place for as long
    // as anything is decoded into r.
    void Attach(CONAccessResults& r)
    {
        r.m_pBackupSetTimestamps = &busTimestamps;
        r.m_pTimeStampArray = &timestamps;
        r.m_pVersionArray = &versions;
        r.m_pMachineArray = &machines;
        r.m_pFolderArray = &folders;
        r.m_pFileArray = &files;
    }
};

// One file entry with values picked to show conversions: a path with forward slashes, a size of
// more than 32 bits and a time whose count of seconds is known. Tests repeat it to get several
// entries.
const std::u16string kFile = u"<file><version-value>v1</version-value>"
                             u"<filefullpath>a/b/c.txt</filefullpath>"
                             u"<lastmodifytime>2012-03-04 05:06:07</lastmodifytime>"
                             u"<backupfilesize>5000000000</backupfilesize>"
                             u"<assetsize>12</assetsize><signature>s</signature>"
                             u"<zip-passwd>z</zip-passwd><folder-id>9</folder-id></file>";

TEST(NetworkReply, CannedReplies)
{
    // Made without an environment; the replies in this table are decoded from the text and the
    // request alone.
    const COnlineStorageAccessProtocol protocol;
    CONMRequest request;
    // A version reply names no file, so the path of its items can only come from the request.
    request.m_strFilePath = u"C:\\a.txt";

    // One row per reply. The outcome of the same action result depends on the kind of reply: 9 is
    // accepted for a machine list and reported as special kind 3, but makes a folder list fail.
    struct Case {
        const char* what;
        std::uint32_t requestId;
        std::u16string reply;
        // Return value of the decoder, 1 for a reply that was taken and 0 for one that was not.
        int read;
        // Can be 1 in a row that fails, because the action result is stored before the lists are
        // read: a machine list without its list returns 0 and leaves 1 here. It is 0 where the
        // reply is turned away by its id.
        std::int32_t resultCode;
        // Stays -1 unless the reply has a special outcome. RenameBUS puts its action result here,
        // so 4 gives special kind 4 and a result code of 0.
        std::int32_t specialKind;
        // Announced and real counts are treated differently: a file page with a total of 2 still
        // yields its three entries, since the total spans pages, while the signature list stops
        // after 2 of its 3.
        std::size_t items; // in the list that reply fills
    } cases[] = {
        {"machines", 220,
         Reply(u"RequestMachineList",
               u"<action-result>1</action-result><list-items>2</list-items><machine-list>"
               u"<machine><machine-guid>G1</machine-guid><machine-name>one</machine-name>"
               u"</machine><machine><machine-guid>G2</machine-guid></machine></machine-list>"),
         1, 1, -1, 2},
        {"machine list of a deleted computer", 220,
         Reply(u"RequestMachineList", u"<action-result>9</action-result>"), 1, 9, 3, 0},
        {"machine list without its list", 220,
         Reply(u"RequestMachineList", u"<action-result>1</action-result><list-items>2"
                                      u"</list-items>"),
         0, 1, -1, 0},
        {"folder list of a deleted computer fails", 217,
         Reply(u"RequestFolderList", u"<action-result>9</action-result>"), 0, 9, -1, 0},
        {"reply of another id", 220,
         Reply(u"RequestTimestampList", u"<action-result>9</action-result>"), 0, 0, -1, 0},
        {"DeleteFile is no reply", 220, Reply(u"DeleteFile", u"<action-result>1</action-result>"),
         0, 0, -1, 0},
        {"file page", 224,
         Reply(u"RequestFileList", u"<action-result>1</action-result><total-files>2</total-files>"
                                   u"<page-number>1</page-number><page-rowcount>3</page-rowcount>"
                                   u"<file-list>" +
                                       kFile + kFile + kFile + u"</file-list>"),
         1, 1, -1, 3},
        {"file signatures stop at the total", 225,
         Reply(u"QueryFileSignature", u"<action-result>1</action-result><total-files>2"
                                      u"</total-files><file-list>" +
                                          kFile + kFile + kFile + u"</file-list>"),
         1, 1, -1, 2},
        {"versions, asked as 216", 216,
         Reply(u"requestfileversions",
               u"<action-result>1</action-result><sum-versions>1</sum-versions>"
               u"<page-number>1</page-number><zip-passwd>zz</zip-passwd><version-list><version>"
               u"<version-value>v3</version-value><backuptime>2012-03-04 05:06:07</backuptime>"
               u"<backupfilesize>4294967296</backupfilesize></version></version-list>"),
         0, 1, -1, 0}, // 4294967296 does not fit 32 bits
        {"versions", 223,
         Reply(u"RequestFileVersions",
               u"<action-result>1</action-result><sum-versions>1</sum-versions>"
               u"<page-number>1</page-number><zip-passwd>zz</zip-passwd><version-list><version>"
               u"<version-value>v3</version-value><backuptime>2012-03-04 05:06:07</backuptime>"
               u"<backupfilesize>3000000000</backupfilesize>"
               u"<assetsize>77</assetsize></version></version-list>"),
         1, 1, -1, 1},
        {"unchanged list refused", 219,
         Reply(u"UploadUnchangedList", u"<blockresult>0"
                                       u"</blockresult>"),
         0, 0, -1, 0},
        {"unchanged list taken", 219,
         Reply(u"UploadUnchangedList", u"<blockresult>1"
                                       u"</blockresult>"),
         1, 1, -1, 0},
        {"rename takes any result into the special kind", 214,
         Reply(u"RenameBUS", u"<action-result>4</action-result>"), 1, 0, 4, 0},
        {"backup-set timestamps", 215,
         Reply(u"RequestBUSTimeStamp",
               u"<action-result>1</action-result><sum-versions>2</sum-versions>"
               u"<page-number>1</page-number><timestamp-list><backupset-timestamp>t1"
               u"</backupset-timestamp><backupset-timestamp>t2</backupset-timestamp>"
               u"</timestamp-list>"),
         1, 1, -1, 2},
        {"truncated", 220, u"<qvp><protocol-id>RequestMachineList</protocol-id><protocol-res", 0, 0,
         -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CONAccessResults results;
        NetworkLists lists;
        lists.Attach(results);
        EXPECT_EQ(protocol.DecodePayload_ONM(c.reply, c.requestId, request, results), c.read);
        EXPECT_EQ(results.m_resultCode, c.resultCode);
        EXPECT_EQ(results.m_specialKind, c.specialKind);
        // One sum serves all rows because a reply fills at most one of these vectors. A new row
        // whose reply fills folders or timestamps needs that vector added here.
        EXPECT_EQ(lists.machines.size() + lists.files.size() + lists.versions.size() +
                      lists.busTimestamps.size(),
                  c.items);
        // Only a row that was read has entries to look at, so the index 0 below is guarded by the
        // row's expected outcome.
        if (c.requestId == 224 && c.read == 1) {
            const CFileItem& f = *lists.files[0];
            // Forward slashes in the reply come out as backslashes.
            EXPECT_EQ(f.m_strFileFullPath, u"a\\b\\c.txt");
            // 2012-03-04 05:06:07 UTC is 15403 days and 18367 seconds after 1970 began: 15403 *
            // 86400 + 18367 = 1330837567.
            EXPECT_EQ(f.m_lastModifyTime, 1330837567u);
            // Above 4294967295, so a file's size must not pass through a 32-bit value on its way
            // here.
            EXPECT_EQ(f.m_backupFileSize, 5000000000u);
            EXPECT_EQ(f.m_strFolderId, u"9");
            // The total follows total-files, not the three entries taken; the second count matches
            // page-rowcount.
            EXPECT_EQ(results.m_total, 2);
            EXPECT_EQ(results.m_secondCount, 3);
        }
        if (c.requestId == 223 && c.read == 1) {
            const CVersionItem& v = *lists.versions[0];
            // The password stands once, ahead of the version list, and is handed on to the item.
            EXPECT_EQ(v.m_strZipPassword, u"zz");
            EXPECT_EQ(v.m_strFilePath, u"C:\\a.txt");
            EXPECT_EQ(v.m_backupTime, 1330837567u);
            EXPECT_EQ(v.m_assetSize, 77u);
            // Larger than a signed 32-bit number can hold (2147483647) but within an unsigned one.
            // The size in the row asked as 216, one past the unsigned limit, is refused.
            EXPECT_EQ(v.m_backupFileSize, 3000000000u);
        }
    }
}

// Decodes three restore points of which only the first is complete. An element that is missing
// leaves its field at 0 and does not end the list.
TEST(NetworkReply, TimestampItems)
{
    const std::u16string reply = Reply(
        u"RequestTimestampList",
        u"<action-result>1</action-result><list-items>3</list-items><timestamp-list>"
        u"<timestamp><backuptime>2012-03-04 05:06:07</backuptime><backup-number>4</backup-number>"
        u"<backup-size>123</backup-size><status>1</status></timestamp>"
        u"<timestamp><status>2</status></timestamp><timestamp><status>5</status></timestamp>"
        u"</timestamp-list>");
    CONAccessResults results;
    NetworkLists lists;
    lists.Attach(results);
    // Asserted and not just expected, since the lines below index into the list.
    ASSERT_EQ(COnlineStorageAccessProtocol().DecodePayload_ONM(reply, 221, CONMRequest(), results),
              1);
    ASSERT_EQ(lists.timestamps.size(), 3u);
    EXPECT_EQ(lists.timestamps[0]->m_backupTime, 1330837567u);
    EXPECT_EQ(lists.timestamps[0]->m_backupNumber, 4u);
    EXPECT_EQ(lists.timestamps[0]->m_backupSize, 123u);
    EXPECT_EQ(lists.timestamps[0]->m_status, 1u);
    // The statuses 2 and 5 are both stored as 0, whereas the 1 of the first entry is kept.
    EXPECT_EQ(lists.timestamps[1]->m_status, 0u);
    EXPECT_EQ(lists.timestamps[1]->m_backupSize, 0u);
    EXPECT_EQ(lists.timestamps[2]->m_status, 0u);
    EXPECT_EQ(results.m_total, 3);
}

// A time before 1970, or one that is no date at all, is 0; its item and the rest of the list
// stand, and so does a backup number of -1.
TEST(NetworkReply, UnreadableTimesAreZeroAndTheListStands)
{
    const COnlineStorageAccessProtocol protocol;
    // Builds a file entry around a given time. The size and folder id come after the time on
    // purpose: finding 7 and 9 in the item proves that reading went on past a bad time.
    auto file = [](const char16_t* time, const char16_t* path) {
        return u"<file><filefullpath>" + std::u16string(path) +
               u"</filefullpath><lastmodifytime>" + time +
               u"</lastmodifytime><backupfilesize>7</backupfilesize><folder-id>9</folder-id>"
               u"</file>";
    };
    // Three unusable times (before 1970, with month 13 and day 40, and a plain word) followed by a
    // good one, which shows that the failures do not carry over to the next entry.
    const std::u16string page = Reply(
        u"RequestFileList",
        u"<action-result>1</action-result><total-files>4</total-files><page-number>0"
        u"</page-number><page-rowcount>4</page-rowcount><file-list>" +
            file(u"1969-12-31 23:59:59", u"old") + file(u"2012-13-40 99:00:00", u"bad") +
            file(u"yesterday", u"word") + file(u"2012-03-04 05:06:07", u"good") +
            u"</file-list>");
    CONAccessResults results;
    NetworkLists lists;
    lists.Attach(results);
    ASSERT_EQ(protocol.DecodePayload_ONM(page, 224, CONMRequest(), results), 1);
    ASSERT_EQ(lists.files.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lists.files[i]->m_lastModifyTime, 0u) << i;
        EXPECT_EQ(lists.files[i]->m_backupFileSize, 7u) << "read on after the time " << i;
        EXPECT_EQ(lists.files[i]->m_strFolderId, u"9") << i;
    }
    EXPECT_EQ(lists.files[3]->m_lastModifyTime, 1330837567u);

    // The first entry has both a time before 1970 and a backup number of -1, with the size behind
    // them; the 5 read from it shows that neither stopped the entry.
    const std::u16string points = Reply(
        u"RequestTimestampList",
        u"<action-result>1</action-result><list-items>2</list-items><timestamp-list>"
        u"<timestamp><backuptime>1969-07-20 20:17:40</backuptime><backup-number>-1"
        u"</backup-number><backup-size>5</backup-size></timestamp>"
        u"<timestamp><backuptime>2012-03-04 05:06:07</backuptime><backup-number>2"
        u"</backup-number></timestamp></timestamp-list>");
    CONAccessResults pointResults;
    NetworkLists pointLists;
    pointLists.Attach(pointResults);
    ASSERT_EQ(protocol.DecodePayload_ONM(points, 221, CONMRequest(), pointResults), 1);
    ASSERT_EQ(pointLists.timestamps.size(), 2u);
    EXPECT_EQ(pointLists.timestamps[0]->m_backupTime, 0u);
    EXPECT_EQ(pointLists.timestamps[0]->m_backupSize, 5u);
    EXPECT_EQ(pointLists.timestamps[1]->m_backupTime, 1330837567u);
}

// Covers the upload, download, cancel and status replies that share one set of outputs. The same
// field carries different things depending on the request id, so a row has to be read together
// with its id.
TEST(TransferReply, CannedReplies)
{
    struct Case {
        const char* what;
        std::uint32_t requestId;
        std::u16string reply;
        // Total space as the environment reports it. For the last block of an upload the used size
        // is the total minus remain-space: 1000 - 400 = 600. With 0 left, or with 5000 left of
        // 1000, the size is the whole 1000 and the value turns from 2 into 3.
        std::u16string totalSpace;
        // Not a plain success flag: some result codes are passed straight through. A 9 gives
        // result 1 with value 9 for a cancel, result 9 with no value for BackingUpDone, and 9 in
        // both for a downloaded block. 0 stands for a reply that is refused or cannot be read.
        int result;
        // The upload id for CreateUpload, the block result for block replies (an upload block's 6
        // is turned into 12) and the status for an upload status. It may be set even when the
        // result is 0: an upload created without a version still leaves 88 here.
        std::int32_t value;
        // Used size after the last block, or the move-result of an upload status, which may be
        // negative as the -5 shows. A remain-space too long for 64 bits leaves it untouched.
        std::int64_t size;
        std::u16string versionValue;
    } cases[] = {
        {"no space for the upload", 204,
         Reply(u"CreateUpload", u"<action-result>2</action-result><clientupload-id>5"
                                u"</clientupload-id>"),
         u"", 2, -1, -1, u"keep"},
        // An expired session is passed out, never read as a creation without an id.
        {"upload answered 22", 204, Reply(u"CreateUpload", u"<action-result>22</action-result>"),
         u"", OTM_RESULT_SESSION_EXPIRED, -1, -1, u"keep"},
        {"upload created", 204,
         Reply(u"CreateUpload", u"<action-result>1</action-result><clientupload-id>88"
                                u"</clientupload-id><version-value>v2</version-value>"),
         u"", 1, 88, -1, u"v2"},
        {"upload created without version", 204,
         Reply(u"CreateUpload", u"<action-result>1</action-result><clientupload-id>88"
                                u"</clientupload-id>"),
         u"", 0, 88, -1, u"keep"},
        {"last block, nothing left", 205,
         Reply(u"UploadBlock", u"<blockresult>2</blockresult><remain-space>0</remain-space>"),
         u"1000", 0, 3, 1000, u"keep"},
        {"last block, more left than the total", 205,
         Reply(u"UploadBlock", u"<blockresult>2</blockresult><remain-space>5000</remain-space>"),
         u"1000", 0, 3, 1000, u"keep"},
        {"last block stored", 205,
         Reply(u"UploadBlock", u"<blockresult>2</blockresult><remain-space>400</remain-space>"
                               u"<version-value>v5</version-value><profile>" +
                                   std::u16string(kProfile) + u"</profile>"),
         u"1000", 1, 2, 600, u"v5"},
        {"last block, no total known", 205,
         Reply(u"UploadBlock", u"<blockresult>2</blockresult><remain-space>0</remain-space>"
                               u"<version-value>v5</version-value><profile></profile>"),
         u"", 1, 2, -1, u"v5"},
        {"last block with an over-long remain-space", 205,
         Reply(u"UploadBlock", u"<blockresult>2</blockresult><remain-space>"
                               u"184467440737095516160</remain-space>"),
         u"1000", 0, 2, -1, u"keep"},
        {"block of an expired machine", 205, Reply(u"UploadBlock", u"<blockresult>6</blockresult>"),
         u"", 6, 12, -1, u"keep"},
        {"block of an expired timestamp", 205,
         Reply(u"UploadBlock", u"<blockresult>13</blockresult>"), u"", 13, 13, -1, u"keep"},
        {"block answered 22", 205, Reply(u"UploadBlock", u"<blockresult>22</blockresult>"), u"", 1,
         22, -1, u"keep"},
        {"block stored", 205,
         Reply(u"UploadBlock", u"<blockresult>1</blockresult><remain-space>0</remain-space>"),
         u"1000", 1, 1, -1, u"keep"},
        {"cancel refused", 208, Reply(u"BackingCancel", u"<action-result>23</action-result>"), u"",
         0, 23, -1, u"keep"},
        {"cancel of a deleted computer", 208,
         Reply(u"BackingCancel", u"<action-result>9</action-result>"), u"", 1, 9, -1, u"keep"},
        {"done of a deleted computer", 206,
         Reply(u"BackingUpDone", u"<action-result>9</action-result>"), u"", 9, -1, -1, u"keep"},
        {"block not there", 211, Reply(u"DownloadBlock", u"<blockresult>0</blockresult>"), u"", 1,
         0, -1, u"keep"},
        {"block of a deleted computer", 211,
         Reply(u"DownloadBlock", u"<blockresult>9</blockresult>"), u"", 9, 9, -1, u"keep"},
        {"update block", 212, Reply(u"DownloadUpdateFile", u"<blockresult>6</blockresult>"), u"", 6,
         6, -1, u"keep"},
        {"upload status", 209,
         Reply(u"RequestUploadOverStatus", u"<action-result>0</action-result><status>3</status>"
                                           u"<move-result>-5</move-result><progress>7"
                                           u"</progress>"),
         u"", 1, 3, -5, u"keep"},
        {"physical size refused", 207,
         Reply(u"QueryFilePhysicalSize", u"<action-result>0</action-result>"), u"", 0, -1, -1,
         u"keep"},
        {"DeleteFile is no reply", 210, Reply(u"DeleteFile", u"<action-result>1</action-result>"),
         u"", 0, -1, -1, u"keep"},
        {"reply of another id", 205, Reply(u"DownloadBlock", u"<blockresult>1</blockresult>"), u"",
         0, -1, -1, u"keep"},
        {"reordered results", 204,
         u"<qvp><protocol-results><action-result>2</action-result></protocol-results>"
         u"<protocol-id>CreateUpload</protocol-id></qvp>",
         u"", 0, -1, -1, u"keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One environment per row, since the total space belongs to the row.
        FakeEnvironment env;
        env.totalSpace = c.totalSpace;
        TransferReplyOutputs out;
        // The outputs are preset to markers before the call, so that a field the decoder left
        // alone differs from one it set to 0 or to empty text.
        out.value = -1;
        out.size = -1;
        out.versionValue = u"keep";
        EXPECT_EQ(COnlineStorageAccessProtocol(&env).DecodePayload_OTM(c.reply, c.requestId, out),
                  c.result);
        EXPECT_EQ(out.value, c.value);
        EXPECT_EQ(out.size, c.size);
        EXPECT_EQ(out.versionValue, c.versionValue);
    }
}

// Follows a profile from the reply to the environment, then checks the text of a downloaded block.
TEST(TransferReply, UsedSpaceAndBlockPayload)
{
    // Base64 of "<profile><used-space>123</used-space></profile>".
    const std::u16string usedProfile =
        u"PHByb2ZpbGU+PHVzZWQtc3BhY2U+MTIzPC91c2VkLXNwYWNlPjwvcHJvZmlsZT4=";
    FakeEnvironment env;
    const COnlineStorageAccessProtocol protocol(&env);
    TransferReplyOutputs out;
    EXPECT_EQ(protocol.DecodePayload_OTM(
                  Reply(u"BackingUpDone",
                        u"<action-result>1</action-result><profile>" + usedProfile + u"</profile>"),
                  206, out),
              1);
    // The profile is decoded from Base64, parsed as XML of its own, and the text of its used-space
    // element is stored: 123.
    EXPECT_EQ(env.usedSpace, u"123");

    // Shared by the next two calls, neither of which may store anything; the one check after them
    // covers both.
    FakeEnvironment untouched;
    EXPECT_EQ(COnlineStorageAccessProtocol(&untouched)
                  .DecodePayload_OTM(Reply(u"BackingUpDone", u"<action-result>1</action-result>"
                                                             u"<profile></profile>"),
                                     206, out),
              1);
    // A profile that is not XML ("x&#038;y") makes the reply unreadable.
    EXPECT_EQ(COnlineStorageAccessProtocol(&untouched)
                  .DecodePayload_OTM(Reply(u"BackingCancel", u"<action-result>1</action-result>"
                                                             u"<profile>" +
                                                                 std::u16string(kProfile) +
                                                                 u"</profile>"),
                                     208, out),
              0);
    EXPECT_EQ(untouched.usedSpace, u"unchanged");

    TransferReplyOutputs block;
    // Old text that must not survive a decode, whether or not the new reply brings a payload.
    block.text = u"stale";
    EXPECT_EQ(protocol.DecodePayload_OTM(Reply(u"DownloadBlock", u"<blockresult>1</blockresult>"
                                                                 u"<blockpayload>QUJD"
                                                                 u"</blockpayload>"),
                                         211, block),
              1);
    // The payload is handed out still in Base64; turning QUJD into the bytes ABC is left to the
    // caller.
    EXPECT_EQ(block.text, u"QUJD");
    block.text = u"stale";
    EXPECT_EQ(protocol.DecodePayload_OTM(Reply(u"DownloadBlock", u"<blockresult>1</blockresult>"),
                                         211, block),
              1);
    // A block result of 1 without a payload is a valid reply with empty text, not an error.
    EXPECT_EQ(block.text, u"");
}

TEST(TransferReply, DownloadBlockIsReadInTheReplysOwnBytes)
{
    // The reader parses the reply buffer itself: what follows the XML (a reply's data part) is
    // neither read nor changed, and the payload is the one of this reply.
    const std::string tail = "\x01<blockpayload>WFla</blockpayload>";
    struct Case {
        std::string results; // inside protocol-results
        // Both elements are complete in such a row, yet nothing of them may come out: the reply
        // must be well formed to its end before it counts.
        bool cutShort;       // the closing tags are missing
        // Repeats the block result when that is passed through, as with 9, whose payload is
        // dropped although the reply has one.
        int decoded;
        int32_t blockResult;
        // Payload after character references are resolved: &#74; is J and &#x0A; a line feed, so
        // QU&#74;D&#x0A;RQ== becomes QUJD, a line feed and RQ==.
        std::string payload;
    };
    const Case cases[] = {
        {"<blockresult>1</blockresult><blockpayload>QUJD</blockpayload>", false, 1, 1, "QUJD"},
        {"<blockresult>1</blockresult><blockpayload>QU&#74;D&#x0A;RQ==</blockpayload>", false, 1,
         1, "QUJD\nRQ=="},
        {"<blockresult>1</blockresult>", false, 1, 1, ""},
        {"<blockresult>9</blockresult><blockpayload>QUJD</blockpayload>", false, 9, 9, ""},
        {"<blockresult>1</blockresult><blockpayload>QUJD</blockpayload>", true, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.results);
        std::string xml = "<?xml version='1.0'?><qvp version='1.0'><protocol-id>DownloadBlock"
                          "</protocol-id><protocol-results>" +
                          c.results;
        if (!c.cutShort)
            xml += "</protocol-results></qvp>";
        // Built anew for each row because the reader may write into it while parsing.
        std::string buffer = xml + tail;
        // No environment is needed to read a downloaded block.
        const COnlineStorageAccessProtocol protocol(nullptr);
        // The payload comes back as a view that owns nothing, so the buffer and the cursor are
        // both kept alive, and the buffer unchanged in size, until the last check is done.
        XmlCursor cursor;
        int32_t blockResult = 0;
        // Set to something, so that the rows expecting an empty payload prove it was cleared.
        std::string_view payload = "stale";
        // The span ends where the XML ends, which is the only thing that tells the reader the tail
        // is not part of the document.
        EXPECT_EQ(protocol.DecodeDownloadBlockReply(std::span<char>(buffer.data(), xml.size()),
                                                    211, cursor, blockResult, payload),
                  c.decoded);
        EXPECT_EQ(blockResult, c.blockResult);
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(buffer.substr(xml.size()), tail);
    }
}

} // namespace
