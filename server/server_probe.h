#pragma once

#include <cstdint>
#include <string>

// Whether the sign-in's server ("host[:port]" of the registry, port 443 when it names none),
// or the proxy the sign-in goes through, takes a TCP connection within timeOutMs: a look that
// costs the server nothing, for a service that waits to sign in. The connection is closed at
// once. The service's stop ends the look, and its name's look-up, at once.
bool ServerTakesConnection(const std::u16string& serverName, uint32_t timeOutMs);
