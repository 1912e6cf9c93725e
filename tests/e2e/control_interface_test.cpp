// The control interface of the real VelmoService on a private system-type bus: malformed input,
// callers that may not use it, a restore list far past the bus's message limit, signals, a
// client that never reads, a tree backed up and restored through the interface alone,
// activation and the loss of the service and of the bus.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "catalogue/key_lists.h"
#include "catalogue/run_records.h"
#include "catalogue/timestamp_info.h"
#include "desktop/pages/restore_list.h"
#include "foundation/property_bag.h"
#include "foundation/thread_lib.h"
#include "operations/operations_test_support.h"
#include "platform/utf16.h"
#include "server/login_test_server.h"
#include "service/data_exchange_center.h"
#include "service/global.h"
#include "tests/e2e/private_bus.h"
#include "tests/e2e/service_run_test_support.h"
#include "tests/e2e/service_test_support.h"
#include "tests/e2e/velmo_control_client.h"

namespace {

using e2e::ControlClient;
using e2e::Hr;
using e2e::ListOf;
using e2e::SealedFile;
using e2e::TreeFolderList;
using e2e::UntilAnswered;
using Bytes = std::vector<uint8_t>;

constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "right horse";

// Framed fields of a restore list, built by hand.
void Framed(Bytes& out, const void* value, size_t size)
{
    const uint8_t open[] = {0x5B, 0x00, 0x20, 0x00, 0x00, 0x00};
    const uint8_t close[] = {0x20, 0x00, 0x5D, 0x00, 0x00, 0x00};
    out.insert(out.end(), open, open + 6);
    out.insert(out.end(), static_cast<const uint8_t*>(value),
               static_cast<const uint8_t*>(value) + size);
    out.insert(out.end(), close, close + 6);
}
void Number(Bytes& out, uint32_t value)
{
    Framed(out, &value, 4); // little-endian host
}
void Text(Bytes& out, const std::string& utf8)
{
    const std::u16string units = velmo::platform::ToUtf16(utf8);
    Bytes field(4);
    const uint32_t length = static_cast<uint32_t>(units.size() * 2);
    std::memcpy(field.data(), &length, 4);
    for (char16_t unit : units) {
        field.push_back(static_cast<uint8_t>(unit & 0xff));
        field.push_back(static_cast<uint8_t>(unit >> 8));
    }
    const uint8_t open[] = {0x5B, 0x00, 0x20, 0x00, 0x00, 0x00};
    const uint8_t close[] = {0x20, 0x00, 0x5D, 0x00, 0x00, 0x00};
    out.insert(out.end(), open, open + 6);
    out.insert(out.end(), field.begin(), field.end());
    out.insert(out.end(), close, close + 6);
}

// A restore list of count records in a sealed memory file, as the desktop program passes it.
int RestoreListFile(uint32_t count, uint32_t records)
{
    const int fd = ::memfd_create("restore-list", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    Bytes record;
    Number(record, count);
    Number(record, 1);
    Text(record, "");
    record.resize(2048);
    EXPECT_EQ(::write(fd, record.data(), record.size()), 2048);
    for (uint32_t k = 0; k < records; ++k) {
        record.clear();
        Text(record, "/home/user/documents/file-" + std::to_string(k) + ".txt");
        Text(record, "2026-12-01 10:00:00");
        Text(record, "1");
        Number(record, k);
        Text(record, "0123456789abcdef0123456789abcdef");
        Text(record, "zip-password");
        Number(record, k + 200);
        record.resize(2048);
        EXPECT_EQ(::write(fd, record.data(), record.size()), 2048);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    return fd;
}

Bytes FolderList(const std::string& folder)
{
    CBackupFolderInfo info;
    info.m_strName = std::u16string(folder.begin(), folder.end());
    CPropertyBag list;
    Util_BuildFolderList({info}, list);
    EXPECT_TRUE(list.Serialize());
    return Bytes(list.GetBlob(), list.GetBlob() + list.GetTotalSize());
}

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::seconds bound = 3 * e2e::kWaitBound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ControlInterfaceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bus.Running());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
        std::filesystem::create_directories(m_folder / "program");
    }

    std::map<std::string, std::string> Environment() const
    {
        auto environment = e2e::ServiceEnvironment(m_folder, m_notify.Path(), m_bus.Address());
        environment.insert(m_extraEnvironment.begin(), m_extraEnvironment.end());
        return environment;
    }

    // Starts the service and connects once it is ready.
    std::unique_ptr<ControlClient> StartService()
    {
        m_service = std::make_unique<e2e::ServiceProcess>(std::vector<std::string>{},
                                                          Environment(), m_folder / "output");
        EXPECT_TRUE(m_service->Started());
        EXPECT_TRUE(m_notify.WaitFor("READY=1"));
        return ControlClient::Connect();
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
    }

    // The loopback server with one account, the service pointed at it and signed in; null
    // when the sign-in failed.
    std::unique_ptr<ControlClient> StartSignedIn(
        testserver::AccountConfig account = signin_test::Account(kEmail, kPassword))
    {
        m_server = std::make_unique<signin_test::LoopbackServer>(std::vector{std::move(account)});
        EXPECT_TRUE(m_server->Started()) << m_server->Error();
        const std::u16string host = m_server->SharedHost();
        std::ofstream(m_folder / "registry")
            << "VelmoRegistry 1\n[SOFTWARE\\Velmo\\Server]\nServerName=sz:"
            << std::string(host.begin(), host.end()) << "\n";
        m_extraEnvironment["VELMO_CA_FILE"] = signin_test::SharedCas().serverCa;
        auto client = StartService();
        EXPECT_EQ(client->SignIn(kEmail, kPassword, 30000, 1), std::make_tuple(S_OK, 1));
        const auto signedIn = UntilAnswered([&] { return client->GetSignInResult(); });
        const bool ok = std::get<0>(signedIn) == S_OK && std::get<0>(std::get<2>(signedIn)) == 1.0;
        EXPECT_TRUE(ok);
        return ok ? std::move(client) : nullptr;
    }

    // What the service wrote: its output, its event records and every log of its data folder.
    void PrintLogs()
    {
        auto print = [](const std::string& title, const std::string& text) {
            constexpr size_t kTail = 32 * 1024;
            std::cerr << "---- " << title << " ----\n"
                      << (text.size() > kTail ? text.substr(text.size() - kTail) : text) << "\n";
        };
        print("service output", e2e::ReadText(m_folder / "output"));
        print("service events", e2e::ReadText(m_folder / "events"));
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(m_folder / "data", ec), end;
             !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().parent_path().filename() == "log")
                print(it->path().string(), e2e::ReadText(it->path()));
        if (m_server) {
            std::ostringstream store;
            testserver::BackupStore& backups = m_server->Server().Store();
            std::lock_guard<std::mutex> guard(backups.Mutex());
            for (const testserver::Machine* machine : backups.MachinesOf(kEmail)) {
                store << "machine " << machine->guid << ": " << machine->restorePoints.size()
                      << " restore points, " << machine->files.size() << " file versions\n";
                for (const testserver::FileVersion& file : machine->files)
                    store << "  " << file.path << " " << file.backupFileSize << " "
                          << file.backupTime << "\n";
            }
            print("test server store", store.str());
        }
    }

    void StopService()
    {
        m_service->Signal(SIGTERM);
        EXPECT_EQ(m_service->Wait(), 0);
        m_service.reset();
    }

    e2e::TempFolder m_folder;
    e2e::PrivateBus m_bus{m_folder.Path()};
    e2e::NotifySocket m_notify{m_folder / "notify"};
    std::unique_ptr<e2e::ServiceProcess> m_service;
    std::map<std::string, std::string> m_extraEnvironment;
    std::unique_ptr<signin_test::LoopbackServer> m_server;
};

