#pragma once

#include <memory>
#include <mutex>

#include "service/control_endpoint.h"

// Connect results.
inline constexpr int kResultProxyConnected = 0;
inline constexpr int kResultProxyNoObject = 3;

// The managers' way to the published control interface. Every notification takes its own
// reference under a small lock, so calls from many threads never release or use each other's,
// and an endpoint unpublished meanwhile stays alive until the last call through it returns.
class CResultProxy
{
  public:
    // Makes the endpoint reachable (after it was published).
    void Attach(std::shared_ptr<ControlEndpoint> endpoint);
    // Makes it unreachable for later calls (before it is unpublished).
    void Detach();

    // kResultProxyConnected with the endpoint in *endpoint, or kResultProxyNoObject while none
    // is published (the notification is then dropped).
    int Connect(std::shared_ptr<ControlEndpoint>* endpoint);

  private:
    std::mutex m_lock; // guards m_endpoint only; never held during a call
    std::shared_ptr<ControlEndpoint> m_endpoint;
};
