#include "server/transfer_connections.h"

#include <gtest/gtest.h>

#include "server/socket_test_util.h"

namespace
{

// A connection the server wrote to or closed while it was kept is never handed out for a
// request: its bytes would be read as the next reply. A clean one is, once.
TEST(TransferConnections, OnlyAConnectionWithNothingWaitingIsHandedOut)
{
    enum class Peer { Quiet, Wrote, Closed };
    const CHTTPRequestTarget target(u"127.0.0.1", u"/client/transfermanager.php",
                                    u"0123456789abcdef");
    for (const Peer peer : {Peer::Quiet, Peer::Wrote, Peer::Closed}) {
        SCOPED_TRACE(static_cast<int>(peer));
        ConnectedPair pair;
        ASSERT_GE(pair.peer, 0);
        TransferConnections connections(4);
        connections.Give(target, pair.socket);
        EXPECT_FALSE(pair.socket.IsConnected());
        if (peer == Peer::Wrote)
            WriteAll(pair.peer, "HTTP/1.1 200 OK\r\n");
        if (peer == Peer::Closed) {
            ::close(pair.peer);
            pair.peer = -1;
        }
        // Let what the peer did reach the kept connection.
        ::usleep(200 * 1000);
        CTCPSocket taken;
        EXPECT_EQ(connections.Take(target, taken), peer == Peer::Quiet);
        EXPECT_EQ(taken.IsConnected(), peer == Peer::Quiet);
        CTCPSocket again;
        EXPECT_FALSE(connections.Take(target, again));
        EXPECT_EQ(connections.IdleCount(), 0u);
    }
}

} // namespace
