#pragma once

#include <string>

namespace farnet
{

// A network namespace of the test's own for the calling thread and whatever it starts from
// then on (threads, child processes): loopback up, and a pair of virtual interfaces up with a
// private address of the namespace's own (10.72.0.1/30) that nothing is ever sent to, so that a
// service that asks whether a network is there finds one. Packet rules given in it (see
// PacketRules) touch nothing outside. Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
class PrivateNetwork
{
  public:
    PrivateNetwork() = default;
    // Leaves.
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // False with why when the kernel refuses the namespace or its interfaces cannot be set up
    // (the thread is then where it was).
    bool Enter(std::string* error);
    // Takes the calling thread back to the namespace it was in before Enter; the private one
    // goes once nothing started in it is left.
    void Leave();

  private:
    int m_before = -1; // the namespace before Enter
};

} // namespace farnet
