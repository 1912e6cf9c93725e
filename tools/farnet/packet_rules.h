#pragma once

#include <string>

namespace farnet
{

// Packet rules (nftables) for one port of a network namespace of the test's own: the far
// side's handshakes that lose their first SYN, and a link that is down. Nothing else of the
// namespace is touched; outside one of its own a test never applies them.
//
// A lost SYN: the client sends it again after its first retransmission time (a second), so
// every connect to the port takes that long, as one over a lossy line does. A link that is
// down loses every packet to and from the port: connections already open stall, as their peers
// hear nothing, and new connects time out.
struct PacketRules {
    // The rules of the lost first SYN of every connection to port.
    static std::string LostFirstSyn(int port);
    static std::string LostFirstSynRemoved();
    // How many SYNs sent again after a first one was lost the rules have let through: the
    // connects that waited for it.
    static bool SynsLetThroughAgain(int* count, std::string* error);
    // The rules of the link to port being down, in a table of their own, and its removal.
    static std::string LinkDown(int port);
    static std::string LinkUp();

    // A count of the connects tried to port: their SYNs (one sent again counts again), lost or
    // not, in a table of its own; and what it counted so far, -1 with nft's words in error
    // when it could not say.
    static std::string SynCount(int port);
    static long CountedSyns(std::string* error);

    // Hands rules to nft; false with its words when it refused them or could not run.
    static bool Apply(const std::string& rules, std::string* error);
};

} // namespace farnet
