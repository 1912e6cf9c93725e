#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::desktop
{

// The removable medium a former place lies on: the medium's folder for a place under
// /media/<user>/, /run/media/<user>/ or /mnt/, else empty (a place on the system's own disks).
std::u16string VolumeOfPath(std::u16string_view path, std::u16string_view user);

// True when the folder exists and something is mounted on it.
bool IsMountPoint(const std::u16string& folder);

// The media of these places that are not there, first seen first.
std::vector<std::u16string>
MissingVolumes(const std::vector<std::u16string>& paths, std::u16string_view user,
               const std::function<bool(const std::u16string&)>& mounted = IsMountPoint);

// Free bytes for an unprivileged writer on the folder's volume; none when that is unknown.
std::optional<uint64_t> FreeBytesAt(const std::u16string& folder);

} // namespace velmo::desktop
