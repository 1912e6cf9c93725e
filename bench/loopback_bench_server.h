/*
 * Runs a test server inside the benchmark process and hands out what a client needs to reach it:
 * host, session and scratch paths. Setup stops at the first step that fails, so callers check Ok()
 * before using the rest; Host() and Test() dereference a server that exists only once the folder
 * and certificates were made. Server() shares one instance across the program.
 */
#pragma once

// The loopback backup server of the transfer benchmarks: one account with a session, in a
// temporary folder.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/utf16.h"
#include "server/transfer_settings.h"
#include "tools/testserver/test_server.h"

namespace transfer_bench
{

inline constexpr char kEmail[] = "bench@example.com";
inline constexpr char kGuid[] = "BENCH-0000-4000-8000-000000000001";

// The loopback server with one account and a session, in a temporary folder.
class BenchServer
{
  public:
    BenchServer()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/velmo-transfer-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        root_ = pattern;
        const std::string script = std::string(VELMO_TESTSERVER_CA_SCRIPT) + " " +
                                   (root_ / "tls").string() + " >/dev/null 2>&1";
        if (std::system(script.c_str()) != 0)
            return;
        testserver::ServerOptions options;
        options.dataFolder = (root_ / "data").string();
        options.certFile = (root_ / "tls" / "server.pem").string();
        options.keyFile = (root_ / "tls" / "server.key").string();
        testserver::AccountConfig account;
        account.email = kEmail;
        account.password = "bench";
        account.quota = uint64_t{64} << 30;
        options.seedAccounts.push_back(account);
        server_ = std::make_unique<testserver::TestServer>(options);
        std::string error;
        if (!server_->Start(&error))
            return;
        testserver::BackupStore& store = server_->Store();
        // Held to the end of the constructor, so the session reference is still read under the
        // store's lock.
        std::lock_guard<std::mutex> lock(store.Mutex());
        store.AddMachine(kGuid, kEmail, "bench");
        const testserver::Session& s = store.NewSession(kEmail, kGuid);
        session_ = {static_cast<uint32_t>(s.id), velmo::platform::ToUtf16(s.secret), velmo::platform::ToUtf16(kGuid)};
        ok_ = true;
    }
    ~BenchServer()
    {
        // The server stops before its data folder is removed. This also runs when Start failed,
        // since server_ is already set by then.
        if (server_)
            server_->Stop();
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing a filesystem error out of
        // the destructor.
        std::filesystem::remove_all(root_, ignored);
    }

    bool Ok() const { return ok_; }
    std::u16string Host() const
    {
        return velmo::platform::ToUtf16("127.0.0.1:" + std::to_string(server_->HttpPort()));
    }
    const TransferSession& Session() const { return session_; }
    std::string File(const std::string& name) const { return (root_ / name).string(); }
    testserver::TestServer& Test() { return *server_; }

  private:
    std::filesystem::path root_;
    std::unique_ptr<testserver::TestServer> server_;
    TransferSession session_;
    bool ok_ = false;
};

inline BenchServer& Server()
{
    static BenchServer server;
    return server;
}

} // namespace transfer_bench