TEST_F(ControlInterfaceTest, MalformedInputIsRefusedAndTheServiceAnswersOn)
{
    auto client = StartService();
    const std::string folderFile = m_folder / "data/BackupFolderFile.xml";
    const Bytes selection = FolderList(m_folder / "program");
    ASSERT_EQ(client->AddNewFolder(0, selection), S_OK);
    const std::string stored = e2e::ReadText(folderFile);
    ASSERT_FALSE(stored.empty());

    EXPECT_EQ(client->AddNewFolder(0, Bytes(9 * 1024 * 1024, 0x41)), E_INVALIDARG);
    EXPECT_EQ(client->AddNewFolder(0, Bytes{0xde, 0xad, 0xbe, 0xef, 0x01}), E_INVALIDARG);
    EXPECT_EQ(e2e::ReadText(folderFile), stored);
    EXPECT_EQ(std::get<2>(client->GetBackupFolderList()), selection);

    // Restore lists: a count past the bytes, a pipe, a folder.
    const int shortList = RestoreListFile(3, 2);
    EXPECT_EQ(std::get<0>(client->StartRestoreJobsForLotOfFiles("guid", "name",
                                                                sdbus::UnixFd(shortList))),
              E_INVALIDARG);
    ::close(shortList);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_EQ(std::get<0>(client->StartRestoreJobsForLotOfFiles("guid", "name",
                                                                sdbus::UnixFd(pipeFds[0]))),
              E_INVALIDARG);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    const int folder = ::open(m_folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(std::get<0>(client->StartRestoreJobsForLotOfFiles("guid", "name",
                                                                sdbus::UnixFd(folder))),
              E_INVALIDARG);
    ::close(folder);
    EXPECT_FALSE(std::filesystem::exists(m_folder / "data/total_restore_persist.dat"));

    // A wrong signature is refused by the bus side of the service.
    EXPECT_EQ(Hr([&] {
                  int32_t hr = 0;
                  client->Proxy()
                      .callMethod("AddNewFolder")
                      .onInterface("org.velmo.IResult")
                      .withArguments(std::string("not a list"))
                      .storeResultsTo(hr);
                  return hr;
              }),
              E_INVALIDARG);

    // Texts past their bounds, registry values that are not the desktop's, long option texts.
    EXPECT_EQ(client->WriteRegString("SOFTWARE\\Velmo\\Config", "UserName",
                                      std::string(65 * 1024, 'a')),
              E_INVALIDARG);
    EXPECT_EQ(client->WriteRegString("SOFTWARE\\Velmo\\Config", "ServerName", "evil.example"),
              E_ACCESSDENIED);
    EXPECT_EQ(client->WriteRegDword("SOFTWARE\\Velmo\\Status", "CurrentStatus", 7), E_ACCESSDENIED);
    EXPECT_EQ(std::get<0>(client->ReadRegString("SOFTWARE\\Velmo\\Config", "PSW\\..")),
              E_ACCESSDENIED);
    EXPECT_EQ(client->TestInterface(Bytes(1024 * 1024 + 1, 1)), E_INVALIDARG);
    auto advanced = std::get<1>(client->ReadOptionAdvancedData());
    std::get<8>(advanced) = std::string(256, 'x');
    EXPECT_EQ(client->WriteOptionAdvancedData(advanced), E_INVALIDARG);

    // The same process answers on, and what is allowed works.
    EXPECT_EQ(client->WriteRegString("SOFTWARE\\Velmo\\Config", "UserName", "user@example.com"),
              S_OK);
    EXPECT_EQ(client->ReadRegString("SOFTWARE\\Velmo\\Config", "UserName"),
              std::make_tuple(S_OK, std::string("user@example.com")));
    EXPECT_EQ(client->WriteRegDword("SOFTWARE\\Velmo\\Config", "First run Flag", 1), S_OK);
    EXPECT_EQ(client->ReadRegDword("SOFTWARE\\Velmo\\Config", "First run Flag"),
              std::make_tuple(S_OK, 1u));
    std::get<8>(advanced) = "proxy.example";
    EXPECT_EQ(client->WriteOptionAdvancedData(advanced), S_OK);
    EXPECT_EQ(std::get<8>(std::get<1>(client->ReadOptionAdvancedData())), "proxy.example");
    // The proxy password is set, never read back; an empty one leaves the stored one.
    const std::string options = m_folder / "program/Options.ini";
    std::get<6>(advanced) = 1;
    std::get<7>(advanced) = 1;
    std::get<10>(advanced) = "proxy-user";
    std::get<11>(advanced) = "proxy-secret";
    EXPECT_EQ(client->WriteOptionAdvancedData(advanced), S_OK);
    const auto readBack = std::get<1>(client->ReadOptionAdvancedData());
    EXPECT_EQ(std::get<10>(readBack), "proxy-user");
    EXPECT_EQ(std::get<11>(readBack), "");
    EXPECT_EQ(client->WriteOptionAdvancedData(readBack), S_OK);
    EXPECT_NE(e2e::ReadText(options).find("proxy-secret"), std::string::npos);
    std::get<11>(advanced) = "other-secret";
    EXPECT_EQ(client->WriteOptionAdvancedData(advanced), S_OK);
    EXPECT_EQ(e2e::ReadText(options).find("proxy-secret"), std::string::npos);
    EXPECT_NE(e2e::ReadText(options).find("other-secret"), std::string::npos);
    // A change of host, port or user with an empty password drops the stored one, so a
    // member cannot send root's proxy password to a listener of his own.
    for (int field : {8, 9, 10}) {
        auto stored = advanced;
        std::get<11>(stored) = "proxy-secret";
        ASSERT_EQ(client->WriteOptionAdvancedData(stored), S_OK);
        auto redirected = std::get<1>(client->ReadOptionAdvancedData());
        if (field == 8)
            std::get<8>(redirected) = "127.0.0.1";
        else if (field == 9)
            std::get<9>(redirected) = "4444";
        else
            std::get<10>(redirected) = "other-user";
        EXPECT_EQ(client->WriteOptionAdvancedData(redirected), S_OK);
        EXPECT_EQ(e2e::ReadText(options).find("proxy-secret"), std::string::npos) << field;
    }
    const auto [hr, data] = client->TestGetData();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(data.size(), 11u);
    // The restore and catalogue slots reach the service's own managers: no result waits, no
    // path question is pending, and a machine list query is taken.
    EXPECT_EQ(client->GetRestoreResultCode(), std::make_tuple(S_FALSE, 0u, 0));
    EXPECT_EQ(client->AnswerPathTooLong(3), std::make_tuple(S_OK, 0));
    EXPECT_EQ(client->QueryNewMachineInfo(), S_OK);
    StopService();
}

TEST_F(ControlInterfaceTest, SignInThroughTheServiceReportsItsOutcome)
{
    signin_test::LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    const std::u16string host = server.SharedHost();
    // A password an earlier version kept ("secret horse" in Base64).
    std::ofstream(m_folder / "registry") << "VelmoRegistry 1\n[SOFTWARE\\Velmo\\Server]\nServerName=sz:"
                                         << std::string(host.begin(), host.end())
                                         << "\n[SOFTWARE\\Velmo\\Config]\nPSW=sz:c2VjcmV0IGhvcnNl\n";
    m_extraEnvironment["VELMO_CA_FILE"] = signin_test::SharedCas().serverCa;
    auto client = StartService();

    // Nothing to fetch before a sign-in ended.
    EXPECT_EQ(std::get<0>(client->GetSignInResult()), S_FALSE);
    auto signIn = [&](const std::string& password) {
        EXPECT_EQ(client->SignIn("ann@example.com", password, 30000, 1), std::make_tuple(S_OK, 1));
        const auto end = std::chrono::steady_clock::now() + e2e::kWaitBound;
        auto result = client->GetSignInResult();
        while (std::get<0>(result) == S_FALSE && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            result = client->GetSignInResult();
        }
        return result;
    };
    const auto [hr, mask, record, known] = signIn("right horse");
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(mask, 3u);
    EXPECT_EQ(std::get<0>(record), 1.0);
    EXPECT_EQ(std::get<1>(record), 0.0);
    EXPECT_FALSE(std::get<3>(record).empty());
    // The zip password stays in the service.
    EXPECT_EQ(std::get<4>(record).find("zip-secret-1"), std::string::npos);
    const auto [spaceHr, used, total, serverName, spaceOut] = client->GetAccountSpace("");
    EXPECT_EQ(spaceHr, S_OK);
    EXPECT_EQ(total, "5000000");
    EXPECT_EQ(serverName, std::string(host.begin(), host.end()));
    EXPECT_EQ(client->GetAccountLevel(), std::make_tuple(S_OK, 2, 0, 0));

    const auto wrong = signIn("wrong horse");
    ASSERT_EQ(std::get<0>(wrong), S_OK);
    EXPECT_NE(std::get<0>(std::get<2>(wrong)), 1.0);

    // No password is kept by the service, and none passes over the bus either way.
    EXPECT_EQ(e2e::ReadText(m_folder / "registry").find("c2VjcmV0IGhvcnNl"), std::string::npos);
    EXPECT_EQ(std::get<0>(client->ReadRegString("SOFTWARE\\Velmo\\Config", "PSW")),
              E_ACCESSDENIED);
    EXPECT_EQ(client->WriteRegString("SOFTWARE\\Velmo\\Config", "PSW", "cGFzcw=="),
              E_ACCESSDENIED);
    StopService();
}

TEST_F(ControlInterfaceTest, AnotherUserIsRefusedEverything)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to call as another user";
    auto client = StartService();
    const Bytes selection = FolderList(m_folder / "program");
    ASSERT_EQ(client->AddNewFolder(0, selection), S_OK);
    const std::string stored = e2e::ReadText(m_folder / "data/BackupFolderFile.xml");

    // The caller program where the other user can run it; only set*id and exec between fork
    // and it.
    const std::string caller = m_folder / "velmo-control-caller";
    std::filesystem::copy_file(VELMO_CONTROL_CALLER_EXE, caller);
    ::chmod(caller.c_str(), 0755);
    const std::string address = "DBUS_SYSTEM_BUS_ADDRESS=" + m_bus.Address();
    char* argv[] = {const_cast<char*>(caller.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(address.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(101);
        ::execve(argv[0], argv, envp);
        ::_exit(102);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(e2e::ReadText(m_folder / "data/BackupFolderFile.xml"), stored);
    EXPECT_EQ(std::get<2>(client->GetBackupFolderList()), selection);
    EXPECT_EQ(client->ReadRegString("SOFTWARE\\Velmo\\Config", "UserName"),
              std::make_tuple(S_OK, std::string()));
    EXPECT_EQ(client->ReadRegDword("SOFTWARE\\Velmo\\Config", "SignIn_Flag"),
              std::make_tuple(S_OK, 0u));
    StopService();
}

TEST_F(ControlInterfaceTest, ARestoreListPastTheMessageLimitPassesThroughItsDescriptor)
{
    auto client = StartService();
    // 20,000 records: about 40 MB, more than the bus takes in one message.
    const int list = RestoreListFile(20000, 20000);
    EXPECT_GT(::lseek(list, 0, SEEK_END), 33554432);
    const auto [hr, refused] =
        client->StartRestoreJobsForLotOfFiles("guid", "name", sdbus::UnixFd(list));
    // Checked to its last record and handed on; without a sign-in the restore turns it down.
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(refused, 1);
    ::close(list);
    // One record short: the check reads to the end and refuses it.
    const int cut = RestoreListFile(20001, 20000);
    EXPECT_EQ(std::get<0>(client->StartRestoreJobsForLotOfFiles("guid", "name", sdbus::UnixFd(cut))),
              E_INVALIDARG);
    ::close(cut);
    // The service keeps no copy of a list it did not hand on.
    for (const auto& entry : std::filesystem::directory_iterator(m_folder / "data"))
        EXPECT_EQ(entry.path().filename().string().rfind("total_restore_persist", 0),
                  std::string::npos)
            << entry.path();
    StopService();
}

TEST_F(ControlInterfaceTest, SignalsReachSubscribersAndASilentOneStallsNothing)
{
    auto client = StartService();
    // A subscriber that never reads its connection.
    auto silent = sdbus::createSystemBusConnection();
    silent->addMatch("type='signal',interface='org.velmo.IEvent'", [](sdbus::Message&) {},
                     sdbus::floating_slot);

    EXPECT_EQ(client->NotifySpecialCase(4), S_OK);
    EXPECT_EQ(client->NotifyScheduleBegin(), S_OK);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(client->NotifySpecialCase(5), S_OK) << i;
    EXPECT_TRUE(WaitUntil([&] { return client->Signals().size() >= 2002; }));
    const auto signals = client->Signals();
    ASSERT_EQ(signals.size(), 2002u);
    EXPECT_EQ(signals[0].name, "SpecialCase");
    EXPECT_EQ(signals[0].value, 4);
    EXPECT_EQ(signals[1].name, "ScheduleBegin");
    // A status notification sends the state word's code: both stand by.
    EXPECT_EQ(client->NotifyStatusChanged(1), S_OK);
    EXPECT_EQ(client->NotifyStatusChanged(2), S_OK);
    EXPECT_TRUE(WaitUntil([&] { return client->StatusCodes(2002).size() >= 2; }));
    EXPECT_EQ(client->StatusCodes(2002), (std::vector<int64_t>{0, 0}));
    StopService();
}

struct BackupProgress {
    uint32_t files = 0, completed = 0, failed = 0;
    uint64_t total = 0, done = 0;
};

BackupProgress ReadBackupProgress(ControlClient& client)
{
    BackupProgress progress;
    const auto [hr, blob, a, b, c] = client.NotifyProgressCartInfo(0);
    if (hr != S_OK)
        return progress;
    const CPropertyBag list = ListOf(blob);
    list.GetU32(u"TOTALBACKUPFILECOUNT", progress.files);
    list.GetU32(u"TOTALBACKUPCOMPLETEFILECOUNT", progress.completed);
    list.GetU32(u"TOTALBACKUPFAILEDFILECOUNT", progress.failed);
    list.GetU64(u"TOTALBANCKUPFILESIZE", progress.total);
    list.GetU64(u"TOTALBANKUPDONEFILESIZE", progress.done);
    return progress;
}

// One run's summary as ReadSummaryHisData gives it: field 1 its key, 2 its kind, 8 its end state.
using SummaryRow = sdbus::Struct<uint32_t, std::string, uint32_t, uint32_t, uint64_t, uint32_t,
                                 uint32_t, uint32_t, uint32_t>;

// The summaries once done finds them as wanted (within the bound); the last read either way.
std::vector<SummaryRow>
SummariesOnce(ControlClient& client,
              const std::function<bool(const std::vector<SummaryRow>&)>& done)
{
    std::vector<SummaryRow> summaries;
    EXPECT_TRUE(WaitUntil([&] {
        const auto [hr, count, rows] = client.ReadSummaryHisData();
        summaries = rows;
        return hr == S_OK && done(rows);
    })) << summaries.size()
        << " summaries";
    return summaries;
}

// The restore list the desktop program builds of these files of a served page: back to their
// former places, or into destination. Its descriptor, read from the start.
int DesktopList(const std::vector<const CRestoreBackupFileItem*>& files,
                const std::string& destination = {})
{
    velmo::desktop::CDownLoadData request;
    request.m_dwOverwrite = destination.empty() ? 1 : 0;
    request.m_strDestination = velmo::platform::ToUtf16(destination);
    for (const CRestoreBackupFileItem* file : files)
        request.m_files.push_back(*file);
    const velmo::desktop::RestoreList list = velmo::desktop::BuildRestoreList(request);
    EXPECT_EQ(list.fault, velmo::desktop::RestoreListFault::None)
        << velmo::platform::ToUtf8(list.faultPath);
    return list.fd.Valid() ? ::fcntl(list.fd.Get(), F_DUPFD_CLOEXEC, 0) : -1;
}

// The newest restore point of this computer as the catalogue serves it: the files of its
// first page.
struct ServedPoint {
    std::string guid, name;
    size_t points = 0; // restore points of the computer
    std::vector<std::unique_ptr<CRestoreBackupData>> pages; // owns the files
    std::vector<const CRestoreBackupFileItem*> files;
};
void ReadNewestPoint(ControlClient& client, ServedPoint& point)
{
    ASSERT_EQ(client.QueryNewMachineInfo(), S_OK);
    const auto [machinesHr, machinesMask, machinesBlob] =
        UntilAnswered([&] { return client.GetAllMachineInfo(); });
    ASSERT_EQ(machinesHr, S_OK);
    std::vector<CMachineInfo> machines;
    Util_ParseMachineList(ListOf(machinesBlob), machines);
    ASSERT_EQ(machines.size(), 1u);
    point.guid = velmo::platform::ToUtf8(machines[0].m_strMachineGUID);
    point.name = velmo::platform::ToUtf8(machines[0].m_strMachineName);

    ASSERT_EQ(client.RequestTimestampList(point.guid), S_OK);
    const auto [pointsHr, pointsMask, pointsBlob] =
        UntilAnswered([&] { return client.GetAllTimestampInfo(point.guid, point.name); });
    ASSERT_EQ(pointsHr, S_OK);
    std::vector<CDBTimeStampInfo> points;
    Util_ParseTimestampList(points, ListOf(pointsBlob));
    point.points = points.size();
    ASSERT_FALSE(points.empty());
    uint64_t newest = 0;
    for (const CDBTimeStampInfo& info : points)
        newest = std::max(newest, info.m_ullTimeStamp);
    const int64_t time = static_cast<int64_t>(newest);

    constexpr int32_t kPageSize = 100;
    ASSERT_EQ(client.RequestFilesListForOneTimestamp(point.guid, time, 0, kPageSize), S_OK);
    const auto [pageHr, pageMask, pageCount, pageBlob] = UntilAnswered(
        [&] { return client.GetFilesListForOneTimestamp(point.guid, time, 0, kPageSize); });
    ASSERT_EQ(pageHr, S_OK);
    EXPECT_GT(pageCount, 0);
    Util_ParseTimestampFileList(ListOf(pageBlob), point.pages);
    ASSERT_EQ(point.pages.size(), 1u);
    for (CPointerListNode* node = point.pages[0]->Files().Head(); node != nullptr;
         node = node->next)
        point.files.push_back(static_cast<const CRestoreBackupFileItem*>(node->item));
}

// Restores what the list names and waits until the restore ends; the list the service keeps of
// the batch (installedList) is private to it.
void RestoreWithList(ControlClient& client, const ServedPoint& point, int list,
                     const std::string& installedList, std::chrono::seconds bound)
{
    const size_t mark = client.Signals().size();
    std::tuple<int32_t, int32_t> started{E_FAIL, 1};
    // The backup may still be closing its run: the start is refused until it stands by.
    const bool answered = WaitUntil([&] {
        started = client.StartRestoreJobsForLotOfFiles(point.guid, point.name,
                                                       sdbus::UnixFd(list));
        return std::get<0>(started) != S_OK || std::get<1>(started) == 0;
    });
    ::close(list);
    ASSERT_TRUE(answered);
    ASSERT_EQ(started, std::make_tuple(S_OK, 0));
    if (std::filesystem::exists(installedList)) {
        EXPECT_EQ(e2e::ModeOf(installedList), 0600u);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<int64_t> codes = client.StatusCodes(mark);
            return !codes.empty() && codes.back() == 0;
        },
        bound));
}

// Restores every file of the point to its former place, through the list the desktop program
// builds.
void RestoreToFormerPlaces(ControlClient& client, const ServedPoint& point,
                           const std::string& installedList,
                           std::chrono::seconds bound = 3 * e2e::kWaitBound)
{
    RestoreWithList(client, point, DesktopList(point.files), installedList, bound);
}

// The size the newest restore's history row gives the file of this name; 0 when it has none.
uint64_t RestoredRowSize(ControlClient& client, const std::string& name)
{
    const auto [hr, count, rows] = client.ReadSummaryHisData();
    std::string key;
    for (const auto& row : rows)
        if (std::get<2>(row) == kRunKindRestore)
            key = std::get<1>(row);
    const auto [detailHr, mask, detailCount, details] =
        UntilAnswered([&] { return client.QueryHistoryDetail(key, 0); });
    for (const auto& detail : details)
        if (std::get<1>(detail) == name)
            return std::get<2>(detail);
    return 0;
}

TEST_F(ControlInterfaceTest, ATreeIsBackedUpAndRestoredThroughTheInterface)
{
    auto client = StartSignedIn();
    ASSERT_TRUE(client);

    // The tree, selected as one folder.
    const std::string tree = m_folder / "tree";
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 3);
    const std::map<std::string, std::string> files = {
        {"empty.txt", ""},
        {"one.txt", "x"},
        {"block.bin", std::string(40960, 'b')},
        {"big.bin", big},
        {"\xC3\xBC"
         "ber \xC3\xA4.txt",
         "umlaut"}};
    std::map<std::string, std::string> sources; // path -> content
    uint64_t totalSize = 0;
    std::filesystem::create_directories(tree);
    for (const auto& [name, content] : files) {
        std::ofstream(tree + "/" + name, std::ios::binary) << content;
        sources[tree + "/" + name] = content;
        totalSize += content.size();
    }
    ASSERT_EQ(client->AddNewFolder(0, TreeFolderList(tree)), S_OK);

    // The backup: its states as signals, its progress polled to the totals. The run's figures
    // are cleared when it ends; two refused done reports keep it open long enough to be seen
    // whole.
    auto fault = testserver::ParseFaultRule("206:refuse=503:count=2", nullptr);
    ASSERT_TRUE(fault.has_value());
    m_server->Server().Faults().Add(*fault);
    size_t mark = client->Signals().size();
    ASSERT_EQ(std::get<0>(client->StartBackUp(0, 0, 0)), S_OK);
    BackupProgress progress;
    ASSERT_TRUE(WaitUntil([&] {
        progress = ReadBackupProgress(*client);
        return progress.completed == files.size();
    })) << "progress " << progress.completed << "/" << progress.files;
    EXPECT_EQ(progress.files, files.size());
    EXPECT_EQ(progress.total, totalSize);
    EXPECT_EQ(progress.done, totalSize);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<int64_t> codes = client->StatusCodes(mark);
        return std::find(codes.begin(), codes.end(), 5) != codes.end();
    }));
    EXPECT_EQ(client->StatusCodes(mark), (std::vector<int64_t>{1, 2, 3, 4, 5}));

    // The catalogue: this computer, its restore point, the page of its files.
    ServedPoint point;
    ReadNewestPoint(*client, point);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(point.points, 1u);
    const std::vector<const CRestoreBackupFileItem*>& served = point.files;
    ASSERT_EQ(served.size(), files.size());
    for (const CRestoreBackupFileItem* file : served)
        EXPECT_TRUE(sources.count(velmo::platform::ToUtf8(file->m_strFullPath)) == 1)
            << velmo::platform::ToUtf8(file->m_strFullPath);

    // One source gone; everything comes back to its former place.
    std::filesystem::remove(tree + "/big.bin");
    mark = client->Signals().size();
    RestoreToFormerPlaces(*client, point, m_folder / "data/total_restore_persist.dat");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(client->StatusCodes(mark), (std::vector<int64_t>{10, 11, 12, 14, 0}));
    for (const auto& [path, content] : sources)
        EXPECT_TRUE(e2e::ReadText(path) == content) << path;

    // Both runs in the history, each with its files.
    const std::vector<SummaryRow> summaries =
        SummariesOnce(*client, [](const std::vector<SummaryRow>& rows) {
            return rows.size() == 2 && std::get<8>(rows[0]) == 3 && std::get<8>(rows[1]) == 3;
        });
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(std::get<2>(summaries[0]), kRunKindBackupByUser);
    EXPECT_EQ(std::get<2>(summaries[1]), kRunKindRestore);
    std::set<std::string> names;
    for (const auto& [file, content] : files)
        names.insert(file);
    for (const auto& run : {std::pair{1, summaries[0]}, std::pair{0, summaries[1]}}) {
        const int flag = run.first; // named apart: a lambda below takes it
        const SummaryRow& summary = run.second;
        SCOPED_TRACE(std::get<1>(summary));
        const auto [hr, mask, count, details] =
            UntilAnswered([&] { return client->QueryHistoryDetail(std::get<1>(summary), flag); });
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(count, static_cast<int32_t>(files.size()));
        std::set<std::string> detailNames;
        for (const auto& detail : details) {
            detailNames.insert(std::get<1>(detail));
            EXPECT_EQ(std::get<5>(detail), 0u) << std::get<1>(detail);
        }
        EXPECT_EQ(detailNames, names);
    }
    // A key that names no run: nothing to wait for.
    const auto none = client->QueryHistoryDetail("1999-01-01 00:00:00", 1);
    EXPECT_EQ(std::get<0>(none), S_OK);
    EXPECT_EQ(std::get<2>(none), 0);
    EXPECT_TRUE(std::get<3>(none).empty());
    StopService();
}

