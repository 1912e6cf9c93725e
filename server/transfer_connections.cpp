#include "server/transfer_connections.h"

#include <algorithm>
#include <iterator>

#include <unistd.h>

#include "platform/utf16.h"

#include "server/proxy_settings.h"
#include "server/socket_tcp.h"

using velmo::platform::ToUtf16;

TransferConnections::TransferConnections(size_t maxIdle) : m_maxIdle(maxIdle) {}

TransferConnections::~TransferConnections()
{
    Clear();
}

std::u16string TransferConnections::EndpointOf(const CHTTPRequestTarget& target)
{
    // A connection through the proxy is the proxy's: a change of proxy must not reuse it.
    const CProxyInfo proxy = CurrentProxySettings();
    std::u16string endpoint = target.host + u"|" + ToUtf16(std::to_string(target.port));
    if (proxy.enabled == 1)
        endpoint += u"|" + proxy.address + u"|" + ToUtf16(std::to_string(proxy.port));
    return endpoint;
}

void TransferConnections::DropExpired(std::chrono::steady_clock::time_point now)
{
    while (!m_idle.empty() &&
           now - m_idle.front().since > std::chrono::milliseconds(kMaxIdleMs)) {
        ::close(m_idle.front().fd);
        m_idle.pop_front();
    }
}

bool TransferConnections::Take(const CHTTPRequestTarget& target, CTCPSocket& socket)
{
    const std::u16string endpoint = EndpointOf(target);
    socket.Close();
    for (;;) {
        Kept kept{};
        {
            std::lock_guard<std::mutex> lock(m_lock);
            DropExpired(std::chrono::steady_clock::now());
            // The newest first: the least likely to have been closed by the server.
            auto found = std::find_if(m_idle.rbegin(), m_idle.rend(), [&](const Kept& k) {
                return k.endpoint == endpoint;
            });
            if (found == m_idle.rend())
                return false;
            kept = std::move(*found);
            m_idle.erase(std::next(found).base());
        }
        socket.AdoptConnection(kept.fd, kept.address);
        // Anything waiting on an idle connection (the server's end of file, or bytes no
        // request asked for) makes it unfit for a request.
        if (socket.IsConnected() && !socket.HasPendingInput())
            return true;
        socket.Close();
    }
}

void TransferConnections::Give(const CHTTPRequestTarget& target, CTCPSocket& socket)
{
    // Whatever arrives on it meanwhile, Take looks for as it hands the connection out: one
    // look per file instead of two.
    if (!socket.IsConnected()) {
        socket.Close();
        return;
    }
    Kept kept{EndpointOf(target), -1, {}, std::chrono::steady_clock::now()};
    kept.fd = socket.ReleaseConnection(kept.address);
    if (kept.fd < 0)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    DropExpired(kept.since);
    if (m_idle.size() >= m_maxIdle) {
        ::close(m_idle.front().fd);
        m_idle.pop_front();
    }
    m_idle.push_back(std::move(kept));
}

void TransferConnections::Clear()
{
    std::deque<Kept> idle;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        idle.swap(m_idle);
    }
    for (const Kept& kept : idle)
        ::close(kept.fd);
}

size_t TransferConnections::IdleCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_idle.size();
}
