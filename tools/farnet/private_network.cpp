/*
 * Moves the calling thread into a fresh network namespace and back. The one state is m_before, the
 * descriptor of the namespace left behind, or -1 while outside. Enter, Leave and the destructor
 * belong on the same thread, as unshare and setns act on the caller alone.
 */
#include "tools/farnet/private_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/farnet/system_command.h"

namespace farnet
{

PrivateNetwork::~PrivateNetwork()
{
    Leave();
}

bool PrivateNetwork::Enter(std::string* error)
{
    if (m_before >= 0)
        return true;
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    const int before = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (before < 0)
        return fail(std::string("the thread's network namespace: ") + std::strerror(errno));
    if (::unshare(CLONE_NEWNET) != 0) {
        // Put together before close, which may change errno.
        const std::string why =
            std::string("the kernel refused a network namespace (root is needed): ") +
            std::strerror(errno);
        ::close(before);
        return fail(why);
    }
    // Kept before the ip batch runs, so that Leave has a namespace to go back to when the batch
    // fails.
    m_before = before;
    const std::string setup = "link set lo up\n"
                              "link add velmo-far0 type veth peer name velmo-far1\n"
                              "address add 10.72.0.1/30 dev velmo-far0\n"
                              "link set velmo-far0 up\n"
                              "link set velmo-far1 up\n";
    std::string words;
    if (!RunSystemCommand("ip", {"-batch", "-"}, setup, &words)) {
        Leave();
        return fail("the namespace's interfaces: " + words);
    }
    return true;
}

void PrivateNetwork::Leave()
{
    if (m_before < 0)
        return;
    ::setns(m_before, CLONE_NEWNET);
    ::close(m_before);
    m_before = -1;
}

} // namespace farnet
