#pragma once

#include <cstdint>

// Result codes of the control interface, as the desktop program and the service exchange them.
inline constexpr int32_t S_OK = 0;
inline constexpr int32_t S_FALSE = 1;
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005);
inline constexpr int32_t E_OUTOFMEMORY = static_cast<int32_t>(0x8007000E);
inline constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057);
inline constexpr int32_t E_ACCESSDENIED = static_cast<int32_t>(0x80070005);
// The service cannot be reached (unknown, not answering, refused connection).
inline constexpr int32_t RPC_S_SERVER_UNAVAILABLE = static_cast<int32_t>(0x800706BA);
// The connection to the service was lost.
inline constexpr int32_t RPC_E_DISCONNECTED = static_cast<int32_t>(0x80010108);

inline constexpr bool Succeeded(int32_t hr)
{
    return hr >= 0;
}
