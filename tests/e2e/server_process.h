#pragma once

// The loopback server as its own process (header only, test code), so that a whole-service test
// can stop it, freeze it (SIGSTOP) or start it again on its folder and port while the test's
// own server object only reads what it kept; and the fixture of such tests.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "server/login_test_server.h"
#include "tests/e2e/service_run_test_support.h"

namespace e2e
{

// The account the server process reads from its folder.
inline void WriteAccountsFile(const std::filesystem::path& folder,
                              const testserver::AccountConfig& account)
{
    std::ofstream(folder / "accounts.conf")
        << "[account]\nemail = " << account.email << "\npassword = " << account.password
        << "\nzip-password = " << account.zipPassword << "\nquota = " << account.quota
        << "\nlevel = " << account.level << "\nbandwidth = " << account.bandwidth << "\n";
}

// velmo-testserver as a child process serving a folder on one port (TLS and plain HTTP).
class ServerProcess
{
  public:
    ServerProcess(const std::filesystem::path& folder, int port, const std::string& output)
    {
        const signin_test::TestCas& cas = signin_test::SharedCas();
        std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = ::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        m_pid = SpawnTiedChild(VELMO_TESTSERVER_EXE,
                               {"--data", folder.string(), "--cert", cas.serverCert, "--key",
                                cas.serverKey, "--port", std::to_string(port)},
                               std::move(environment), output);
        // It prints its ports once it serves them.
        m_serving = m_pid > 0 &&
                    WaitUntil(
                        [&] {
                            return ReadText(output).find(" port=") != std::string::npos ||
                                   ::waitpid(m_pid, nullptr, WNOHANG) != 0;
                        },
                        kWaitBound) &&
                    ReadText(output).find(" port=") != std::string::npos;
    }
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Serving() const { return m_serving; }
    void Signal(int signal) { ::kill(m_pid, signal); }
    // Ends it (a frozen one is woken first) and waits for its end, so its port is free again.
    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::kill(m_pid, SIGCONT);
        const bool ended =
            WaitUntil([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, kWaitBound);
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
    bool m_serving = false;
};

// ServiceRunTest whose loopback server runs as its own process on the in-process server's
// folder and port; the in-process one serves again only to read what the process kept.
class ServerProcessRunTest : public ServiceRunTest
{
  protected:
    // The bus, the program folder and the server's folder with ann's account at bandwidth;
    // nothing serves yet.
    void PrepareServerProcess(int bandwidth)
    {
        StartBusAndServer(bandwidth);
        ASSERT_FALSE(HasFatalFailure());
        // The same account for the server's own process, which reads it from its folder.
        testserver::AccountConfig account = signin_test::Account(kEmail, kPassword);
        account.quota = uint64_t{8} << 30;
        account.bandwidth = bandwidth;
        WriteAccountsFile(m_server->DataFolder(), account);
        m_server->StopServing();
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        m_process.reset();
        ServiceRunTest::TearDown();
    }

    void ServeFromProcess()
    {
        m_process = std::make_unique<ServerProcess>(
            m_server->DataFolder(), m_server->SharedPort(),
            m_folder / ("server-" + std::to_string(++m_serverStarts)));
        ASSERT_TRUE(m_process->Serving()) << "the server process did not start";
    }

    // A backup of a new tree (small files, then the large one), the server served from its
    // process and the service signed in, midway through the large file: a quarter of it sent.
    void BackupMidwayThroughTheLargeFile(uint64_t seed, int smallFiles, size_t largeBytes,
                                         int folders)
    {
        MakeTree(seed, smallFiles, 65536, largeBytes, folders);
        ServeFromProcess();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(StartSignedIn(), 0);
        StartBackup();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(
            WaitUntil([&] { return InFlightBytes() * 4 >= largeBytes; }, std::chrono::seconds(120)))
            << "the large file never got a quarter uploaded";
    }

    // The cancel reports the service still owes the server, as its registry holds them.
    std::string KeptCancelReports()
    {
        const auto store = velmo::platform::RegistryStore(m_folder / "registry").Load();
        const auto* key = store ? store->FindKey("SOFTWARE\\Velmo\\Backup") : nullptr;
        if (key != nullptr)
            for (const auto& value : key->values)
                if (velmo::platform::SameRegistryName(value.name, "CancelReports"))
                    return value.value.text;
        return {};
    }

    std::unique_ptr<ServerProcess> m_process;
    int m_serverStarts = 0;
};

} // namespace e2e
