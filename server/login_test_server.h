#pragma once

// Test support: the loopback test server with a throw-away CA, for the sign-in tests.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/testserver/test_server.h"

namespace signin_test
{

// A temporary folder removed with everything in it.
class TempFolder
{
  public:
    explicit TempFolder(const std::string& tag)
    {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("velmo-" + tag + "-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Makes ca.pem, server.pem and server.key in folder with the test server's script.
inline bool MakeTestCa(const std::filesystem::path& folder)
{
    // Appended piece by piece: g++ 12 takes a chain of + on literals for an overrun.
    std::string command = "sh '";
    command += VELMO_TESTSERVER_CA_SCRIPT;
    command += "' '";
    command += folder.string();
    command += "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Two CAs made once per test program: the server's, and another that signed nothing of it.
struct TestCas {
    TempFolder folder{"signin-ca"};
    std::string serverCa, serverCert, serverKey, otherCa;
    bool ok = false;

    TestCas()
    {
        const auto server = folder.Path() / "server";
        const auto other = folder.Path() / "other";
        ok = MakeTestCa(server) && MakeTestCa(other);
        serverCa = (server / "ca.pem").string();
        serverCert = (server / "server.pem").string();
        serverKey = (server / "server.key").string();
        otherCa = (other / "ca.pem").string();
    }
};

inline TestCas& SharedCas()
{
    static TestCas cas;
    return cas;
}

// "127.0.0.1:port".
inline std::u16string LoopbackHost(int port)
{
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return std::u16string(host.begin(), host.end());
}

// A loopback port for a test server that goes away and comes back, held by this object.
// A port of the range the kernel hands out (to a connection's own end, or to a bind of port 0)
// is free for any of them while its server is away, and a busy machine takes it; this one is
// outside that range. A UDP socket on the same number stays bound for the object's life, so
// that every other test choosing its ports this way passes the number over meanwhile.
class ReservedPort
{
  public:
    ReservedPort()
    {
        int low = 32768;
        int high = 60999;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
        // Above the well-known services' usual ports, below or above the kernel's range.
        const int first = low > 20000 ? 10000 : 1024;
        const int below = std::max(0, low - first);
        const int above = std::max(0, 65535 - high);
        if (below + above == 0)
            return;
        std::random_device random;
        std::uniform_int_distribution<int> pick(0, below + above - 1);
        for (int tries = 0; tries < 200 && port_ == 0; ++tries) {
            const int drawn = pick(random);
            const int port = drawn < below ? first + drawn : high + 1 + drawn - below;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                fd_ = fd;
                port_ = port;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ~ReservedPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    // 0 when none could be had.
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The loopback server on free ports, stopped when the object goes. Its ports stay its own while
// it does not serve (see ReservedPort).
class LoopbackServer
{
  public:
    explicit LoopbackServer(std::vector<testserver::AccountConfig> accounts)
    {
        TestCas& cas = SharedCas();
        if (!cas.ok)
            return;
        options_.dataFolder = data_.Path().string();
        options_.certFile = cas.serverCert;
        options_.keyFile = cas.serverKey;
        options_.seedAccounts = std::move(accounts);
        // A port that another program listens on is passed over for fresh ones. The ports of a
        // failed start stay reserved: a listener it bound may be left open.
        for (int tries = 0; tries < 20 && !started_; ++tries) {
            if (tries > 0 && error_.find("cannot bind") == std::string::npos)
                break;
            for (int i = 0; i < 3; ++i)
                ports_.push_back(std::make_unique<ReservedPort>());
            options_.httpPort = ports_[ports_.size() - 3]->Port();
            options_.httpsPort = ports_[ports_.size() - 2]->Port();
            // One more port that serves TLS and plain HTTP alike.
            options_.sharedPort = ports_.back()->Port();
            StopServing();
            error_.clear();
            if (options_.httpPort == 0 || options_.httpsPort == 0 || options_.sharedPort == 0) {
                error_ = "no loopback port outside the kernel's range is free";
                break;
            }
            server_ = std::make_unique<testserver::TestServer>(options_);
            started_ = server_->Start(&error_);
        }
    }
    ~LoopbackServer()
    {
        if (server_)
            server_->Stop();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Goes away as a stopped server does: its ports refuse connections and what it had stored
    // stays in its folder. Server() must not be used until ServeAgain.
    void StopServing()
    {
        if (server_)
            server_->Stop();
        server_.reset();
        started_ = false;
    }
    // Serves again from the same folder on the same ports; false (see Error) when it cannot.
    bool ServeAgain()
    {
        StopServing();
        error_.clear();
        server_ = std::make_unique<testserver::TestServer>(options_);
        started_ = server_->Start(&error_);
        return started_;
    }

    bool Started() const { return started_; }
    const std::string& Error() const { return error_; }
    // Its folder and shared port, kept while it does not serve (another process may serve
    // them meanwhile).
    const std::filesystem::path& DataFolder() const { return data_.Path(); }
    int SharedPort() const { return options_.sharedPort; }
    testserver::TestServer& Server() { return *server_; }
    // "127.0.0.1:port" of the sign-in endpoint.
    std::u16string Host() const { return LoopbackHost(server_->HttpsPort()); }
    // "127.0.0.1:port" of the port shared by the sign-in and the plain-HTTP endpoints, as the
    // service's one server name reaches them.
    std::u16string SharedHost() const { return LoopbackHost(server_->SharedPort()); }

  private:
    TempFolder data_{"signin-server"};
    std::vector<std::unique_ptr<ReservedPort>> ports_;
    testserver::ServerOptions options_;
    std::unique_ptr<testserver::TestServer> server_;
    bool started_ = false;
    std::string error_;
};

inline testserver::AccountConfig Account(std::string email, std::string password)
{
    testserver::AccountConfig account;
    account.email = std::move(email);
    account.password = std::move(password);
    account.zipPassword = "zip-secret-1";
    account.bandwidth = 250000;
    account.level = 2;
    account.quota = 5000000;
    return account;
}

// A restore point of count files ("<prefix><1000 + i>.txt") seeded straight into the store's
// state, as a backup would have left it; the store journals only what requests change. Called
// with the store's mutex held.
inline void SeedRestorePoint(testserver::BackupStore& store, testserver::Machine& machine,
                             const std::string& time, int count, const std::string& prefix)
{
    for (int i = 0; i < count; ++i) {
        testserver::FileVersion file;
        file.path = prefix + std::to_string(1000 + i) + ".txt";
        file.versionValue = std::to_string(i + 1);
        file.signature = "d41d8cd98f00b204e9800998ecf8427e";
        file.zipPassword = "zip";
        file.lastModifyTime = "2025-12-31 10:00:00";
        file.backupTime = time;
        file.backupFileSize = 100 + static_cast<uint64_t>(i);
        file.assetSize = 90 + static_cast<uint64_t>(i);
        machine.files.push_back(file);
    }
    testserver::RestorePoint point = store.TouchRestorePoint(machine, time);
    point.number = count;
    testserver::PutRestorePoint(machine, point);
}

// A loopback port that nothing listens on: outside the kernel's range, so no connection or
// port-0 bind gets it, and held for the test program's life, so no test server takes it.
inline int UnusedPort()
{
    static const ReservedPort unused;
    return unused.Port();
}

} // namespace signin_test
