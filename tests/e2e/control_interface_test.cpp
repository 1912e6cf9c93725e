// The control interface of the real VelmoService on a private system-type bus: malformed input,
// callers that may not use it, a restore list far past the bus's message limit, signals, a
// client that never reads, activation and the loss of the service and of the bus.

#include <fcntl.h>
#include <sys/mman.h>
#include <grp.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "catalogue/key_lists.h"
#include "foundation/property_bag.h"
#include "server/login_test_server.h"
#include "tests/e2e/private_bus.h"
#include "tests/e2e/service_test_support.h"
#include "tests/e2e/velmo_control_client.h"

namespace {

using e2e::ControlClient;
using e2e::Hr;
using Bytes = std::vector<uint8_t>;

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
void Text(Bytes& out, const std::string& ascii)
{
    Bytes field(4);
    const uint32_t length = static_cast<uint32_t>(ascii.size() * 2);
    std::memcpy(field.data(), &length, 4);
    for (char c : ascii) {
        field.push_back(static_cast<uint8_t>(c));
        field.push_back(0);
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
    const auto [hr, data] = client->TestGetData();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(data.size(), 11u);
    // The restore and catalogue slots reach the service's own managers: no result waits, no
    // path question is pending, and a machine list query is taken.
    EXPECT_EQ(client->GetRestoreResultCode(), std::make_tuple(S_FALSE, 0u, 0));
    EXPECT_EQ(client->AnswerPathTooLong(3), std::make_tuple(S_OK, 0));
    EXPECT_EQ(client->QueryNewMachineInfo(), S_OK);
    // Slots of managers not linked yet say so.
    EXPECT_EQ(std::get<0>(client->StartBackUp(0, 0, 0)), E_FAIL);
    StopService();
}

TEST_F(ControlInterfaceTest, SignInThroughTheServiceReportsItsOutcome)
{
    signin_test::LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    const std::u16string host = server.SharedHost();
    std::ofstream(m_folder / "registry") << "VelmoRegistry 1\n[SOFTWARE\\Velmo\\Server]\nServerName=sz:"
                                         << std::string(host.begin(), host.end()) << "\n";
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
    // Checked to its last record; the restore itself is not linked in yet.
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(refused, 0);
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
    const auto end = std::chrono::steady_clock::now() + e2e::kWaitBound;
    while (client->Signals().size() < 2002 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto signals = client->Signals();
    ASSERT_EQ(signals.size(), 2002u);
    EXPECT_EQ(signals[0].name, "SpecialCase");
    EXPECT_EQ(signals[0].value, 4);
    EXPECT_EQ(signals[1].name, "ScheduleBegin");
    // Without the managers' state words, a status notification sends nothing.
    EXPECT_EQ(client->NotifyStatusChanged(1), S_OK);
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
