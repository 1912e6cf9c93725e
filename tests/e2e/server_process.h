#pragma once

// The loopback server run as its own process (header only, test code), so that a test can stop
// it, or freeze it with SIGSTOP: its port then takes connections and never answers.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

} // namespace e2e
