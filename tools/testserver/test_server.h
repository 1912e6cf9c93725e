#pragma once

#include <memory>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/testserver/backup_store.h"
#include "tools/testserver/fault_injection.h"
#include "tools/testserver/server_options.h"

// The loopback backup server: the sign-in endpoint over HTTPS, the network and transfer
// endpoints (and the control requests) over plain HTTP with keep-alive, all bound to
// 127.0.0.1 only.
namespace testserver
{

// An upload block as it came: its upload, its index, the requests that had come behind it on
// its connection by the time it was answered (what the client had sent ahead of its replies),
// and when (the steady clock's microseconds).
struct UploadBlockSeen {
    int32_t uploadId = 0;
    int32_t index = -1;
    size_t behind = 0;
    int64_t atUs = 0;
};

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
    // From now on every upload block is noted as it comes (after the block delay), and the
    // connections made from now on hold what their clients send ahead in a receive buffer of
    // their own, where it is counted.
    void RecordUploadBlocks();
    std::vector<UploadBlockSeen> UploadBlocksSeen() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testserver
