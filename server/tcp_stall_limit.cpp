#include "server/tcp_stall_limit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

bool LimitTcpStall(int fd)
{
    const int on = 1;
    const int idle = kStallProbeIdleSeconds;
    const int every = kStallProbeEverySeconds;
    const unsigned int limit = kStallLimitMs;
    // The user time-out also ends a connection whose keep-alive probes go unanswered that long.
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit) == 0;
}