// A Latin-1 file name and a folder so named holding four files cannot be carried by the
// records or the server: each is one failed row of the run, shown with its undecodable bytes
// escaped, counted failed and named in the event log, and the run ends incomplete. The files
// with valid names beside them are backed up and come back whole.
TEST_F(ControlInterfaceTest, NamesThatAreNotUtf8AreReportedAndTheRestComesBackWhole)
{
    auto client = StartSignedIn();
    ASSERT_TRUE(client);
    const std::string tree = m_folder / "tree";
    const std::map<std::string, std::string> valid = {{tree + "/good.txt", "good"},
                                                      {tree + "/sub/inner.txt", "inner"}};
    std::filesystem::create_directories(tree + "/sub");
    for (const auto& [path, content] : valid)
        std::ofstream(path, std::ios::binary) << content;
    std::ofstream(tree + "/caf\xe9.txt", std::ios::binary) << "latin one";
    std::filesystem::create_directories(tree + "/d\xe9j\xe0");
    for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"})
        std::ofstream(tree + "/d\xe9j\xe0/" + name, std::ios::binary) << name;
    ASSERT_EQ(client->AddNewFolder(0, TreeFolderList(tree)), S_OK);

    // Two refused done reports keep the run's figures up long enough to be read.
    auto fault = testserver::ParseFaultRule("206:refuse=503:count=2", nullptr);
    ASSERT_TRUE(fault.has_value());
    m_server->Server().Faults().Add(*fault);
    const size_t mark = client->Signals().size();
    ASSERT_EQ(std::get<0>(client->StartBackUp(0, 0, 0)), S_OK);
    BackupProgress progress;
    EXPECT_TRUE(WaitUntil([&] {
        progress = ReadBackupProgress(*client);
        return progress.completed == valid.size() && progress.failed == 2;
    })) << "completed "
        << progress.completed << ", failed " << progress.failed;
    EXPECT_EQ(progress.files, valid.size() + 2);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<int64_t> codes = client->StatusCodes(mark);
        return std::find(codes.begin(), codes.end(), 5) != codes.end();
    }));

    // The run's summary: incomplete; its rows: the valid files succeeded, the two names failed.
    const std::vector<SummaryRow> summaries =
        SummariesOnce(*client, [](const std::vector<SummaryRow>& rows) {
            return rows.size() == 1 && std::get<8>(rows[0]) != 0;
        });
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(std::get<8>(summaries[0]), 4u) << "the run ends incomplete";
    const auto [detailHr, detailMask, detailCount, details] =
        UntilAnswered([&] { return client->QueryHistoryDetail(std::get<1>(summaries[0]), 1); });
    ASSERT_EQ(detailHr, S_OK);
    std::set<std::string> rows;
    for (const auto& detail : details)
        rows.insert(std::get<0>(detail) + "|" + std::get<1>(detail) + "|" +
                    std::to_string(std::get<5>(detail)));
    EXPECT_EQ(rows, (std::set<std::string>{tree + "|good.txt|0", tree + "/sub|inner.txt|0",
                                           tree + "|caf\\xE9.txt|1", tree + "|d\\xE9j\\xE0|1"}));
    const std::string events = e2e::ReadText(m_folder / "events");
    for (const std::string& line :
         {"Not backed up: " + tree + "/caf\\xE9.txt: its name is not UTF-8",
          "Not backed up: " + tree +
              "/d\\xE9j\\xE0: the folder's name is not UTF-8; nothing in it is backed up"})
        EXPECT_NE(events.find(line), std::string::npos) << line;

    // The restore point holds the valid files alone; they come back whole to their places.
    ServedPoint point;
    ReadNewestPoint(*client, point);
    ASSERT_FALSE(HasFatalFailure());
    std::set<std::string> served;
    for (const CRestoreBackupFileItem* file : point.files)
        served.insert(velmo::platform::ToUtf8(file->m_strFullPath));
    EXPECT_EQ(served, (std::set<std::string>{tree + "/good.txt", tree + "/sub/inner.txt"}));
    for (const auto& [path, content] : valid)
        std::filesystem::remove(path);
    RestoreToFormerPlaces(*client, point, m_folder / "data/total_restore_persist.dat");
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [path, content] : valid)
        EXPECT_TRUE(e2e::ReadText(path) == content) << path;
    EXPECT_TRUE(e2e::ReadText(tree + "/caf\xe9.txt") == "latin one");
    StopService();
}

