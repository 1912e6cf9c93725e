#pragma once

#include <cstddef>
#include <string_view>

namespace velmo::platform {

// Writes every byte, retrying after short writes and EINTR. False on any other error.
bool WriteAll(int fd, const void* data, std::size_t size);

inline bool WriteAll(int fd, std::string_view text)
{
    return WriteAll(fd, text.data(), text.size());
}

// Writes every byte at offset, as WriteAll does at the file's position.
bool WriteAllAt(int fd, const void* data, std::size_t size, long long offset);

// Reads exactly size bytes from offset, retrying after short reads and EINTR. False on a
// shorter file or any other error.
bool ReadAllAt(int fd, void* data, std::size_t size, long long offset);

} // namespace velmo::platform
