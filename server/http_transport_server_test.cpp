// Network-manager requests from the service's own code path (encoder, body transform, HTTP
// client, reply decoder) against the loopback backup server, after a real sign-in.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utf16.h"
#include "server/http_transport.h"
#include "server/login_manager.h"
#include "server/login_test_server.h"
#include "server/protocol_access.h"
#include "server/protocol_ids.h"
#include "server/socket_tcp.h"

namespace
{

using signin_test::LoopbackServer;
using signin_test::SharedCas;
using signin_test::TempFolder;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

// SetUp signs in with this account, and the machine list test uses it as the owner of the extra
// machine that should be listed.
constexpr char kEmail[] = "ann@example.com";
// Limits the sign-in and each exchange, in milliseconds. SetUp waits up to 60 seconds for the
// sign-in answer, three times this limit.
constexpr uint32_t kTimeOutMs = 20000;
constexpr uint64_t kBackupTime = 1767225600; // 2026-01-01 00:00:00 UTC

// Fixture that starts its own server and signs in for real before each test, so the session ID,
// secret and machine GUID in the requests come from a live login and store changes do not carry
// over to the next test.
class NetworkEndpointTest : public ::testing::Test
{
  protected:
    // A failed ASSERT leaves SetUp early. GoogleTest then skips the test body but still runs
    // TearDown, which must cope with members that were not yet created.
    void SetUp() override
    {
        ASSERT_TRUE(SharedCas().ok) << "the test CA could not be made";
        // The second account exists so that a machine of another owner can be put in the store and
        // shown to stay out of the list.
        m_server = std::make_unique<LoopbackServer>(
            std::vector{signin_test::Account(kEmail, "right horse"),
                        signin_test::Account("bob@example.com", "other horse")});
        ASSERT_TRUE(m_server->Started()) << m_server->Error();

        // One server name for the sign-in and the network endpoint, as the service has.
        LoginManagerSettings settings;
        settings.serverName = m_server->SharedHost();
        // A name outside ASCII, which the machine list test expects back unchanged as the name of
        // the signed-in machine.
        settings.computerName = u"\u7535\u8111-01";
        settings.installedVersion = u"1.0.0";
        settings.registryPath = m_registry.File("registry");
        settings.caFile = SharedCas().serverCa;
        settings.retryPauseMs = 5;
        settings.proxySettings = [] { return CProxyInfo(); };
        m_manager = std::make_unique<COnlineLoginManager>(std::move(settings), LoginManagerLinks{});
        m_manager->Start();
        m_environment = std::make_unique<SignInProtocolEnvironment>(*m_manager, u"");

        // The callback holds shared copies of the promise and the flag. If the wait below times
        // out and SetUp returns, a late answer still writes to live objects and not to a dead
        // stack frame.
        auto signedIn = std::make_shared<std::promise<int32_t>>();
        auto answered = std::make_shared<std::once_flag>();
        std::future<int32_t> code = signedIn->get_future();
        ASSERT_EQ(m_manager->UserSignIn(ToUtf16(kEmail), u"right horse", kTimeOutMs,
                                        [signedIn, answered](const COLMResult& result) {
                                            // A second set_value on one promise throws, so only
                                            // the first answer is recorded and later calls do
                                            // nothing.
                                            std::call_once(*answered, [&] {
                                                signedIn->set_value(result.m_nSignInCode);
                                            });
                                            return 0;
                                        }),
                  1);
        // The bounded wait comes first because get() alone would block for good if no answer came.
        ASSERT_EQ(code.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_EQ(code.get(), OLM_CODE_SUCCESS);
        ASSERT_TRUE(m_manager->IsSignedIn());
        m_machineGuid = m_environment->LocalMachineGuid();
        ASSERT_FALSE(m_machineGuid.empty());
    }

    void TearDown() override
    {
        // The manager shuts down while the environment and the server still exist. The environment
        // is then released before the manager it was built on, and the server goes last. The null
        // check covers a SetUp that failed early.
        if (m_manager)
            m_manager->ShutDown();
        m_environment.reset();
        m_manager.reset();
        m_server.reset(); // stops the server
    }

    // Fills in only what identifies the session and the machine. Callers add the time and folders
    // themselves. It needs a completed sign-in.
    CONMRequest Request()
    {
        CONMRequest request;
        request.m_sessionId = m_manager->GetSessionID();
        request.m_strSessionSecret = m_manager->GetSessionSecret();
        request.m_strMachineGuid = m_machineGuid;
        return request;
    }

    // Encodes the request, sends it over a new connection with the given secret as the body
    // key and, when the exchange succeeded, decodes the reply into results. Returns the
    // exchange result; decoded tells whether the reply was read.
    int32_t Exchange(const CONMRequest& request, uint32_t id, CONAccessResults& results,
                     bool& decoded, const std::u16string& secret)
    {
        // decoded is cleared before the first return, so a caller's old value cannot survive a
        // failed encode, which returns -1 with nothing sent.
        COnlineStorageAccessProtocol protocol(m_environment.get());
        std::u16string text;
        decoded = false;
        if (protocol.EncodePayload_ONM(request, text, id) != 1)
            return -1;
        // The session ID travels in the path and the secret is passed separately, so a wrong
        // secret still names the right session.
        const CHTTPRequestTarget target(
            m_server->SharedHost(),
            ToUtf16(BuildManagerQueryPath(kNetworkManagerPath, request.m_sessionId)), secret);
        CTCPSocket socket;
        std::u16string reply;
        const int32_t result = CNetTransport::MakeHTTPRequestWithTimeOut(
            nullptr, reply, target, socket, kTimeOutMs, text, 0);
        socket.Close();
        // A failed exchange skips the decoder, so results stays as the caller passed it and
        // decoded stays false.
        if (result == NET_SUCCESS)
            decoded = protocol.DecodePayload_ONM(reply, ReplyIdOf(id), request, results) == 1;
        return result;
    }
    // The normal case: the body key is the session secret the request already carries.
    int32_t Exchange(const CONMRequest& request, uint32_t id, CONAccessResults& results,
                     bool& decoded)
    {
        return Exchange(request, id, results, decoded, request.m_strSessionSecret);
    }

    // This is the running server's own store, so hold its Mutex() while reading or changing it.
    // The tests release the lock before the next Exchange, since a request handler needing the
    // same mutex would otherwise wait on the test.
    testserver::BackupStore& Store() { return m_server->Server().Store(); }

    // Declared first and so destroyed last: the folder outlives the manager whose registry file
    // lies in it.
    TempFolder m_registry{"network-registry"};
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<COnlineLoginManager> m_manager;
    std::unique_ptr<SignInProtocolEnvironment> m_environment;
    std::u16string m_machineGuid;
};

TEST_F(NetworkEndpointTest, MachineListHoldsTheAccountsMachinesOnly)
{
    {
        std::lock_guard<std::mutex> lock(Store().Mutex());
        // Names the reply must carry through XML escaping and the body transform whole.
        Store().AddMachine("7f1c0c5e-0000-4000-8000-000000000002", kEmail,
                           "B\xC3\xBCro & <Laptop>");
        // Owned by the other account. If the server ignored the owner, the total below would be 3.
        Store().AddMachine("7f1c0c5e-0000-4000-8000-000000000003", "bob@example.com", "Bob's");
    }

    std::vector<std::unique_ptr<CMachineItem>> machines;
    CONAccessResults results;
    // The decoder writes into the caller's vector through this pointer, so the vector must outlive
    // the exchange.
    results.m_pMachineArray = &machines;
    bool decoded = false;
    ASSERT_EQ(Exchange(Request(), PROTOCOL_ID_REQUESTMACHINELIST, results, decoded), NET_SUCCESS);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(results.m_resultCode, 1);
    EXPECT_EQ(results.m_specialKind, -1);
    EXPECT_EQ(results.m_total, 2);
    ASSERT_EQ(machines.size(), 2u);
    std::vector<std::pair<std::u16string, std::u16string>> got;
    for (const auto& machine : machines)
        got.emplace_back(machine->m_strMachineGuid, machine->m_strMachineName);
    // Both lists are sorted, by GUID first, because the test does not depend on reply order and
    // the signed-in machine's GUID is not known in advance.
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"7f1c0c5e-0000-4000-8000-000000000002", u"B\u00FCro & <Laptop>"},
        {m_machineGuid, u"\u7535\u8111-01"},
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

TEST_F(NetworkEndpointTest, FolderListIsStoredUnderTheSessionKeyAndComesBack)
{
    CONMRequest upload = Request();
    upload.m_time = kBackupTime;
    upload.m_folderArray = {
        {u"C:\\Docs\\R\u00E9sum\u00E9 & <notes>", u"1", 0, 0},
        {u"D:\\\u7167\u7247", u"2", 0, 0},
    };

    // A body under any other key does not decode on the server, which refuses it (400) and
    // changes nothing.
    {
        CONAccessResults results;
        // Starts as true so that the check below proves Exchange cleared it.
        bool decoded = true;
        EXPECT_EQ(Exchange(upload, PROTOCOL_ID_UPLOADFOLDERLIST, results, decoded,
                           u"ffffffffffffffffffff"),
                  NET_ERROR_REFUSED);
        EXPECT_FALSE(decoded);
        // Held to the end of the block, because machine points into the store.
        std::lock_guard<std::mutex> lock(Store().Mutex());
        const testserver::Machine* machine = Store().FindMachine(ToUtf8(m_machineGuid));
        ASSERT_NE(machine, nullptr);
        EXPECT_TRUE(machine->folderLists.empty());
    }

    {
        CONAccessResults results;
        bool decoded = false;
        ASSERT_EQ(Exchange(upload, PROTOCOL_ID_UPLOADFOLDERLIST, results, decoded), NET_SUCCESS);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(results.m_resultCode, 1);
    }
    {
        std::lock_guard<std::mutex> lock(Store().Mutex());
        const testserver::Machine* machine = Store().FindMachine(ToUtf8(m_machineGuid));
        ASSERT_NE(machine, nullptr);
        // Exactly one list: the refused upload left nothing behind and the accepted one was stored
        // once.
        ASSERT_EQ(machine->folderLists.size(), 1u);
        const testserver::FolderSnapshot& snapshot = machine->folderLists.front();
        EXPECT_EQ(snapshot.backupTime, "2026-01-01 00:00:00");
        ASSERT_EQ(snapshot.folders.size(), 2u);
        EXPECT_EQ(snapshot.folders[0].id, "1");
        // The path was sent with backslashes and is stored with forward slashes, in UTF-8: U+00E9
        // becomes the bytes C3 A9.
        EXPECT_EQ(snapshot.folders[0].path, "C:/Docs/R\xC3\xA9sum\xC3\xA9 & <notes>");
        EXPECT_EQ(snapshot.folders[1].id, "2");
        EXPECT_EQ(snapshot.folders[1].path, "D:/\xE7\x85\xA7\xE7\x89\x87");
    }

    // The list of that restore point comes back as the server holds it.
    CONMRequest query = Request();
    // One minute after the backup, 00:01:00 against 00:00:00, so the server has to find the list
    // by an earlier time, not an exact match.
    query.m_time = kBackupTime + 60;
    std::vector<CFolderItem> folders;
    CONAccessResults results;
    results.m_pFolderArray = &folders;
    bool decoded = false;
    ASSERT_EQ(Exchange(query, PROTOCOL_ID_REQUESTFOLDERLIST, results, decoded), NET_SUCCESS);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(results.m_resultCode, 1);
    EXPECT_EQ(results.m_total, 2);
    ASSERT_EQ(folders.size(), 2u);
    // Checked by index without sorting, so the folders must come back in the order they were
    // uploaded.
    EXPECT_EQ(folders[0].m_strFolderId, u"1");
    EXPECT_EQ(folders[0].m_strFolderPath, u"C:/Docs/R\u00E9sum\u00E9 & <notes>");
    EXPECT_EQ(folders[1].m_strFolderId, u"2");
    EXPECT_EQ(folders[1].m_strFolderPath, u"D:/\u7167\u7247");
}

} // namespace
