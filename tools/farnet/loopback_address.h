/*
 * Builds the IPv4 loopback socket address for a port, in network byte order; binding port 0 picks
 * a free one.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

namespace farnet
{

// 127.0.0.1:port.
inline sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

} // namespace farnet
