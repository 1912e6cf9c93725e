// The shared port's hand-over, its relays and its stop.
#include "tools/testserver/port_sharing.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testserver
{
namespace
{

int ConnectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stop that meets a relay just as the relay's first byte arrives must still end. The race is
// narrow, so it is tried many times; a stop that hangs is left behind and reported.
TEST(PortSharing, StopWhileARelayStartsDoesNotHang)
{
    for (int round = 0; round < 300; ++round) {
        // Nothing listens upstream; a plain connection is closed at once.
        auto sharing = std::make_unique<PortSharing>([](int fd) { ::close(fd); }, 1);
        std::string error;
        const int port = sharing->Start(0, &error);
        ASSERT_GT(port, 0) << error;
        const int client = ConnectTo(port);
        ASSERT_GE(client, 0);
        // Both kinds of connection: a TLS handshake is relayed, plain HTTP is handed over.
        ASSERT_EQ(::send(client, round % 4 < 2 ? "\x16" : "P", 1, MSG_NOSIGNAL), 1);
        if (round % 2 == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(round % 50));

        auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        PortSharing* raw = sharing.get();
        std::thread([raw, stopped] {
            raw->Stop();
            stopped->set_value();
        }).detach();
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            sharing.release(); // still in use by the hung stop
            ::close(client);
            FAIL() << "Stop hung in round " << round;
        }
        ::close(client);
    }
}

} // namespace
} // namespace testserver
