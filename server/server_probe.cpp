#include "server/server_probe.h"

#include "server/http_transport.h"
#include "server/proxy_settings.h"
#include "server/secure_http.h"
#include "server/socket_tcp.h"

bool ServerTakesConnection(const std::u16string& serverName, uint32_t timeOutMs)
{
    // The sign-in reads the proxy of the options anew each time; so does the look.
    Util_ReadProxySettings();
    CHTTPRequestTarget target(serverName, u"", u"");
    target.port = CSecureHTTP::kPort;
    CTCPSocket socket;
    const bool taken =
        CNetTransport::HostConnectWithTimeOut(target, socket, nullptr, timeOutMs, 1) == 0;
    socket.Close();
    return taken;
}
