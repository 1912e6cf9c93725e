#pragma once

#include <memory>
#include <string>

#include "tools/testserver/backup_store.h"
#include "tools/testserver/fault_injection.h"
#include "tools/testserver/server_options.h"

// The loopback backup server: the sign-in endpoint over HTTPS, the network and transfer
// endpoints (and the control requests) over plain HTTP with keep-alive, all bound to
// 127.0.0.1 only.
namespace testserver
{

class TestServer
{
  public:
    explicit TestServer(ServerOptions options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Loads the store, binds both ports and starts serving; false with a reason on failure.
    bool Start(std::string* error);
    void Stop();

    int HttpPort() const;
    int HttpsPort() const;
    // The port that serves both, or -1 when none was asked for.
    int SharedPort() const;
    FaultInjector& Faults();
    BackupStore& Store();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testserver