// A paused run has nothing left in flight, so its cancel ends at once: the report reaches the
// server, which lets go of the run's half-sent upload.
TEST_F(ControlInterfaceTest, APausedBackupIsCancelledAtOnceAndTheServerIsTold)
{
    auto client = StartSignedIn();
    ASSERT_FALSE(HasFailure());
    const std::string tree = m_folder / "tree";
    std::filesystem::create_directories(tree);
    std::string large(2 * 1024 * 1024, '\0'); // does not compress: the package is as large
    uint32_t x = 7;
    for (char& c : large) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    std::ofstream(tree + "/large.bin", std::ios::binary) << large;
    ASSERT_EQ(client->AddNewFolder(0, TreeFolderList(tree)), S_OK);

    testserver::BackupStore& store = m_server->Server().Store();
    auto blocksAtServer = [&] {
        std::lock_guard<std::mutex> guard(store.Mutex());
        uint32_t blocks = 0;
        for (const testserver::Machine* machine : store.MachinesOf(kEmail))
            for (const testserver::Upload* upload : store.UploadsOf(machine->guid))
                blocks += upload->ReceivedCount();
        return blocks;
    };
    auto partsAtServer = [&] {
        size_t parts = 0;
        for (const auto& entry : std::filesystem::directory_iterator(store.Folder() / "uploads"))
            parts += entry.path().extension() == ".part";
        return parts;
    };

    m_server->Server().Faults().SetBlockDelayMs(20);
    size_t mark = client->Signals().size();
    ASSERT_EQ(std::get<0>(client->StartBackUp(0, 0, 0)), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return blocksAtServer() >= 3; }));
    ASSERT_EQ(std::get<0>(client->StopBackup(0)), S_OK);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<int64_t> codes = client->StatusCodes(mark);
        return !codes.empty() && codes.back() == 9;
    }));
    ASSERT_GE(blocksAtServer(), 3u) << "the paused run's upload stays open";
    ASSERT_EQ(partsAtServer(), 1u);

    mark = client->Signals().size();
    ASSERT_EQ(std::get<0>(client->StopBackup(1)), S_OK);
    const auto ended = [&] {
        const std::vector<int64_t> codes = client->StatusCodes(mark);
        return !codes.empty() && codes.back() == 0;
    };
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(client->StatusCodes(mark), (std::vector<int64_t>{6, 7, 0}));
    // The report goes out on its own thread, which may still be sending it.
    EXPECT_TRUE(WaitUntil([&] { return blocksAtServer() == 0 && partsAtServer() == 0; }))
        << blocksAtServer() << " blocks and " << partsAtServer()
        << " parts of the run's upload left open";
    EXPECT_EQ(e2e::ReadText(m_folder / "events").find("could not be reported"), std::string::npos);
    StopService();
}

