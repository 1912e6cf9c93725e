/*
 * Hands out shared references to one endpoint, which can be replaced or dropped at any time.
 */
#include "service/result_proxy.h"

void CResultProxy::Attach(std::shared_ptr<ControlEndpoint> endpoint)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_endpoint = std::move(endpoint);
}

void CResultProxy::Detach()
{
    // Declared outside the locked block, so a last reference is released only after m_lock is
    // free.
    std::shared_ptr<ControlEndpoint> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        dropped = std::move(m_endpoint);
    }
}

int CResultProxy::Connect(std::shared_ptr<ControlEndpoint>* endpoint)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_endpoint)
        return kResultProxyNoObject;
    *endpoint = m_endpoint;
    return kResultProxyConnected;
}
