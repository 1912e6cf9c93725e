#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Size and free space of the disk that holds a folder.
struct DiskFigures {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0; // available to the service
};

class DiskProbe
{
  public:
    virtual ~DiskProbe() = default;
    // No value when the figures cannot be read.
    virtual std::optional<DiskFigures> Read(const std::string& folder) = 0;
};

// statvfs of the folder.
class StatvfsDiskProbe : public DiskProbe
{
  public:
    std::optional<DiskFigures> Read(const std::string& folder) override;
};