// A restore list of the given files into destination, followed by records of files the server
// never had (each of which only fails), up to count records in all.
Bytes DestinationList(const std::vector<testserver::FileVersion>& files,
                      const std::string& destination, uint32_t count)
{
    Bytes bytes;
    Number(bytes, count);
    Number(bytes, 0);
    Text(bytes, destination);
    bytes.resize(2048);
    for (uint32_t k = 0; k < count; ++k) {
        const testserver::FileVersion* file = k < files.size() ? &files[k] : nullptr;
        Bytes record;
        Text(record, file ? file->path : "/never/backed-up-" + std::to_string(k));
        Text(record, "2026-01-01 00:00:00");
        Text(record, file ? file->versionValue : "1");
        Number(record, file ? static_cast<uint32_t>(file->backupFileSize) : 10);
        Text(record, file ? file->signature : "0123456789abcdef0123456789abcdef");
        Text(record, file ? file->zipPassword : "zip-password");
        Number(record, file ? static_cast<uint32_t>(file->assetSize) : 10);
        record.resize(2048);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

// Starts a restore of the list; the backup may still be closing its run, so a start refused
// for that is asked again. The last answer and how long it took.
std::pair<std::tuple<int32_t, int32_t>, int64_t> StartRestore(ControlClient& client,
                                                              const std::string& guid,
                                                              const Bytes& records)
{
    std::tuple<int32_t, int32_t> started{E_FAIL, 1};
    int64_t answeredMs = 0;
    WaitUntil([&] {
        const int list = SealedFile(records);
        const auto asked = std::chrono::steady_clock::now();
        started = client.StartRestoreJobsForLotOfFiles(guid, "desk", sdbus::UnixFd(list));
        answeredMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - asked)
                         .count();
        ::close(list);
        return started != std::make_tuple(S_FALSE, 0) && started != std::make_tuple(S_OK, 1);
    });
    return {started, answeredMs};
}

// A restore shows its speed and keeps its open history row out; a restore of 25,000 files,
// more than the transfer queue takes, answers while its jobs still wait for room, runs, and a
// stop in the middle of it ends the service cleanly.
TEST_F(ControlInterfaceTest, ARestoreShowsItsSpeedAndALargeOneStartsAtOnceAndStopsCleanly)
{
    auto client = StartSignedIn();
    ASSERT_TRUE(client);

    // Files that do not pack smaller, of a few blocks each: they take seconds to come back once
    // the server is slowed.
    const std::string tree = m_folder / "tree";
    std::filesystem::create_directories(tree);
    constexpr int kFiles = 18;
    std::mt19937 random(7);
    for (int i = 0; i < kFiles; ++i) {
        std::string content(160000, '\0');
        for (char& byte : content)
            byte = static_cast<char>(random());
        std::ofstream(tree + "/file-" + std::to_string(i) + ".bin", std::ios::binary) << content;
    }
    ASSERT_EQ(client->AddNewFolder(0, TreeFolderList(tree)), S_OK);
    size_t mark = client->Signals().size();
    ASSERT_EQ(std::get<0>(client->StartBackUp(0, 0, 0)), S_OK);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<int64_t> codes = client->StatusCodes(mark);
        return std::find(codes.begin(), codes.end(), 5) != codes.end();
    }));
    std::vector<testserver::FileVersion> served;
    std::string guid;
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        const auto machines = store.MachinesOf(kEmail);
        ASSERT_EQ(machines.size(), 1u);
        guid = machines[0]->guid;
        served = machines[0]->files;
    }
    ASSERT_EQ(served.size(), static_cast<size_t>(kFiles));
    m_server->Server().Faults().SetBlockDelayMs(400);

    // The restore of the backed-up files: its speed as the detector measures it, and only the
    // finished backup in the history while it runs.
    mark = client->Signals().size();
    ASSERT_EQ(StartRestore(*client, guid, DestinationList(served, m_folder / "restored", kFiles))
                  .first,
              std::make_tuple(S_OK, 0));
    const auto ended = [&] {
        const std::vector<int64_t> codes = client->StatusCodes(mark);
        return !codes.empty() && codes.back() == 0;
    };
    const auto running = [&] {
        const std::vector<int64_t> codes = client->StatusCodes(mark);
        return std::find(codes.begin(), codes.end(), 12) != codes.end();
    };
    ASSERT_TRUE(WaitUntil(running));
    const auto [historyHr, count, rows] = client->ReadSummaryHisData();
    EXPECT_EQ(historyHr, S_OK);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<2>(rows[0]), kRunKindBackupByUser);
    uint64_t speed = 0;
    EXPECT_TRUE(WaitUntil([&] {
        const auto [hr, blob, a, b, c] = client->NotifyProgressCartInfo(1);
        if (hr == S_OK)
            ListOf(blob).GetU64(u"CURRENTSPEED", speed);
        return (speed != 0 && speed != 4294967295u) || ended();
    }));
    EXPECT_TRUE(speed != 0 && speed != 4294967295u) << "speed " << speed;
    // The speed is seen: the rest of the restore need not crawl.
    m_server->Server().Faults().SetBlockDelayMs(0);
    ASSERT_TRUE(WaitUntil(ended));
    m_server->Server().Faults().SetBlockDelayMs(400);

    // 25,000 files: the start answers while most of its jobs still wait for room.
    mark = client->Signals().size();
    const auto [started, answeredMs] =
        StartRestore(*client, guid, DestinationList(served, m_folder / "restored", 25000));
    ASSERT_EQ(started, std::make_tuple(S_OK, 0)) << answeredMs << " ms";
    std::cerr << "The start of 25,000 files answered in " << answeredMs << " ms\n";
    ASSERT_TRUE(WaitUntil(running));

    StopService();
    const std::string events = e2e::ReadText(m_folder / "events");
    for (const char* step :
         {"m_onlineNetworkProxy", "m_onlineNetworkManager", "m_backupOperationManager",
          "m_backupUploadManager", "m_backupPackageManager", "m_restoreManager",
          "m_onlineTransferManager", "m_scanningManager", "m_dataBase", "m_onlineLoginManager",
          "m_velmoBackupScheduleManager", "m_velmoResourceDetector", "m_velmoSpeedDetector",
          "socket", "thread", "all"})
        EXPECT_NE(events.find(std::string("Release ") + step + " resource"), std::string::npos)
            << step;
}

// What the restore page asks, as the desktop program asks it.
std::vector<CMachineInfo> MachinesOf(ControlClient& client)
{
    std::vector<CMachineInfo> machines;
    EXPECT_EQ(client.QueryNewMachineInfo(), S_OK);
    const auto [hr, mask, blob] = UntilAnswered([&] { return client.GetAllMachineInfo(); });
    EXPECT_EQ(hr, S_OK);
    if (hr == S_OK)
        Util_ParseMachineList(ListOf(blob), machines);
    return machines;
}
std::vector<CDBTimeStampInfo> PointsOf(ControlClient& client, const std::string& guid)
{
    std::vector<CDBTimeStampInfo> points;
    EXPECT_EQ(client.RequestTimestampList(guid), S_OK);
    const auto [hr, mask, blob] =
        UntilAnswered([&] { return client.GetAllTimestampInfo(guid, "name"); });
    EXPECT_EQ(hr, S_OK);
    if (hr == S_OK)
        Util_ParseTimestampList(points, ListOf(blob));
    return points;
}
// One page of a restore point's files (request, then "not yet" until it is there): the paths on
// it and the total, or nothing when the page was not answered with its files.
std::optional<std::pair<std::vector<std::string>, int32_t>>
FilePage(ControlClient& client, const std::string& guid, int64_t time, int32_t page)
{
    EXPECT_EQ(client.RequestFilesListForOneTimestamp(guid, time, page, 100), S_OK);
    const auto [hr, mask, total, blob] = UntilAnswered(
        [&] { return client.GetFilesListForOneTimestamp(guid, time, page, 100); });
    EXPECT_EQ(hr, S_OK) << "page " << page;
    if (hr != S_OK)
        return std::nullopt;
    std::vector<std::unique_ptr<CRestoreBackupData>> points;
    Util_ParseTimestampFileList(ListOf(blob), points);
    std::vector<std::string> paths;
    for (const auto& point : points)
        for (CPointerListNode* node = point->Files().Head(); node != nullptr; node = node->next)
            paths.push_back(velmo::platform::ToUtf8(
                static_cast<const CRestoreBackupFileItem*>(node->item)->m_strFullPath));
    return std::make_pair(std::move(paths), total);
}

// The machine list asked again between a restore point's list and its files, and a second
// desktop program asking for machines and restore points (of this computer and of another, whose
// tables the service then opens) while the first pages through a restore point: every page is
// answered with its files.
TEST_F(ControlInterfaceTest, EveryFilePageIsAnsweredWhateverIsAskedBetweenOrMeanwhile)
{
    auto client = StartSignedIn();
    ASSERT_TRUE(client);
    constexpr int kFirstFiles = 250;
    constexpr int kSecondFiles = 6000;
    const std::string otherGuid = "7f1c0c5e-0000-4000-8000-000000000002";
    std::string localGuid;
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        const std::vector<testserver::Machine*> machines = store.MachinesOf(kEmail);
        ASSERT_EQ(machines.size(), 1u);
        localGuid = machines[0]->guid;
        signin_test::SeedRestorePoint(store, *machines[0], "2026-01-02 03:04:05", kFirstFiles,
                                      "/home/ann/first/");
        signin_test::SeedRestorePoint(store, *machines[0], "2026-01-03 03:04:05", kSecondFiles,
                                      "/home/ann/second/");
        testserver::Machine& other = store.AddMachine(otherGuid, kEmail, "Other");
        signin_test::SeedRestorePoint(store, other, "2026-01-02 03:04:05", 3, "/home/other/");
        signin_test::SeedRestorePoint(store, other, "2026-02-01 00:00:00", 2, "/home/other/feb/");
    }

    // Machines, restore points, the machines again, then the files of a point.
    ASSERT_EQ(MachinesOf(*client).size(), 2u);
    std::vector<CDBTimeStampInfo> points = PointsOf(*client, localGuid);
    ASSERT_EQ(points.size(), 2u);
    const auto first = static_cast<int64_t>(std::min(points[0].m_ullTimeStamp, points[1].m_ullTimeStamp));
    const auto second = static_cast<int64_t>(std::max(points[0].m_ullTimeStamp, points[1].m_ullTimeStamp));
    ASSERT_EQ(MachinesOf(*client).size(), 2u);
    for (int32_t page = 0; page < 3; ++page) {
        const auto served = FilePage(*client, localGuid, first, page);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->second, kFirstFiles);
        EXPECT_EQ(served->first.size(), page < 2 ? 100u : 50u) << page;
    }

    // A second program asks on and on while the first pages through the larger point.
    std::atomic<bool> paged{false};
    std::thread secondProgram([&] {
        try {
            auto meddler = ControlClient::Connect();
            for (int round = 0; !paged; ++round) {
                MachinesOf(*meddler);
                PointsOf(*meddler, round % 2 == 0 ? otherGuid : localGuid);
            }
        } catch (const sdbus::Error& error) {
            ADD_FAILURE() << "the second program: " << error.getMessage();
        }
    });
    // Ends the second program however the paging ends.
    struct Joined {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Joined() { Join(); }
        void Join()
        {
            done = true;
            if (thread.joinable())
                thread.join();
        }
    } joined{paged, secondProgram};
    std::set<std::string> paths;
    for (int32_t page = 0; page < kSecondFiles / 100; ++page) {
        const auto served = FilePage(*client, localGuid, second, page);
        if (!served)
            break;
        EXPECT_EQ(served->second, kSecondFiles);
        EXPECT_EQ(served->first.size(), 100u) << page;
        paths.insert(served->first.begin(), served->first.end());
    }
    joined.Join();
    EXPECT_EQ(paths.size(), static_cast<size_t>(kSecondFiles));
    // The other computer's points are listed on the side, as asked.
    EXPECT_EQ(PointsOf(*client, otherGuid).size(), 2u);
    StopService();
}

