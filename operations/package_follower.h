#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/download_engine.h"
#include "server/restore_folder.h"

struct PlacingRequest;

// Unpacks a large package's one entry while its download writes the package: the bytes written
// from the start are deciphered, inflated, written into a new file beside the target and
// digested in order as they come, on a thread of its own, so the file is ready about when the
// package is. The new file has no name (O_TMPFILE) until the placing takes it: a stop leaves
// nothing of it behind, and nothing is recorded for it before then.
//
// Only the common shape is followed: a local header at the package's start, the traditional
// cipher, stored with its size in the header, or deflated. For anything else, or any doubt, the
// follower gives up and the placing unpacks the whole package as before; the placing also takes
// the entry only when the package's own directory agrees with it and its digest is the file's.
class PackageFollower
{
  public:
    // The entry as unpacked whole: a new file without a name in the target's folder.
    struct Unpacked {
        OwnedFd file;
        uint64_t size = 0;
        uint32_t crc = 0;
        uint16_t method = 0;
        std::u16string digest; // MD5, lower-case hex
    };

    // Follows package (open for reading) as written tells, for the file request names (its root,
    // caller, target path, zip password and listed size are used). Null when its thread could
    // not start.
    static std::shared_ptr<PackageFollower> Start(const PlacingRequest& request, OwnedFd package,
                                                  std::shared_ptr<WrittenPackage> written);
    // Stops the thread and waits for it.
    ~PackageFollower();
    PackageFollower(const PackageFollower&) = delete;
    PackageFollower& operator=(const PackageFollower&) = delete;

    // Any thread: the thread gives up at once.
    void Stop();
    // Waits for the thread's end: the entry when it was unpacked whole, else nothing.
    std::optional<Unpacked> Take();

  private:
    PackageFollower(const PlacingRequest& request, OwnedFd package,
                    std::shared_ptr<WrittenPackage> written);
    static unsigned ThreadFunc(void* follower);
    std::optional<Unpacked> Follow();
    // The package's next bytes in order, waiting for the download to write them: at most
    // length, 0 at the package's end, -1 when it will not come (stopped, or the download ended
    // short) or cannot be read.
    int64_t Fetch(uint8_t* data, size_t length);
    bool FetchAll(uint8_t* data, size_t length);

    const std::u16string m_root;
    const uid_t m_caller;
    const std::u16string m_targetPath;
    const std::string m_password;
    const uint64_t m_listedSize;
    const OwnedFd m_package;
    const std::shared_ptr<WrittenPackage> m_written;
    uint64_t m_offset = 0; // the thread's
    WrittenPackage::Seen m_seen;
    std::atomic<bool> m_stop{false};

    uint32_t m_thread = 0;
    std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_done = false;
    std::optional<Unpacked> m_result;
};
