#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <netinet/in.h>

#include "server/socket_pacer.h"

// Last-error values of our own; every other value is an errno of the failed call.
enum : uint32_t {
    TCP_ERROR_HOST_NOT_RESOLVED = 1,
    TCP_ERROR_NOT_CONNECTED = 2,
    TCP_ERROR_CONNECT_IN_PROGRESS = 5,
};

// One TCP stream socket of the service's own HTTP client with its connected flag and last
// error. One thread owns the record and does all I/O and closing; any other thread may only
// call BreakOff() (and read the flags), which makes every blocked wait of the owner return.
class CTCPSocket
{
  public:
    // A wait of -1 seconds stands for the default wait.
    static constexpr int kDefaultWait = -1;
    static constexpr int kDefaultWaitSeconds = 240;
    static constexpr size_t kChunkSize = 4096;
    static constexpr int64_t kPauseSliceMs = 500;

    CTCPSocket();
    ~CTCPSocket();
    CTCPSocket(const CTCPSocket&) = delete;
    CTCPSocket& operator=(const CTCPSocket&) = delete;

    // Closes any socket, resets address, flags and last error, and makes a new TCP socket
    // (in non-blocking mode when SetNonBlocking(true) was asked for). 1 or 0.
    int OpenSocket();
    // 1 connected, 0 not (yet) connected (last error 5 while in progress; on a failure the
    // error is stored and the socket closed), -1 no socket could be made or the host did not
    // resolve within the default wait (last error 1). Dotted IPv4 text is used as it is.
    int Connect(const std::string& host, uint16_t port);
    // The same to an address looked up beforehand (HostLookup, which a stop can end).
    int Connect(const in_addr& address, uint16_t port);
    // 1 once connected; 0 while pending or when the connect failed (SO_ERROR not 0, or the
    // wait itself failed: the error is stored and the socket closed, so that the next Connect
    // starts afresh).
    int CheckConnectProgress(int waitMs);
    // -1 when there was no socket, else the result of close().
    int Close();
    // 1 when there was no socket or it closed, 0 when close() failed.
    int Disconnect();
    // A kept-alive connection changing records: Release leaves this record closed and gives
    // its connected socket (-1 when it holds none); Adopt closes what this record held and
    // takes such a socket over as connected, in this record's blocking mode. Owner only.
    int ReleaseConnection(sockaddr_in& address);
    void AdoptConnection(int fd, const sockaddr_in& address);
    // Any thread: clears the connected flag and shuts the socket down without closing it, so
    // the owner's waits and sends fail at once and its pauses end.
    void BreakOff();
    // Switches the current socket (and every socket the record opens later) between blocking
    // and non-blocking mode. false when the switch failed.
    bool SetNonBlocking(bool nonBlocking);

    // One send of up to length bytes after a writability wait; bytes sent or 0.
    size_t SendWithTimeOut(const void* data, size_t length, int waitSeconds);
    // A zero-length send after a writability wait (-1: no limit). Always 0.
    int ProbeWritable(int waitSeconds);
    // One receive of up to size bytes after a readability wait; bytes received, 0 on failure,
    // time-out or a closed connection.
    size_t ReceiveWithTimeOut(int waitSeconds, void* buffer, size_t size);
    // 1 when every byte went out in pieces of at most 4096 bytes.
    int CompleteSendWithTimeOut(const void* data, size_t length, int waitSeconds,
                                const std::string& filePath);
    // Paced to rate bytes per second in pieces of 4096 bytes; 0 for a rate of 0.
    int CompleteSendThrottled(size_t length, const void* data, uint32_t rate,
                              const std::string& filePath,
                              SocketPacer& pacer = DefaultSocketPacer());
    // 1 when exactly size bytes arrived.
    int CompleteReceiveWithTimeOut(void* buffer, size_t size, int waitSeconds);
    // One receive of up to size bytes after a readability wait of at most waitMs: the bytes
    // received; 0 when the peer closed, the receive failed or the record holds no connection
    // (last error as ReceiveWithTimeOut sets it); kNothingYet when nothing came within waitMs.
    static constexpr ptrdiff_t kNothingYet = -1;
    ptrdiff_t ReceiveSlice(void* buffer, size_t size, int64_t waitMs);
    // As ReceiveSlice, but the bytes stay in the socket for the next receive.
    ptrdiff_t PeekSlice(void* buffer, size_t size, int64_t waitMs);
    // A look without waiting: true when bytes, the peer's end of file or an error wait on the
    // connection, so that a request sent now would not be the next thing the peer answers.
    bool HasPendingInput();

    // Used by the pacer: waits up to ms for BreakOff(); true when broken off.
    bool WaitBrokenOff(int64_t ms);

    int Handle() const { return m_socket.load(); }
    bool IsConnected() const { return m_connected.load() == 1; }
    uint32_t LastError() const { return m_lastError.load(); }
    const sockaddr_in& Address() const { return m_address; }

  private:
    enum class Ready { Yes, TimedOut, Failed };
    // Waits for the events with a wait in seconds (-1 default, or no limit when
    // noLimitForDefault); stores the error on failure and time-out.
    Ready WaitFor(short events, int waitSeconds, bool noLimitForDefault = false);
    Ready WaitForMs(short events, int64_t waitMs);
    ptrdiff_t Slice(void* buffer, size_t size, int64_t waitMs, int flags);
    void CloseLocked();

    std::mutex m_lock; // guards closing against BreakOff(), and the broken-off wake-up
    std::condition_variable m_brokenOffWake;
    bool m_brokenOff = false;
    std::atomic<int> m_socket{-1};
    sockaddr_in m_address{};
    std::atomic<uint32_t> m_connected{0};
    std::atomic<uint32_t> m_lastError{0};
    bool m_nonBlocking = false;
};

struct CProtocol {
    // Sends total bytes in pieces of at most pieceLength, each throttled to rate bytes per
    // second, with a further pause after each piece that keeps the rate. 1 when all went out.
    static int Util_SendDPIncrementalThrottled(size_t total, CTCPSocket& socket, const void* data,
                                               size_t pieceLength, uint32_t rate,
                                               const std::string& filePath,
                                               SocketPacer& pacer = DefaultSocketPacer());
};

// Milliseconds of pause that keep bytes at rate per second when elapsedMs went by already;
// may be negative (no pause). rate must not be 0.
int64_t ThrottlePauseMs(uint64_t bytes, uint32_t rate, int64_t elapsedMs);
