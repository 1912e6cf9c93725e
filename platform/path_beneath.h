#pragma once

#include <string>
#include <sys/types.h>

// Opening paths below a folder without ever following a symbolic link. The folder a user
// selected (or a restore's destination) is trusted as named; anything below it may be changed
// by its owner at any moment, so each component is opened from the one before it, and a
// component that is a link is refused rather than followed.
//
// Every function returns a new descriptor (close-on-exec) or -1 with errno set.
namespace velmo::platform
{

// Opens the folder at rel below baseFd, one component at a time. rel is relative with
// components separated by single '/'; an empty, "." or ".." component fails with EINVAL, a
// component that is a link with ELOOP, one that is not a folder with ENOTDIR. An empty rel
// returns a duplicate of baseFd. The result is opened for reading (usable with fdopendir).
int OpenDirBeneath(int baseFd, const std::string& rel);

// Opens the file at rel below baseFd: every folder on the way as OpenDirBeneath does, then the
// last component with openat(flags | O_NOFOLLOW | O_CLOEXEC, mode), so a link there fails with
// ELOOP (O_CREAT never creates through one). rel must name at least one component. The kind of
// file is not checked: callers that want only regular files fstat the result (and pass
// O_NONBLOCK when a FIFO must not block the open).
int OpenFileBeneath(int baseFd, const std::string& rel, int flags, mode_t mode = 0);

// Opens the folder abs as named, following links anywhere in it: for the top folder a user
// chose, whose own path may legitimately pass through links.
int OpenDirFollowingTop(const std::string& abs);

// Opens rel below baseFd in one call under the same rules (no link in any component, no way
// out of baseFd), with flags | O_NOFOLLOW | O_CLOEXEC; never creates. -1 when the kernel cannot
// or the open fails for any reason: callers then walk one component at a time, which decides
// (and reports) what is in the way.
int OpenBeneathAtOnce(int baseFd, const std::string& rel, int flags);

} // namespace velmo::platform
