// The network manager against the loopback test server (signed in for real) and against
// listeners that never answer.

#include "server/network_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/thread_lib.h"
#include "foundation/thread_lib_test_support.h"
#include "platform/utf16.h"
#include "server/http_transport.h"
#include "server/network_test_support.h"
#include "tools/testserver/test_server.h"

namespace
{

using namespace std::chrono_literals;
using network_test::Outcome;
using network_test::Outcomes;
using network_test::SignedInServer;
using network_test::SilentListener;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

// Milliseconds. Run passes this as the last argument of its messages, so an exchange with the test
// server has 20 s before the transport gives up.
constexpr int32_t kTimeOutMs = 20000;
// Small enough for 32 bits, so the casts to uint32_t that the unchanged-list message needs lose
// nothing.
constexpr uint64_t kBackupTime = 1767225600; // 2026-01-01 00:00:00 (TZ=UTC)
constexpr char kBackupTimeText[] = "2026-01-01 00:00:00";

// Retry pauses of 1, 2, 4, then 8 ms each, so ten attempts with their nine pauses wait only about
// 55 ms. The attempt count and the unchanged-list budget stay at their default of 10, which the
// fault counts in the tests below rely on; changing either default means changing those counts.
NetworkManagerSettings FastSettings(std::u16string serverName)
{
    NetworkManagerSettings settings;
    settings.serverName = std::move(serverName);
    settings.firstRetryPauseMs = 1;
    settings.maxRetryPauseMs = 8;
    settings.unchangedListRetryPauseMs = 1;
    return settings;
}

// Gives each test a signed-in session and a started manager. A test that needs other pauses or
// another host calls StartManager again, which replaces the manager but keeps the session.
class NetworkManagerTest : public ThreadTableTest
{
  protected:
    void SetUp() override
    {
        ThreadTableTest::SetUp();
        std::string error;
        // A failed sign-in ends SetUp here, before the next line uses the session's server.
        ASSERT_TRUE(m_session.Start(error)) << error;
        StartManager(FastSettings(m_session.server->SharedHost()));
    }
    void TearDown() override
    {
        // The manager's destructor waits for its workers, so it goes first, while the login and
        // environment it refers to still exist and before the base class tears down.
        m_manager.reset();
        ThreadTableTest::TearDown();
    }

    void StartManager(NetworkManagerSettings settings)
    {
        // Assigning the new manager alone would build it while the old one still runs. The reset
        // stops the old one and waits for its workers first.
        m_manager.reset();
        m_manager = std::make_unique<COnlineNetworkManager>(
            *m_session.login, m_session.environment.get(), std::move(settings));
        // An ASSERT in a helper only leaves the helper: the test that called it goes on, though
        // marked as failed.
        ASSERT_EQ(m_manager->Start(COnlineNetworkManager::kIndexBuckets), 1);
    }

    // Sends a message with the recorder's callback, argument 0 and the test's time-out after
    // the given arguments, and waits for its one outcome.
    template <typename... Args> Outcome Run(uint32_t message, Args&&... args)
    {
        Outcomes outcomes;
        // The three trailing arguments follow the order every message shares: callback, argument,
        // time-out. The caller therefore passes only what comes before the callback, which for
        // message 108 is nothing.
        const int handle = m_manager->RequestMessage(message, std::forward<Args>(args)...,
                                                     outcomes.Callback(), 0u, kTimeOutMs);
        // EXPECT, not ASSERT, because ASSERT can't be used in a function that returns a value. A
        // missing callback therefore falls through to the empty check below.
        EXPECT_TRUE(outcomes.WaitFor(1)) << "no callback for " << message;
        std::this_thread::sleep_for(5ms); // a second report would show now
        const std::vector<Outcome> all = outcomes.All();
        EXPECT_EQ(all.size(), 1u) << "callbacks of message " << message;
        if (all.empty())
            return {};
        // A refused message returns handle 0 and has no worker's handle to compare. For one that a
        // worker took, the callback must carry the same handle the requester was given.
        if (handle != 0) {
            EXPECT_EQ(all[0].handle, static_cast<uint32_t>(handle));
        }
        return all[0];
    }

