/*
 * Both calls hold no state, so they can be repeated freely.
 */
#include "foundation/socket_lib.h"

bool SocketLib_Startup()
{
    return true;
}

bool SocketLib_Shutdown()
{
    return true;
}
