#pragma once

#include <string>

// One running service per data folder: an exclusive, non-blocking flock on
// "<data folder>/VelmoService.lock", held until the lock is released or the process ends.
class SingleInstanceLock
{
  public:
    static constexpr char kFileName[] = "VelmoService.lock";

    SingleInstanceLock() = default;
    ~SingleInstanceLock() { Release(); }
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    enum class Result { Taken, HeldElsewhere, Failed };
    // The data folder must exist. On Failed, *error says why.
    Result Take(const std::string& dataFolder, std::string* error);
    void Release();
    bool IsHeld() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};