// A caller of the service on its own bus connection, driven by hand: calls sent without waiting,
// then the connection dropped.
class RawCaller
{
  public:
    RawCaller()
    {
        if (sd_bus_open_system(&m_bus) < 0)
            m_bus = nullptr;
    }
    // A caller connected as another user (the test runs as root): only this thread's effective
    // user changes while it connects (the raw call; glibc's would change every thread's), and
    // the bus takes the connection for that user's.
    explicit RawCaller(uid_t asUser)
    {
        if (::syscall(SYS_setresuid, -1, asUser, -1) != 0)
            return;
        // Connected and greeted as that user: the bus checks the user the client names.
        if (sd_bus_open_system(&m_bus) < 0)
            m_bus = nullptr;
        const auto end = std::chrono::steady_clock::now() + e2e::kWaitBound;
        while (m_bus != nullptr && sd_bus_is_ready(m_bus) <= 0) {
            const int r = sd_bus_process(m_bus, nullptr);
            if (r < 0 || std::chrono::steady_clock::now() > end) {
                m_bus = sd_bus_flush_close_unref(m_bus);
                break;
            }
            if (r == 0)
                sd_bus_wait(m_bus, 100000);
        }
        if (::syscall(SYS_setresuid, -1, 0, -1) != 0)
            std::abort(); // never go on as another user
    }
    ~RawCaller() { sd_bus_flush_close_unref(m_bus); }
    RawCaller(const RawCaller&) = delete;
    RawCaller& operator=(const RawCaller&) = delete;
    bool Open() const { return m_bus != nullptr; }

    // A call of method (with bytes as its one argument when given) whose reply is expected: with
    // a callback, that is called once the reply or error is read; without, nothing waits for it.
    bool Send(const char* method, const Bytes* bytes = nullptr,
              sd_bus_message_handler_t replied = nullptr, void* data = nullptr)
    {
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(m_bus, &call, "org.velmo.DataExchangeCenter",
                                           "/org/velmo/DataExchangeCenter", "org.velmo.IResult",
                                           method) < 0)
            return false;
        int r = bytes ? sd_bus_message_append_array(call, 'y', bytes->data(), bytes->size()) : 0;
        uint64_t cookie = 0;
        if (r >= 0)
            r = replied ? sd_bus_call_async(m_bus, nullptr, call, replied, data, 0)
                        : sd_bus_send(m_bus, call, &cookie);
        sd_bus_message_unref(call);
        return r >= 0;
    }
    std::string UniqueName() const
    {
        const char* name = nullptr;
        return sd_bus_get_unique_name(m_bus, &name) >= 0 && name ? name : "";
    }
    bool Flush() { return sd_bus_flush(m_bus) >= 0; }
    // Reads the replies that are in, without waiting.
    void ProcessWaiting()
    {
        while (sd_bus_process(m_bus, nullptr) > 0) {
        }
    }
    // Reads replies until done says so or the bound passed.
    template <typename Done> bool ProcessUntil(Done done, std::chrono::seconds bound)
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            const int r = sd_bus_process(m_bus, nullptr);
            if (r < 0)
                return false;
            if (r == 0)
                sd_bus_wait(m_bus, 100000);
        }
        return true;
    }

  private:
    sd_bus* m_bus = nullptr;
};

// Every user a member of "velmo", for an interface whose callers are other users.
bool EveryoneIsAMember(uid_t, const char*)
{
    return true;
}
// The user other than root that the tests call as (the test runs as root), a member by
// EveryoneIsAMember; the bus takes connections only of users it can look up.
uid_t Member()
{
    const passwd* user = ::getpwnam("nobody");
    return user != nullptr ? user->pw_uid : 65534;
}

// The interface in this process on the test's bus, with the links a test gives it.
struct OwnInterface {
    OwnInterface(const e2e::TempFolder& folder, const ControlLinks& links,
                 GroupMembership membership = UserInGroup)
    {
        for (const char* name : {"VELMO_DATA_DIR", "VELMO_REGISTRY", "VELMO_EVENTLOG"})
            ::setenv(name, (folder / name).c_str(), 1);
        ::setenv("VELMO_PROGRAM_DIR", (folder / "program").c_str(), 1);
        global = std::make_unique<Global>(counters, std::make_unique<SystemdNotifier>());
        center = std::make_unique<CDataExchangeCenter>(*global, links, std::move(membership));
    }
    RequestCounters counters;
    std::unique_ptr<Global> global;
    std::unique_ptr<CDataExchangeCenter> center;
};

