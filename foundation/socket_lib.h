#pragma once

// Start-up and shut-down of the socket library. POSIX sockets need neither (sends use
// MSG_NOSIGNAL), so both succeed; callers keep the calls so start-up and clean-up read the same
// on every platform.
bool SocketLib_Startup();
bool SocketLib_Shutdown();
