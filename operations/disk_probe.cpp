/*
 * Turns one statvfs call into byte counts, or no value on failure.
 */
#include "operations/disk_probe.h"

#include <sys/statvfs.h>

std::optional<DiskFigures> StatvfsDiskProbe::Read(const std::string& folder)
{
    struct statvfs figures {
    };
    if (::statvfs(folder.c_str(), &figures) != 0)
        return std::nullopt;
    DiskFigures out;
    out.totalBytes = static_cast<uint64_t>(figures.f_blocks) * figures.f_frsize;
    // f_bavail leaves out blocks reserved for root, unlike f_bfree.
    out.freeBytes = static_cast<uint64_t>(figures.f_bavail) * figures.f_frsize;
    return out;
}
