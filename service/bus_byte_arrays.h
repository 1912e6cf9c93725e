#pragma once

#include <cstdint>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

// Byte arrays ("ay") cross the bus in one piece. The library's own vector operators write and
// read an array one element at a time, a call into the bus library per byte: a page of a restore
// point's file list is most of a megabyte. The wire bytes are the same either way. Include this
// before the generated adaptor or proxy, so that their calls pick these overloads.
namespace sdbus
{

namespace velmo_detail
{
// The message's own handle and its "read succeeded" flag, which the library keeps protected.
struct MessageAccess : Message {
    static sd_bus_message* Raw(const Message& msg)
    {
        return static_cast<sd_bus_message*>(msg.*(&MessageAccess::msg_));
    }
    static void SetNotRead(Message& msg) { msg.*(&MessageAccess::ok_) = false; }
};
} // namespace velmo_detail

inline Message& operator<<(Message& msg, const std::vector<uint8_t>& bytes)
{
    const int r = sd_bus_message_append_array(velmo_detail::MessageAccess::Raw(msg),
                                              SD_BUS_TYPE_BYTE, bytes.data(), bytes.size());
    SDBUS_THROW_ERROR_IF(r < 0, "Failed to serialize a byte array", -r);
    return msg;
}

// Appends the array to bytes, as the library's reader does; no array here leaves the message
// reading as failed.
inline Message& operator>>(Message& msg, std::vector<uint8_t>& bytes)
{
    const void* data = nullptr;
    size_t size = 0;
    const int r = sd_bus_message_read_array(velmo_detail::MessageAccess::Raw(msg), SD_BUS_TYPE_BYTE,
                                            &data, &size);
    SDBUS_THROW_ERROR_IF(r < 0, "Failed to deserialize a byte array", -r);
    if (r == 0) {
        velmo_detail::MessageAccess::SetNotRead(msg);
        return msg;
    }
    const auto* first = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), first, first + size);
    return msg;
}

} // namespace sdbus