    // Declared before the manager so that it is destroyed after it: the manager holds a reference
    // to the login and a pointer to the environment.
    SignedInServer m_session;
    std::unique_ptr<COnlineNetworkManager> m_manager;
};

TEST_F(NetworkManagerTest, MachineListNamesEveryMachineOfTheAccount)
{
    {
        // The server's own threads use the store too. The block ends before the request is sent,
        // so the lock isn't held while the server answers.
        std::lock_guard<std::mutex> lock(m_session.Store().Mutex());
        // The name holds a two-byte UTF-8 letter and characters that are markup in XML, so the
        // check below fails if either the encoding or the escaping goes wrong on the way.
        m_session.Store().AddMachine("7f1c0c5e-0000-4000-8000-000000000002", network_test::kEmail,
                                     "B\xC3\xBCro & <Laptop>");
        m_session.Store().AddMachine("7f1c0c5e-0000-4000-8000-000000000003", "bob@example.com",
                                     "Bob's");
    }
    const Outcome outcome = Run(MESSAGE_REQMACHINELIST);
    ASSERT_EQ(outcome.code, RESULT_SUCCESS);
    // Two, not three: the session's own machine and the one added under its e-mail. The third
    // belongs to another account and must not be listed.
    ASSERT_EQ(outcome.machines.size(), 2u);
    std::vector<std::u16string> names;
    for (const CMachineItem& machine : outcome.machines)
        names.push_back(machine.m_strMachineName);
    EXPECT_NE(std::find(names.begin(), names.end(), u"B\u00fcro & <Laptop>"), names.end());
}

TEST_F(NetworkManagerTest, RepeatedMessageRetriesRefusalsAndListsEachItemOnce)
{
    // A fault names the request's number on the wire, not the NetworkMessage value: 220 is what
    // MESSAGE_REQMACHINELIST sends. Here three asks get a 503 and the fourth is answered; the
    // single machine below shows that the retries didn't add it again.
    m_session.AddFault("220:refuse=503:count=3");
    const Outcome outcome = Run(MESSAGE_REQMACHINELIST);
    EXPECT_EQ(outcome.code, RESULT_SUCCESS);
    EXPECT_EQ(outcome.machines.size(), 1u);

    // Ten refusals the server writes in its reply use up the attempts.
    m_session.AddFault("220:code=5:count=10");
    EXPECT_EQ(Run(MESSAGE_REQMACHINELIST).code, RESULT_FAILURE);
    // Had the failing call stopped after fewer than ten attempts, a leftover fault would still be
    // there for this call to meet. Its retries could hide that, but a call making more than ten
    // attempts would already have succeeded above.
    EXPECT_EQ(Run(MESSAGE_REQMACHINELIST).code, RESULT_SUCCESS) << "all ten were taken";
}

// A server that cannot serve for a while (503, as one that is away behind a proxy answers) is
// asked again until it answers: the listing messages past their attempts, and the signature,
// folder-list and version queries, which asked once before.
TEST_F(NetworkManagerTest, AServerThatCannotServeIsAskedAgainUntilItAnswers)
{
    const std::u16string& guid = m_session.machineGuid;
    // Each wire number is paired with the message that sends it, covering both the repeated
    // messages and the single queries that wait out an outage.
    const std::vector<std::pair<const char*, std::function<Outcome()>>> cases = {
        {"220", [&] { return Run(MESSAGE_REQMACHINELIST); }},
        {"221", [&] { return Run(MESSAGE_REQTIMESTAMP, guid, guid, uint64_t{0}); }},
        {"224",
         [&] { return Run(MESSAGE_REQONEPAGEFILELIST, guid, guid, kBackupTime, 1, 100); }},
        {"225", [&] { return Run(MESSAGE_REQSIGNATUREOFFILE, guid, u"/home/ann/a.txt"); }},
        {"217", [&] { return Run(MESSAGE_REQFOLDERLIST, guid, guid, kBackupTime); }},
        {"216", [&] { return Run(MESSAGE_FILEVERSIONS, guid, guid, u"/home/ann/a.txt", 1, 100); }},
    };
    for (const auto& [id, ask] : cases) {
        SCOPED_TRACE(id);
        ASSERT_EQ(ask().code, RESULT_SUCCESS) << "the message as the server answers it";
        // 25 is well past the ten counted attempts, so success shows that a 503 isn't counted.
        // With the fast settings the pauses add up to 1 + 2 + 4 + 22 * 8 = 183 ms.
        m_session.AddFault(std::string(id) + ":refuse=503:count=25");
        EXPECT_EQ(ask().code, RESULT_SUCCESS);
        EXPECT_TRUE(m_session.Faults().Empty()) << "every refusal was met by one more ask";
        // If a case fails with faults left over, they must not reach the next case.
        m_session.Faults().Clear();
    }
}

// The wait for a server that cannot serve ends with the scanner's break-off or the manager's
// stop, long before its pause would (how soon: bench/stop_wait_bench.cpp).
TEST_F(NetworkManagerTest, AStopEndsTheWaitForAServerThatCannotServe)
{
    NetworkManagerSettings settings = FastSettings(m_session.server->SharedHost());
    // Ten minutes. A wait that ended only when its pause ran out would outlast WaitFor, so an
    // outcome in time proves that the stop woke the worker.
    settings.firstRetryPauseMs = 600000; // far beyond the waits below
    settings.maxRetryPauseMs = 600000;
    StartManager(settings);
    // A thousand refusals can't be used up at this pause, so neither message can end by being
    // answered.
    m_session.AddFault("225:refuse=503:count=1000");
    m_session.AddFault("220:refuse=503:count=1000");
    Outcomes signature;
    Outcomes machines;
    ASSERT_NE(m_manager->RequestMessage(MESSAGE_REQSIGNATUREOFFILE, m_session.machineGuid,
                                        u"/home/ann/a.txt", signature.Callback(), 0u, kTimeOutMs),
              0);
    ASSERT_NE(m_manager->RequestMessage(MESSAGE_REQMACHINELIST, machines.Callback(), 0u,
                                        kTimeOutMs),
              0);
    std::this_thread::sleep_for(500ms); // both were refused and wait to ask again
    EXPECT_EQ(signature.Count() + machines.Count(), 0u);

    // This breaks off folder-list and signature messages only. The machine list is no part of a
    // scan and must keep waiting until Stop below.
    m_manager->Util_CloseScanSockets();
    ASSERT_TRUE(signature.WaitFor(1));
    EXPECT_EQ(signature.All()[0].code, RESULT_FAILURE);
    EXPECT_EQ(machines.Count(), 0u) << "the break-off is the scan's alone";

    m_manager->Stop();
    ASSERT_TRUE(machines.WaitFor(1));
    EXPECT_EQ(machines.All()[0].code, RESULT_FAILURE);
}

TEST_F(NetworkManagerTest, AnExpiredSessionOrAnUnreadableReplyEndsARepeatedMessageAtOnce)
{
    NetworkManagerSettings settings = FastSettings(m_session.server->SharedHost());
    settings.firstRetryPauseMs = 600000; // a retry would outlast the wait for the outcome
    settings.maxRetryPauseMs = 600000;
    StartManager(settings);
    // 22: the session expired; 1: "success" without the list, which no retry mends.
    for (const char* fault : {"220:code=22:count=2", "220:code=1:count=2"}) {
        // The count of two is what shows that each call asks once: the first two calls take one
        // fault each, and the third finds none and succeeds. A call that retried would sit in a
        // ten-minute pause and give no outcome in time.
        m_session.AddFault(fault);
        EXPECT_EQ(Run(MESSAGE_REQMACHINELIST).code, RESULT_FAILURE) << fault;
        EXPECT_EQ(Run(MESSAGE_REQMACHINELIST).code, RESULT_FAILURE) << fault << " asked once";
        EXPECT_EQ(Run(MESSAGE_REQMACHINELIST).code, RESULT_SUCCESS) << fault;
    }
}

TEST_F(NetworkManagerTest, OnePageOfADeletedComputerEndsWithItsOwnCode)
{
    // The server's code 9 reaches the requester as RESULT_DELETE_COMPUTER rather than as a plain
    // failure. The outcome still carries the machine GUID and the time, so the requester can tell
    // which listing it belongs to.
    m_session.AddFault("224:code=9");
    const Outcome outcome = Run(MESSAGE_REQONEPAGEFILELIST, m_session.machineGuid,
                                m_session.machineGuid, kBackupTime, 0, 100);
    EXPECT_EQ(outcome.code, RESULT_DELETE_COMPUTER);
    EXPECT_EQ(outcome.machineGuid, m_session.machineGuid);
    EXPECT_EQ(outcome.time, kBackupTime);
}

TEST_F(NetworkManagerTest, FolderListIsStoredWithItsPathsAndARefusalIsNotSuccess)
{
    std::vector<CFolderItem> folders(2);
    // Both paths hold something that has to be encoded on the way: markup characters in the first,
    // letters outside ASCII in the second.
    folders[0].m_strFolderPath = u"/home/ann/R&D <draft>";
    folders[0].m_strFolderId = u"F1";
    folders[0].m_fileCount = 3;
    folders[0].m_totalSize = 4096;
    folders[1].m_strFolderPath = u"/home/ann/Caf\u00e9 \u00fcber";
    folders[1].m_strFolderId = u"F2";
    EXPECT_EQ(Run(MESSAGE_UPLOADFOLDERLIST, kBackupTime, folders).code, RESULT_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(m_session.Store().Mutex());
        const testserver::Machine* machine =
            m_session.Store().FindMachine(m_session.MachineGuidUtf8());
        ASSERT_NE(machine, nullptr);
        ASSERT_EQ(machine->folderLists.size(), 1u);
        // The time is sent as a number of seconds but stored as text, and the two agree only when
        // the tests run with TZ=UTC.
        EXPECT_EQ(machine->folderLists[0].backupTime, kBackupTimeText);
        ASSERT_EQ(machine->folderLists[0].folders.size(), 2u);
        EXPECT_EQ(machine->folderLists[0].folders[0].path, "/home/ann/R&D <draft>");
        // The literal is split because a hex escape takes every hex digit after it: written in one
        // piece, \xBC would swallow the "be" of "ber".
        EXPECT_EQ(machine->folderLists[0].folders[1].path, "/home/ann/Caf\xC3\xA9 \xC3\xBC"
                                                           "ber");
    }

    // The exchange itself works and the reply is readable, but its result code is a refusal. The
    // message must report that code, not merely that a reply came.
    m_session.AddFault("218:code=0");
    EXPECT_EQ(Run(MESSAGE_UPLOADFOLDERLIST, kBackupTime, folders).code, RESULT_FAILURE);
}

// The unchanged-file list as the backup builds it: 25 KiB of UTF-8 in three blocks.
std::string UnchangedListText()
{
    std::string text = "<unchanged-list>\r\n";
    // Stopping 64 bytes short leaves room for the last entry and the closing tag. An entry is at
    // most 39 bytes here and the tag 17, so the text ends at or below 25535 + 39 + 17 = 25591
    // bytes, under 25 KiB.
    for (int i = 0; text.size() < 25 * 1024 - 64; ++i)
        text += "<file>/home/ann/d\xC3\xA9j\xC3\xA0/" + std::to_string(i) + ".txt</file>\r\n";
    return text + "</unchanged-list>";
}

std::string StoredUnchangedList(SignedInServer& session)
{
    std::lock_guard<std::mutex> lock(session.Store().Mutex());
    const testserver::Machine* machine = session.Store().FindMachine(session.MachineGuidUtf8());
    // An empty string means that nothing was stored. The tests compare with non-empty text, so a
    // missing list fails the comparison instead of crashing on back().
    if (machine == nullptr || machine->unchangedLists.empty())
        return {};
    // Opened as binary so that the CR LF pairs come back byte for byte.
    std::ifstream in(session.Store().Folder() / "unchanged" / machine->unchangedLists.back(),
                     std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST_F(NetworkManagerTest, UnchangedListArrivesWholeInThreeBlocks)
{
    const std::string text = UnchangedListText();
    // With blocks of 10240 bytes, a size above 20480 and up to 30720 takes exactly three. If the
    // text is ever changed, these two checks fail before the upload is blamed.
    ASSERT_GT(text.size() + 1, 2u * 10240);
    ASSERT_LE(text.size() + 1, 3u * 10240);
    EXPECT_EQ(Run(MESSAGE_UPLOADUNCHANGEDLIST, text, static_cast<uint32_t>(kBackupTime)).code,
              RESULT_SUCCESS);
    EXPECT_EQ(StoredUnchangedList(m_session), text);
}

TEST_F(NetworkManagerTest, UnchangedListSurvivesNineFailedSendsButNotTen)
{
    const std::string text = UnchangedListText();
    // The budget of ten covers the whole list, not each block. Nine failures leave one, so the
    // upload still finishes; the tenth failure further down ends it.
    m_session.AddFault("219:refuse=500:count=9");
    EXPECT_EQ(Run(MESSAGE_UPLOADUNCHANGEDLIST, text, static_cast<uint32_t>(kBackupTime)).code,
              RESULT_SUCCESS);
    EXPECT_EQ(StoredUnchangedList(m_session), text);

    m_session.AddFault("219:refuse=500:count=10");
    EXPECT_EQ(Run(MESSAGE_UPLOADUNCHANGEDLIST, text, static_cast<uint32_t>(kBackupTime)).code,
              RESULT_FAILURE);
}

// A definite answer is not waited out: a refusing 4xx or a reply under another session's key
// ends a single query at once and a listing after its ten attempts, and the requester hears
// that the server answered; a 5xx past the attempts of the unchanged list is an absence the
// requester may send the list again for, a list answered with block result 0 (its first block
// tried up to the same attempts) a refusal.
TEST_F(NetworkManagerTest, ADefiniteAnswerEndsAMessageAndIsToldApartFromAnAbsence)
{
    const std::u16string& guid = m_session.machineGuid;
    const std::string list = UnchangedListText();
    // One fault and what it must lead to. All cases end in RESULT_FAILURE; they differ in how
    // often the server was asked and in whether the requester is told that it was not reached.
    struct Case {
        std::string fault;
        std::function<Outcome()> ask;
        size_t asks; // of the fault's 30 uses
        bool unreached;
    };
    const std::vector<Case> cases = {
        {"225:refuse=403", [&] { return Run(MESSAGE_REQSIGNATUREOFFILE, guid, u"/home/ann/a.txt"); },
         1, false},
        {"216:refuse=404", [&] { return Run(MESSAGE_FILEVERSIONS, guid, guid, u"/a", 1, 100); }, 1,
         false},
        {"225:rekey=1", [&] { return Run(MESSAGE_REQSIGNATUREOFFILE, guid, u"/home/ann/a.txt"); },
         1, false},
        {"220:refuse=403", [&] { return Run(MESSAGE_REQMACHINELIST); }, 10, false},
        {"219:refuse=500",
         [&] { return Run(MESSAGE_UPLOADUNCHANGEDLIST, list, static_cast<uint32_t>(kBackupTime)); },
         10, true},
        {"219:code=0",
         [&] { return Run(MESSAGE_UPLOADUNCHANGEDLIST, list, static_cast<uint32_t>(kBackupTime)); },
         10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        m_session.Faults().Clear();
        // Thirty is more than the ten asks the longest case makes, so faults remain afterwards and
        // the number used can be worked out.
        m_session.AddFault(c.fault + ":count=30");
        const Outcome outcome = c.ask();
        EXPECT_EQ(outcome.code, RESULT_FAILURE);
        EXPECT_EQ(outcome.unreached, c.unreached);
        size_t left = 0;
        // Take removes one use of the fault with this wire number, so the loop counts what the
        // message left. For a case of ten asks, 20 are left and 30 - 20 = 10. The number is the
        // first three characters of the fault text.
        while (m_session.Faults().Take(std::stoi(c.fault.substr(0, 3))))
            ++left;
        EXPECT_EQ(30 - left, c.asks) << "asks";
    }
}

// A document written as it is sent, a few bytes at a time; counts its readers.
class DribbledSource : public UnchangedListSource
{
  public:
    explicit DribbledSource(std::string text) : m_text(std::move(text)) {}
    uint64_t Size() const override { return m_text.size(); }
    std::unique_ptr<Reader> Open() const override
    {
        struct Dribble : Reader {
            // A view into the source's text, not a copy, so the source must outlive its readers.
            std::string_view rest;
            size_t Read(uint8_t* out, size_t size) override
            {
                // At most seven bytes a call, whatever was asked for. A caller must go on reading
                // until it gets 0, and not take a short read for the end of the document.
                const size_t n = std::min({size, rest.size(), size_t{7}});
                std::copy_n(rest.data(), n, out);
                rest.remove_prefix(n);
                return n;
            }
        };
        ++opened;
        auto reader = std::make_unique<Dribble>();
        reader->rest = m_text;
        return reader;
    }
    // Mutable because Open is const, and atomic because the manager's worker opens the source
    // while the test thread reads the count.
    mutable std::atomic<int> opened{0};

  private:
    const std::string m_text;
};

TEST_F(NetworkManagerTest, UnchangedListWrittenAsItIsSentResendsAFailedBlockAsItWas)
{
    const std::string text = UnchangedListText();
    // The first block's first two sends fail; it goes again without the document read anew.
    m_session.AddFault("219:refuse=500:count=2");
    // Handed over as a shared source, not as text, so RequestMessage passes the stream on and the
    // worker reads it while sending.
    const auto source = std::make_shared<const DribbledSource>(text);
    EXPECT_EQ(Run(MESSAGE_UPLOADUNCHANGEDLIST, source, static_cast<uint32_t>(kBackupTime)).code,
              RESULT_SUCCESS);
    EXPECT_EQ(StoredUnchangedList(m_session), text);
    // The first block was sent three times, yet the source was opened once. The resent bytes must
    // therefore come from a kept copy of the block, since a reader can't go back.
    EXPECT_EQ(source->opened, 1);
}

TEST_F(NetworkManagerTest, UnchangedListOfADeletedComputerGivesItsCode)
{
    m_session.AddFault("219:code=9");
    EXPECT_EQ(Run(MESSAGE_UPLOADUNCHANGEDLIST, std::string("<x/>"),
                  static_cast<uint32_t>(kBackupTime))
                  .code,
              RESULT_DELETE_COMPUTER);
}

TEST_F(NetworkManagerTest, WholeFileListAlwaysCallsBack)
{
    const Outcome listed =
        Run(MESSAGE_REQFILELIST, m_session.machineGuid, m_session.machineGuid, kBackupTime);
    EXPECT_EQ(listed.code, RESULT_SUCCESS);
    // The machine has no files yet. An empty list is a success, and the requester can tell it from
    // a failure only by the code.
    EXPECT_TRUE(listed.files.empty());
    m_session.AddFault("222:refuse=500");
    EXPECT_EQ(
        Run(MESSAGE_REQFILELIST, m_session.machineGuid, m_session.machineGuid, kBackupTime).code,
        RESULT_FAILURE);
}

TEST_F(NetworkManagerTest, UnchangedListOpensNoConnectionWhileTheBackupIsPaused)
{
    SilentListener listener;
    StartManager(FastSettings(listener.Host()));
    // This source is set through a free function, not on the manager, so it would stay in force
    // for later tests. It is cleared right after the message, before any check.
    SetBackupPausedSource([] { return true; });
    const Outcome outcome = Run(MESSAGE_UPLOADUNCHANGEDLIST, std::string("<x/>"),
                                static_cast<uint32_t>(kBackupTime));
    SetBackupPausedSource({});
    EXPECT_EQ(outcome.code, RESULT_FAILURE);
    // The pause has to be noticed before connecting. A failure alone would not show that, because
    // this listener never answers anyone.
    EXPECT_EQ(listener.Accepted(), 0);
}

// Every way a message is refused gives its requester one callback with 0 and a handle of 0.
TEST_F(NetworkManagerTest, EveryRefusalCallsBackOnceWithZero)
{
    struct Case {
        const char* what;
        std::function<int(COnlineNetworkManager&, Outcomes&)> send;
    };
    // The first two numbers are not in NetworkMessage: 103 is a gap inside the range and 115 lies
    // just past its end. The other cases use valid numbers with arguments that the message can't
    // accept.
    const std::vector<Case> cases = {
        {"message 103",
         [](COnlineNetworkManager& m, Outcomes& o) {
             return m.RequestMessage(103, o.Callback(), 0u, kTimeOutMs);
         }},
        {"message 115",
         [](COnlineNetworkManager& m, Outcomes& o) {
             return m.RequestMessage(115, std::u16string(u"x"), o.Callback(), 0u, kTimeOutMs);
         }},
        {"arguments of the wrong kind",
         [](COnlineNetworkManager& m, Outcomes& o) {
             return m.RequestMessage(MESSAGE_REQSIGNATUREOFFILE, 5, 6, o.Callback(), 0u,
                                     kTimeOutMs);
         }},
        {"missing arguments",
         [](COnlineNetworkManager& m, Outcomes& o) {
             // The callback stands where a machine GUID belongs. It is still called, because
             // RequestMessage recognises it by its type while preparing the arguments, before the
             // request is judged.
             return m.RequestMessage(MESSAGE_REQTIMESTAMP, o.Callback());
         }},
        {"an unchanged list that is not UTF-8",
         [](COnlineNetworkManager& m, Outcomes& o) {
             // The byte 0xFF never occurs in UTF-8, so the document is refused before any of it is
             // sent.
             return m.RequestMessage(MESSAGE_UPLOADUNCHANGEDLIST, std::string("<x>\xFF</x>"),
                                     static_cast<uint32_t>(kBackupTime), o.Callback(), 0u,
                                     kTimeOutMs);
         }},
    };
    for (const Case& c : cases) {
        Outcomes outcomes;
        EXPECT_EQ(c.send(*m_manager, outcomes), 0) << c.what;
        EXPECT_TRUE(outcomes.WaitFor(1)) << c.what;
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(outcomes.Count(), 1u) << c.what;
        EXPECT_EQ(outcomes.All()[0].code, RESULT_FAILURE) << c.what;
    }

    // A paused service, then a stopped one.
    for (const char* what : {"paused", "stopped"}) {
        // The order matters: the first round leaves the manager paused, and the second stops that
        // same manager.
        if (std::string(what) == "paused")
            ASSERT_EQ(m_manager->Pause(), 1);
        else
            m_manager->Stop();
        Outcomes outcomes;
        EXPECT_EQ(
            m_manager->RequestMessage(MESSAGE_REQMACHINELIST, outcomes.Callback(), 0u, kTimeOutMs),
            0)
            << what;
        // Counted without waiting: the refusal is reported inside RequestMessage, before it
        // returns.
        ASSERT_EQ(outcomes.Count(), 1u) << what;
        EXPECT_EQ(outcomes.All()[0].code, RESULT_FAILURE) << what;
    }

    // Not signed in.
    m_session.login->ShutDown();
    // A fresh manager that is running, so being signed out is the only reason left to refuse.
    StartManager(FastSettings(m_session.server->SharedHost()));
    Outcomes outcomes;
    EXPECT_EQ(
        m_manager->RequestMessage(MESSAGE_REQMACHINELIST, outcomes.Callback(), 0u, kTimeOutMs), 0);
    ASSERT_EQ(outcomes.Count(), 1u);
    EXPECT_EQ(outcomes.All()[0].code, RESULT_FAILURE);
}

// A thread of the thread table that sends messages one after the other, counting those that a
// worker took.
struct Sender {
    // The sender owns neither the manager nor the outcomes. Both must stay alive until its thread
    // has been joined.
    COnlineNetworkManager* manager = nullptr;
    Outcomes* outcomes = nullptr;
    uint32_t message = MESSAGE_REQMACHINELIST;
    int count = 0;
    int32_t timeOutMs = -1;
    // Returned counts the calls that came back, taken only those with a non-zero handle. The gap
    // between calls begun and calls returned shows a requester still waiting for a worker.
    std::atomic<int> returned{0};
    std::atomic<int> taken{0};
    uint32_t id = 0;

    static unsigned Run(void* argument)
    {
        auto* self = static_cast<Sender*>(argument);
        for (int i = 0; i < self->count; ++i) {
            int handle =
                self->message == MESSAGE_UPLOADUNCHANGEDLIST
                    ? self->manager->RequestMessage(self->message, std::string("<unchanged/>"),
                                                    static_cast<uint32_t>(kBackupTime),
                                                    self->outcomes->Callback(), 0u, self->timeOutMs)
                    : self->manager->RequestMessage(self->message, self->outcomes->Callback(), 0u,
                                                    self->timeOutMs);
            if (handle != 0)
                ++self->taken;
            ++self->returned;
        }
        return 0;
    }
    void Start()
    {
        // The thread doesn't run until Resume, so the id is stored before Run can begin.
        id = ThreadLib::Create(&Sender::Run, this);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(ThreadLib::Resume(id));
    }
};

// Messages one after another are served by the workers already there, not a new thread each.
TEST_F(NetworkManagerTest, MessagesOneAfterAnotherReuseTheirWorker)
{
    std::set<uint32_t> threads;
    for (int i = 0; i < 6; ++i) {
        Outcomes outcomes;
        auto inner = outcomes.Callback();
        std::atomic<uint32_t> thread{0};
        ASSERT_NE(m_manager->RequestMessage(
                      MESSAGE_REQMACHINELIST,
                      [&](CONAccessResults* results) {
                          // The thread id is stored before the recorder is called. Once WaitFor
                          // sees the outcome, the id is therefore already set.
                          thread = ThreadLib::CurrentThreadId();
                          return inner(results);
                      },
                      0u, kTimeOutMs),
                  0);
        ASSERT_TRUE(outcomes.WaitFor(1));
        threads.insert(thread.load());
        // The worker goes back to wait for the next message.
        ASSERT_TRUE(Eventually([&] { return m_manager->InFlightCount() == 0; }));
        // The count drops to zero a little before the worker is waiting again. Without this pause
        // the next message could find no free worker and start another.
        std::this_thread::sleep_for(50ms);
    }
    // Two rather than one, to allow for a worker that was slow to return; a new thread per message
    // would give six.
    EXPECT_LE(threads.size(), 2u) << "a new thread for most messages";
}

// A scan asks the signature of every new file and a restore's listing asks page after page: the
// requests go over kept connections, and one the server closed meanwhile is replaced without the
// request failing.
TEST_F(NetworkManagerTest, SignatureQueriesAndFileListPagesKeepTheirConnection)
{
    const std::vector<std::pair<const char*, std::function<Outcome(int)>>> kinds = {
        {"signature",
         [&](int i) {
             return Run(MESSAGE_REQSIGNATUREOFFILE, m_session.machineGuid,
                        u"/home/ann/file" + ToUtf16(std::to_string(i)));
         }},
        {"file-list page",
         [&](int i) {
             return Run(MESSAGE_REQONEPAGEFILELIST, m_session.machineGuid, m_session.machineGuid,
                        kBackupTime, i, 100);
         }},
    };
    for (const auto& [name, ask] : kinds) {
        SCOPED_TRACE(name);
        network_test::CountingRelay relay(m_session.server->Server().SharedPort());
        // The relay passes the traffic on to the signed-in server and counts the connections made
        // to it. Each kind gets its own relay and manager, so the counts start at zero.
        StartManager(FastSettings(relay.Host()));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(ask(i).code, RESULT_SUCCESS);
            // The next message must not start while the last one still holds its connection, or it
            // would take a second one and the count of 1 below would not hold.
            ASSERT_TRUE(Eventually([&] { return m_manager->InFlightCount() == 0; }));
        }
        EXPECT_EQ(relay.Accepted(), 1);
        relay.Cut();
        EXPECT_EQ(ask(5).code, RESULT_SUCCESS);
        // Exactly one more: the cut connection was replaced once, and the request was carried out
        // over the new one.
        EXPECT_EQ(relay.Accepted(), 2);
        // Stopped here because the relay goes out of scope at the end of this round, while the
        // manager would live on.
        m_manager->Stop();
    }
}

TEST_F(NetworkManagerTest, TenMessagesRunTheEleventhWaitsAndStopAnswersEveryOneOnce)
{
    SilentListener listener;
    StartManager(FastSettings(listener.Host()));
    Outcomes outcomes;
    Sender sender;
    sender.manager = m_manager.get();
    sender.outcomes = &outcomes;
    // One more than kWorkers. The listener never answers, so the first ten keep every worker busy.
    sender.count = 11;
    sender.Start();

    ASSERT_TRUE(Eventually([&] { return listener.Accepted() >= 10; }));
    // Gives a wrongly started eleventh message time to connect before the counts are checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener.Accepted(), 10) << "an eleventh message ran";
    EXPECT_EQ(sender.returned.load(), 10) << "the eleventh requester was answered early";
    EXPECT_EQ(m_manager->InFlightCount(), 10u);
    EXPECT_EQ(outcomes.Count(), 0u);

    m_manager->Stop(); // how long it takes: bench/stop_wait_bench.cpp
    ASSERT_TRUE(outcomes.WaitFor(11));
    // Joined before the sender's counters are read below: the eleventh callback comes from inside
    // RequestMessage, so the outcome can be there before taken and returned are final.
    EXPECT_TRUE(ThreadLib::Join(sender.id, kTestLongMs));
    std::this_thread::sleep_for(20ms);
    const std::vector<Outcome> all = outcomes.All();
    ASSERT_EQ(all.size(), 11u) << "every message is called back exactly once";
    for (const Outcome& outcome : all)
        EXPECT_EQ(outcome.code, RESULT_FAILURE);
    // The eleventh never got a worker: its requester was waiting inside RequestMessage, and the
    // stop turned that into a refusal with handle 0.
    EXPECT_EQ(sender.taken.load(), 10);
    EXPECT_EQ(m_manager->InFlightCount(), 0u);
}

TEST_F(NetworkManagerTest, ARequestThatKeepsFailingGivesUpWhileOtherWorkersServe)
{
    NetworkManagerSettings settings = FastSettings(m_session.server->SharedHost());
    // Ten attempts have nine pauses between them, 9 * 300 ms = 2.7 s, which leaves time for the
    // other message to finish first.
    settings.firstRetryPauseMs = 300; // the whole retrying takes about 3 s
    settings.maxRetryPauseMs = 300;
    StartManager(settings);
    m_session.AddFault("220:code=5:count=10");
    Outcomes failing;
    ASSERT_NE(m_manager->RequestMessage(MESSAGE_REQMACHINELIST, failing.Callback(), 0u, kTimeOutMs),
              0);
    // While the machine list retries, another message is served.
    const Outcome other =
        Run(MESSAGE_REQTIMESTAMP, m_session.machineGuid, m_session.machineGuid, uint64_t{0});
    EXPECT_EQ(other.code, RESULT_SUCCESS);
    EXPECT_EQ(failing.Count(), 0u) << "the machine list should still be retrying";
    ASSERT_TRUE(failing.WaitFor(1));
    EXPECT_EQ(failing.All()[0].code, RESULT_FAILURE);
}

TEST_F(NetworkManagerTest, CloseSocketBreaksOffAnUnchangedListAtOnceWithoutReconnecting)
{
    SilentListener listener;
    StartManager(FastSettings(listener.Host()));
    Outcomes outcomes;
    Sender sender;
    sender.manager = m_manager.get();
    sender.outcomes = &outcomes;
    sender.message = MESSAGE_UPLOADUNCHANGEDLIST;
    sender.count = 1;
    // Two minutes, so that an outcome within the wait can only come from the break-off.
    sender.timeOutMs = 120000;
    sender.Start();
    ASSERT_TRUE(Eventually([&] { return listener.Accepted() == 1; }));
    std::this_thread::sleep_for(50ms); // the block is sent and its reply awaited

    m_manager->Util_CloseScanSockets(); // not this kind
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcomes.Count(), 0u);
    m_manager->Util_CloseSocket();
    ASSERT_TRUE(outcomes.WaitFor(1)); // well before the list's time-out
    EXPECT_EQ(outcomes.All()[0].code, RESULT_FAILURE);
    // Retry pauses are 1 ms here, so a worker that took the break-off for a failed send would have
    // connected again well within this time.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(listener.Accepted(), 1) << "no new connection after the break-off";
    EXPECT_TRUE(ThreadLib::Join(sender.id, kTestLongMs));
}

TEST_F(NetworkManagerTest, ScannerStopBreaksOffAFolderListUpload)
{
    SilentListener listener;
    StartManager(FastSettings(listener.Host()));
    Outcomes outcomes;
    std::vector<CFolderItem> folders(1);
    folders[0].m_strFolderPath = u"/home/ann";
    // Sent from the test's own thread: a worker is free, so the call returns with a handle while
    // the upload is still waiting for its reply.
    ASSERT_NE(m_manager->RequestMessage(MESSAGE_UPLOADFOLDERLIST, kBackupTime, folders,
                                        outcomes.Callback(), 0u, 90000),
              0);
    ASSERT_TRUE(Eventually([&] { return listener.Accepted() == 1; }));
    m_manager->Util_CloseSocket(); // not this kind
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcomes.Count(), 0u);
    m_manager->Util_CloseScanSockets();
    ASSERT_TRUE(outcomes.WaitFor(1)); // well before the upload's time-out
    EXPECT_EQ(outcomes.All()[0].code, RESULT_FAILURE);
}

} // namespace