// A member floods the interface with large calls: callers that send 50 calls of 64 KiB each
// and hang up without reading a reply, and one that pipelines 400 such calls and reads them
// all. Another user's cheap call made all the while is answered within a bound the bus daemon's
// own slowness under the flood leaves room for, and the interface answers on afterwards. The
// latencies are printed (bench figure: VELMO_E2E_BUS_FLOOD=full runs the whole flood of 30 such
// callers).
TEST_F(ControlInterfaceTest, ACheapCallIsAnsweredThroughAFloodOfLargeCalls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to call as another user";
    const char* mode = std::getenv("VELMO_E2E_BUS_FLOOD");
    const bool full = mode != nullptr && std::string(mode) == "full";
    const int hangingCallers = full ? 30 : 8;
    constexpr int kCallsEach = 50;
    constexpr int kPipelined = 400;
    constexpr size_t kLarge = 64 * 1024;
    ControlLinks links;
    links.scheduleState = [] { return 0; };
    OwnInterface own(m_folder, links, EveryoneIsAMember);
    ASSERT_TRUE(own.center->Publish());
    auto client = ControlClient::Connect();
    ASSERT_EQ(std::get<0>(client->GetScheduleState()), S_OK);
    const uid_t member = Member();

    std::atomic<int> callersLeft{hangingCallers};
    std::vector<std::thread> flood;
    for (int caller = 0; caller < hangingCallers; ++caller) {
        flood.emplace_back([&] {
            RawCaller hangingUp(member);
            EXPECT_TRUE(hangingUp.Open());
            const Bytes large(kLarge, 0x5a);
            for (int i = 0; i < kCallsEach && hangingUp.Open(); ++i)
                EXPECT_TRUE(hangingUp.Send("TestInterface", &large));
            hangingUp.Flush();
            --callersLeft;
        });
    }
    std::atomic<int> pipelinedLeft{kPipelined};
    flood.emplace_back([&] {
        RawCaller pipelining(member);
        ASSERT_TRUE(pipelining.Open());
        const sd_bus_message_handler_t replied = [](sd_bus_message*, void* left, sd_bus_error*) {
            --*static_cast<std::atomic<int>*>(left);
            return 0;
        };
        const Bytes large(kLarge, 0x5a);
        for (int i = 0; i < kPipelined; ++i)
            ASSERT_TRUE(pipelining.Send("TestInterface", &large, replied, &pipelinedLeft));
        EXPECT_TRUE(pipelining.ProcessUntil([&] { return pipelinedLeft.load() == 0; },
                                            10 * e2e::kWaitBound));
    });

    // The cheap call, from a desktop program already connected, and the bus daemon's own answer
    // for comparison, until the flood is over and a while after.
    auto daemonConnection = sdbus::createSystemBusConnection();
    auto daemon = sdbus::createProxy(*daemonConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::vector<double> cheap, daemonAnswers;
    Clock::time_point quietSince{};
    const auto started = Clock::now();
    while (Clock::now() - started < 20 * e2e::kWaitBound) {
        const auto before = Clock::now();
        EXPECT_EQ(Hr([&] { return std::get<0>(client->GetScheduleState()); }), S_OK);
        const auto between = Clock::now();
        daemon->callMethod("GetId").onInterface("org.freedesktop.DBus");
        cheap.push_back(seconds(between - before));
        daemonAnswers.push_back(seconds(Clock::now() - between));
        const bool over = callersLeft.load() == 0 && pipelinedLeft.load() == 0;
        if (!over)
            quietSince = {};
        else if (quietSince == Clock::time_point{})
            quietSince = Clock::now();
        else if (Clock::now() - quietSince > std::chrono::seconds(2))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double floodSeconds = seconds(Clock::now() - started);
    for (std::thread& thread : flood)
        thread.join();
    ASSERT_FALSE(cheap.empty());
    const auto worst = [](std::vector<double> values) {
        return *std::max_element(values.begin(), values.end());
    };
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::cout << "bus flood: " << hangingCallers << " x " << kCallsEach << " calls of "
              << kLarge / 1024 << " KiB that hang up, " << kPipelined << " pipelined, "
              << floodSeconds << " s; cheap call over " << cheap.size() << " tries: median "
              << median(cheap) << " s, worst " << worst(cheap) << " s; bus daemon: median "
              << median(daemonAnswers) << " s, worst " << worst(daemonAnswers) << " s\n";
    // Generous for a loaded two-core machine; the flood held it for many seconds before.
    EXPECT_LT(worst(cheap), 8.0);
    EXPECT_EQ(pipelinedLeft.load(), 0) << "every pipelined call was answered";
    EXPECT_EQ(std::get<0>(client->GetScheduleState()), S_OK);
    own.center->Unpublish();
}

// What came back for a caller's pipelined calls.
struct Answers {
    std::atomic<int> replies{0}, turnedAway{0};
    static int Count(sd_bus_message* reply, void* answers, sd_bus_error*)
    {
        auto& counted = *static_cast<Answers*>(answers);
        if (sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.LimitsExceeded"))
            ++counted.turnedAway;
        ++counted.replies;
        return 0;
    }
};

// One caller with many calls in the service: past its bound further calls are turned away at
// once, and another user's call waits for one turn of it, not for all of its calls.
TEST_F(ControlInterfaceTest, OneCallersManyCallsHoldBackNeitherItselfNorAnother)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to call as another user";
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::mutex lock;
    std::string order;
    const auto note = [&](char call) {
        std::lock_guard guard(lock);
        order.push_back(call);
    };
    ControlLinks links;
    links.scheduleState = [&] {
        gate.wait();
        note('a');
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    };
    links.queryMachineList = [&] { note('b'); };
    OwnInterface own(m_folder, links, EveryoneIsAMember);
    ASSERT_TRUE(own.center->Publish());

    constexpr int kCalls = CDataExchangeCenter::kCallerLimit + 8;
    RawCaller many;
    ASSERT_TRUE(many.Open());
    Answers answers;
    for (int i = 0; i < kCalls; ++i)
        ASSERT_TRUE(many.Send("GetScheduleState", nullptr, &Answers::Count, &answers));
    // Its calls wait on the gate: the ones past its bound are answered at once.
    EXPECT_TRUE(many.ProcessUntil([&] { return answers.turnedAway.load() >= 8; }, e2e::kWaitBound));
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    many.ProcessUntil([&] { return std::chrono::steady_clock::now() > settled; }, e2e::kWaitBound);
    EXPECT_EQ(answers.turnedAway.load(), 8);
    EXPECT_EQ(answers.replies.load(), 8);

    // Another user's one call, queued behind them before the gate opens.
    RawCaller one(Member());
    ASSERT_TRUE(one.Open());
    Answers itsAnswer;
    ASSERT_TRUE(one.Send("QueryNewMachineInfo", nullptr, &Answers::Count, &itsAnswer));
    ASSERT_TRUE(one.Flush());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    open.set_value();
    EXPECT_TRUE(one.ProcessUntil([&] { return itsAnswer.replies.load() == 1; }, 3 * e2e::kWaitBound));
    EXPECT_TRUE(many.ProcessUntil([&] { return answers.replies.load() == kCalls; },
                                  3 * e2e::kWaitBound));
    own.center->Unpublish();
    const size_t before = order.find('b');
    ASSERT_NE(before, std::string::npos) << order;
    EXPECT_LT(before, 20u) << order;
    EXPECT_EQ(std::count(order.begin(), order.end(), 'a'), CDataExchangeCenter::kCallerLimit);
}

// One user's connections together have no more calls in the service than his share: however
// many connections he opens, the calls past it are turned away at once, the queue keeps room
// for another user's call, and once his calls are answered he is served again.
TEST_F(ControlInterfaceTest, OneUsersConnectionsLeaveRoomForAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to call as another user";
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> othersRan{0};
    ControlLinks links;
    links.scheduleState = [&] {
        gate.wait();
        return 0;
    };
    links.queryMachineList = [&] { ++othersRan; };
    OwnInterface own(m_folder, links, EveryoneIsAMember);
    ASSERT_TRUE(own.center->Publish());

    // Nine connections of one member, each with as many calls as a connection may have: more
    // than the whole queue holds.
    constexpr int kConnections = 9;
    constexpr int kFlood = kConnections * CDataExchangeCenter::kCallerLimit;
    constexpr int kTurnedAway = kFlood - static_cast<int>(CDataExchangeCenter::kUserLimit);
    static_assert(kFlood > static_cast<int>(CDataExchangeCenter::kQueueLimit));
    const uid_t member = Member();
    std::vector<std::unique_ptr<RawCaller>> flood;
    Answers floodAnswers;
    for (int c = 0; c < kConnections; ++c) {
        flood.push_back(std::make_unique<RawCaller>(member));
        ASSERT_TRUE(flood.back()->Open());
        for (int i = 0; i < CDataExchangeCenter::kCallerLimit; ++i)
            ASSERT_TRUE(
                flood.back()->Send("GetScheduleState", nullptr, &Answers::Count, &floodAnswers));
        ASSERT_TRUE(flood.back()->Flush());
    }
    const auto readFlood = [&] {
        for (const auto& caller : flood)
            caller->ProcessWaiting();
    };
    EXPECT_TRUE(WaitUntil([&] {
        readFlood();
        return floodAnswers.turnedAway.load() >= kTurnedAway;
    })) << floodAnswers.turnedAway.load() << " of the member's calls turned away";

    // Another user's call is taken while the member's calls hold every worker; a further
    // connection of the member is turned away at once.
    RawCaller other;
    ASSERT_TRUE(other.Open());
    Answers othersAnswer;
    ASSERT_TRUE(other.Send("QueryNewMachineInfo", nullptr, &Answers::Count, &othersAnswer));
    RawCaller tenth(member);
    ASSERT_TRUE(tenth.Open());
    Answers tenthsAnswer;
    ASSERT_TRUE(tenth.Send("GetScheduleState", nullptr, &Answers::Count, &tenthsAnswer));
    EXPECT_TRUE(tenth.ProcessUntil([&] { return tenthsAnswer.replies.load() == 1; },
                                   e2e::kWaitBound));
    EXPECT_EQ(tenthsAnswer.turnedAway.load(), 1);
    other.ProcessUntil([&] { return othersAnswer.replies.load() == 1; }, std::chrono::seconds(2));
    EXPECT_EQ(othersAnswer.turnedAway.load(), 0) << "the member's calls filled the queue";

    open.set_value();
    EXPECT_TRUE(other.ProcessUntil([&] { return othersAnswer.replies.load() == 1; },
                                   3 * e2e::kWaitBound));
    EXPECT_EQ(othersAnswer.turnedAway.load(), 0);
    EXPECT_EQ(othersRan.load(), 1);
    EXPECT_TRUE(WaitUntil([&] {
        readFlood();
        return floodAnswers.replies.load() == kFlood;
    }));
    EXPECT_EQ(floodAnswers.turnedAway.load(), kTurnedAway);
    // His calls answered, the member is served again.
    tenthsAnswer.replies = 0;
    tenthsAnswer.turnedAway = 0;
    ASSERT_TRUE(tenth.Send("GetScheduleState", nullptr, &Answers::Count, &tenthsAnswer));
    EXPECT_TRUE(tenth.ProcessUntil([&] { return tenthsAnswer.replies.load() == 1; },
                                   3 * e2e::kWaitBound));
    EXPECT_EQ(tenthsAnswer.turnedAway.load(), 0);
    own.center->Unpublish();
}

// When the bus cannot tell the service who calls (here its policy refuses the look-up), the
// caller's calls fail saying so: they are not refused as if he were not allowed.
TEST_F(ControlInterfaceTest, ACallWhoseCallerTheBusCannotTellFailsSayingSo)
{
    const std::filesystem::path folder = m_folder / "refusing-bus";
    std::filesystem::create_directories(folder);
    e2e::PrivateBus bus(folder.string(),
                        R"(<deny send_destination="org.freedesktop.DBus"
          send_interface="org.freedesktop.DBus" send_member="GetConnectionUnixUser"/>)");
    ASSERT_TRUE(bus.Running());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    ControlLinks links;
    links.scheduleState = [] { return 0; };
    OwnInterface own(m_folder, links);
    ASSERT_TRUE(own.center->Publish());
    auto client = ControlClient::Connect();
    for (int call = 0; call < 2; ++call) { // each call asks again
        try {
            client->GetScheduleState();
            ADD_FAILURE() << "answered without knowing the caller";
        } catch (const sdbus::Error& error) {
            EXPECT_EQ(error.getName(), "org.freedesktop.DBus.Error.Failed");
            EXPECT_NE(error.getMessage().find("could not tell the caller's user"),
                      std::string::npos)
                << error.getMessage();
            EXPECT_NE(e2e::HresultOfBusError(error), E_ACCESSDENIED);
        }
    }
    own.center->Unpublish();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
}

// The calls of a caller that hung up before they ran are dropped: nobody waits for their
// replies.
TEST_F(ControlInterfaceTest, CallsOfACallerThatHungUpAreNotRun)
{
    std::atomic<int> ran{0};
    ControlLinks links;
    links.scheduleState = [&] {
        ++ran;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0;
    };
    links.restoreCommand = [](int32_t) { return true; };
    OwnInterface own(m_folder, links);
    ASSERT_TRUE(own.center->Publish());

    std::string gone;
    {
        RawCaller hangingUp;
        ASSERT_TRUE(hangingUp.Open());
        gone = hangingUp.UniqueName();
        for (int i = 0; i < CDataExchangeCenter::kCallerLimit; ++i)
            ASSERT_TRUE(hangingUp.Send("GetScheduleState"));
        ASSERT_TRUE(hangingUp.Flush());
        ASSERT_TRUE(WaitUntil([&] { return ran.load() > 0; }));
    }
    // Once the bus has told that it is gone, a call made after it finds the calls dropped.
    auto connection = sdbus::createSystemBusConnection();
    auto daemon = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    ASSERT_TRUE(WaitUntil([&] {
        bool owned = true;
        daemon->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(gone)
            .storeResultsTo(owned);
        return !owned;
    }));
    auto other = ControlClient::Connect();
    EXPECT_EQ(other->StartRestoreCmd(1), S_OK);
    own.center->Unpublish(); // waits for the calls still running
    EXPECT_LT(ran.load(), CDataExchangeCenter::kCallerLimit);
}

// A slot still running when the interface closes (its worker given up) later finds its reply
// dropped with the connection instead of sending it on a connection that is gone.
TEST_F(ControlInterfaceTest, ASlotThatOutlastsTheInterfaceSendsNothing)
{
    for (const char* name : {"VELMO_DATA_DIR", "VELMO_REGISTRY", "VELMO_EVENTLOG"})
        ::setenv(name, (m_folder / name).c_str(), 1);
    ::setenv("VELMO_PROGRAM_DIR", (m_folder / "program").c_str(), 1);
    RequestCounters counters;
    Global global(counters, std::make_unique<SystemdNotifier>());
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<uint32_t> slotThread{0};
    ControlLinks links;
    links.startBackup = [&] {
        slotThread = ThreadLib::CurrentThreadId();
        entered = true;
        WaitUntil([&] { return release.load(); });
    };
    auto center = std::make_shared<CDataExchangeCenter>(global, links);
    ASSERT_TRUE(center->Publish());

    std::atomic<int32_t> callerHr{S_OK};
    std::thread caller([&] {
        auto client = ControlClient::Connect();
        callerHr = Hr([&] { return std::get<0>(client->StartBackUp(0, 0, 0)); });
    });
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    center->Unpublish(); // gives the worker up after its bounded waits
    caller.join();
    EXPECT_NE(callerHr.load(), S_OK); // the caller hears that the service went away

    // The worker running the slot ends before the interface and the slot's state go.
    release = true;
    EXPECT_NE(slotThread.load(), 0u);
    EXPECT_TRUE(ThreadLib::Join(slotThread, 60000));
    center.reset();
}

// A folder selected through a link, holding another user's private and executable files, a log
// that grows all through the run and a sparse file past 4 GiB. Every file the restore point lists
// comes back over a newer copy byte for byte, through the restore list the desktop program
// builds, with the owner and mode it had; the newer copies go to the owner's trash. The log is
// either stored as bytes it really held or reported failed. The file past 4 GiB comes back whole
// again into a folder, listed with its whole size.
TEST_F(ControlInterfaceTest, ALinkSelectedTreeComesBackWholeOverNewerCopies)
{
    // Room on the account for the file past 4 GiB: a full account pauses the run.
    testserver::AccountConfig account = signin_test::Account(kEmail, kPassword);
    account.quota = uint64_t{8} << 30;
    auto client = StartSignedIn(account);
    ASSERT_FALSE(HasFailure());
    constexpr uid_t kOwner = 12345;
    constexpr gid_t kGroup = 12345;
    const std::string source = m_folder / "src";
    const std::string link = m_folder / "link-to-src";
    std::filesystem::create_directories(source + "/sub");
    ASSERT_EQ(::chown((source + "/sub").c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::symlink(source.c_str(), link.c_str()), 0);
    auto place = [&](const std::string& name, const std::string& content, mode_t mode) {
        const std::string path = source + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), kOwner, kGroup), 0);
        return path;
    };
    struct Plain {
        std::string name, content;
        mode_t mode;
    };
    const std::vector<Plain> plain = {{"secret.key", "-----BEGIN KEY-----\nc2VjcmV0\n", 0600},
                                      {"run.sh", "#!/bin/sh\necho restored\n", 0755},
                                      {"sub/notes.txt", std::string(50000, 'n'), 0600}};
    for (const Plain& file : plain)
        place(file.name, file.content, file.mode);

    std::string lines;
    for (int n = 0; lines.size() < 3 * 1024 * 1024; ++n)
        lines += "2026-12-14 10:00:00 worker " + std::to_string(n) + " did its part\n";
    const std::string log = place("growing.log", lines, 0640);

    // Sparse: a few non-zero bytes at each end of 4 GiB + 4096 bytes. It needs room for its
    // restored copy, written in full, and minutes to pack, send and unpack: it runs when
    // VELMO_E2E_PAST_4GIB=1 asks for it, not in every test run.
    constexpr uint64_t kBigSize = (uint64_t{4} << 30) + 4096;
    const char* const askedForBig = std::getenv("VELMO_E2E_PAST_4GIB");
    const bool withBig = askedForBig != nullptr && std::string(askedForBig) == "1" &&
                         std::filesystem::space(m_folder.Path()).available >= (uint64_t{12} << 30);
    const std::string big = source + "/big.sparse";
    std::string bigMd5;
    if (withBig) {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kBigSize)), 0);
        EXPECT_EQ(::pwrite(fd, "head", 4, 0), 4);
        EXPECT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(kBigSize - 4)), 4);
        EXPECT_EQ(::fchown(fd, kOwner, kGroup), 0);
        ::close(fd);
        bigMd5 = Md5sum(big);
    } else {
        std::cerr << "the file past 4 GiB is left out (VELMO_E2E_PAST_4GIB=1 and 12 GB free)\n";
    }

    // The log grows until the run ends, as a program writing it would (no lock taken).
    std::jthread appender([&](std::stop_token stop) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (uint64_t n = 0; fd >= 0 && !stop.stop_requested(); ++n) {
            const std::string line = "2026-12-14 10:00:01 appended " + std::to_string(n) + "\n";
            if (::write(fd, line.data(), line.size()) < 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0)
            ::close(fd);
    });
    ASSERT_EQ(client->AddNewFolder(0, TreeFolderList(link)), S_OK);
    const size_t mark = client->Signals().size();
    ASSERT_EQ(std::get<0>(client->StartBackUp(0, 0, 0)), S_OK);
    const std::chrono::seconds kLongBound{300}; // 4 GiB read several times, sanitizer builds
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<int64_t> codes = client->StatusCodes(mark);
            return std::find(codes.begin(), codes.end(), 5) != codes.end();
        },
        kLongBound))
        << "states " << testing::PrintToString(client->StatusCodes(mark));
    appender.request_stop();
    appender.join();
    const std::string grown = e2e::ReadText(log);

    ServedPoint point;
    ReadNewestPoint(*client, point);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(point.points, 1u);
    std::map<std::string, const CRestoreBackupFileItem*> listed; // under the name as selected
    for (const CRestoreBackupFileItem* file : point.files)
        listed[velmo::platform::ToUtf8(file->m_strFullPath)] = file;
    std::set<std::string> expected;
    for (const Plain& file : plain)
        expected.insert(link + "/" + file.name);
    if (withBig)
        expected.insert(link + "/big.sparse");
    const auto logListed = listed.find(link + "/growing.log");
    const bool logStored = logListed != listed.end();
    if (logStored)
        expected.insert(logListed->first);
    std::set<std::string> listedPaths;
    for (const auto& [path, file] : listed)
        listedPaths.insert(path);
    ASSERT_EQ(listedPaths, expected);

    // The run's own account of each file agrees with the point: the log failed (in use) when it
    // is not there.
    std::string runKey;
    ASSERT_TRUE(WaitUntil([&] {
        const auto [hr, count, rows] = client->ReadSummaryHisData();
        if (hr != S_OK || rows.empty())
            return false;
        runKey = std::get<1>(rows[0]);
        return true;
    }));
    const auto [detailHr, detailMask, detailCount, details] =
        UntilAnswered([&] { return client->QueryHistoryDetail(runKey, 1); });
    ASSERT_EQ(detailHr, S_OK);
    std::map<std::string, uint32_t> runCodes;
    for (const auto& detail : details)
        runCodes[std::get<1>(detail)] = std::get<5>(detail);
    ASSERT_EQ(runCodes.count("growing.log"), 1u);
    for (const auto& [name, code] : runCodes)
        EXPECT_EQ(code != 0, name == "growing.log" && !logStored) << name << " " << code;

    // Newer copies in every place; the restore replaces them all.
    auto newer = [](const std::string& path) { return "newer copy of " + path + "\n"; };
    for (const auto& [path, file] : listed)
        std::ofstream(path, std::ios::binary | std::ios::trunc) << newer(path);
    RestoreToFormerPlaces(*client, point, m_folder / "data/total_restore_persist.dat",
                          kLongBound);
    ASSERT_FALSE(HasFatalFailure());

    auto expectOwnerAndMode = [&](const std::string& path, mode_t mode) {
        struct stat st {
        };
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_uid, kOwner) << path;
        EXPECT_EQ(st.st_gid, kGroup) << path;
    };
    for (const Plain& file : plain) {
        EXPECT_TRUE(e2e::ReadText(source + "/" + file.name) == file.content) << file.name;
        expectOwnerAndMode(source + "/" + file.name, file.mode);
    }
    if (withBig) {
        EXPECT_EQ(std::filesystem::file_size(big), kBigSize);
        EXPECT_EQ(Md5sum(big), bigMd5);
        EXPECT_EQ(velmo::platform::ToUtf8(listed.at(link + "/big.sparse")->m_strSignature), bigMd5);
        expectOwnerAndMode(big, 0644);
        // The loopback server lists what the backup sent it, the size's low 32 bits; the
        // restore's own row has the size its package gave.
        EXPECT_EQ(listed.at(link + "/big.sparse")->m_ullFileSize, kBigSize & 0xFFFFFFFFu);
        EXPECT_EQ(RestoredRowSize(*client, "big.sparse"), kBigSize);
    }
    if (logStored) {
        // Bytes the log really held at one moment: a prefix of what it grew to, as listed.
        const std::string restored = e2e::ReadText(log);
        EXPECT_GE(restored.size(), lines.size());
        EXPECT_EQ(restored.size(), logListed->second->m_ullFileSize);
        EXPECT_EQ(Md5sum(log), velmo::platform::ToUtf8(logListed->second->m_strSignature));
        EXPECT_TRUE(grown.compare(0, restored.size(), restored) == 0);
        expectOwnerAndMode(log, 0640);
    } else {
        EXPECT_TRUE(e2e::ReadText(log) == grown) << "a file not listed is left alone";
    }

    // Each newer copy is in the trash, described; no package is left behind.
    const std::string trash = m_folder / ".local/share/Trash";
    for (const auto& [path, file] : listed) {
        const std::string name = std::filesystem::path(path).filename();
        EXPECT_EQ(e2e::ReadText(trash + "/files/" + name), newer(path));
        EXPECT_TRUE(std::filesystem::exists(trash + "/info/" + name + ".trashinfo")) << name;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source))
        EXPECT_NE(entry.path().extension(), ".Velmo") << entry.path();

    // Listed as a server keeping 64-bit sizes lists it, the file past 4 GiB goes into a folder
    // through the desktop's list, which carries its whole size, and comes back whole.
    if (withBig) {
        CRestoreBackupFileItem whole = *listed.at(link + "/big.sparse");
        whole.m_ullFileSize = kBigSize;
        const std::string into = m_folder / "restored";
        std::filesystem::create_directories(into);
        RestoreWithList(*client, point, DesktopList({&whole}, into),
                        m_folder / "data/total_restore_persist.dat", kLongBound);
        ASSERT_FALSE(HasFatalFailure());
        const std::string copy = into + link + "/big.sparse";
        ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
        EXPECT_EQ(std::filesystem::file_size(copy), kBigSize);
        EXPECT_EQ(Md5sum(copy), bigMd5);
        EXPECT_EQ(RestoredRowSize(*client, "big.sparse"), kBigSize);
    }
    StopService();
}

TEST_F(ControlInterfaceTest, ActivationStartsTheServiceAndLossesMapToTheirCodes)
{
    std::string exec = "/usr/bin/env";
    for (const auto& [name, value] : Environment())
        exec += " " + name + "=" + value;
    exec += " " VELMO_SERVICE_EXE;
    const std::string serviceFile = m_bus.ServiceFolder() + "/org.velmo.DataExchangeCenter.service";
    std::ofstream(serviceFile) << "[D-BUS Service]\nName=org.velmo.DataExchangeCenter\nExec="
                               << exec << "\nUser=root\n";

    auto client = ControlClient::Connect();
    EXPECT_EQ(std::get<0>(client->TestGetData()), S_OK);
    const std::string owner = [] {
        auto connection = sdbus::createSystemBusConnection();
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        uint32_t pid = 0;
        bus->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string("org.velmo.DataExchangeCenter"))
            .storeResultsTo(pid);
        return std::to_string(pid);
    }();
    ASSERT_NE(owner, "0");

    // A connection without a reading thread of its own, as a caller that only calls.
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, "org.velmo.DataExchangeCenter",
                                    "/org/velmo/DataExchangeCenter");
    auto testGetData = [&] {
        int32_t hr = 0;
        Bytes data;
        proxy->callMethod("TestGetData").onInterface("org.velmo.IResult").storeResultsTo(hr, data);
        return hr;
    };
    EXPECT_EQ(Hr(testGetData), S_OK);
    client.reset();

    // Stopped and no longer activatable: the server is unavailable.
    std::filesystem::remove(serviceFile);
    ::kill(std::stoi(owner), SIGTERM);
    const auto end = std::chrono::steady_clock::now() + e2e::kWaitBound;
    while (::kill(std::stoi(owner), 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Hr(testGetData), RPC_S_SERVER_UNAVAILABLE);

    // The bus itself gone: the connection is lost, and a new one is refused.
    m_bus.Stop();
    EXPECT_EQ(Hr(testGetData), RPC_E_DISCONNECTED);
    EXPECT_EQ(Hr([&] {
                  auto again = sdbus::createSystemBusConnection();
                  return S_OK;
              }),
              RPC_S_SERVER_UNAVAILABLE);
    proxy.reset();
}

} // namespace
