#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PackageGrowth;

// Abort check of the package writes: a set flag makes the write in progress fail. One object
// serves every packaging worker; the run clears it at its start and sets it on pause and cancel.
class MyZipProgress
{
  public:
    virtual ~MyZipProgress() = default;
    // Non-zero asks the zip writer to give up.
    virtual int QueryAbort() { return m_abort.load() ? 1 : 0; }
    void SetAbort(bool abort) { m_abort.store(abort); }

  private:
    std::atomic<bool> m_abort{false};
};

// Failure values of ZipFileWithPassword.
inline constexpr int kZipSucceeded = 0;
inline constexpr int kZipOtherFailure = -1;
inline constexpr int kZipFileInUse = 1;         // held by another program, or no package resulted
inline constexpr int kZipPathTooLong = 0xffff1; // full path over 258 characters
inline constexpr int kZipSourceChanged = 2;     // the file changed while it was read
inline constexpr int kZipPackageTooLarge = 3;   // the package would pass the package limit

// The largest package: its upload and download count sizes and offsets in 32 bits.
inline constexpr uint64_t kZipPackageLimit = 0xffffffffull;

// What packing one file gave.
struct ZipPackageResult {
    int value = kZipOtherFailure;
    std::u16string packagePath;
    std::u16string signature; // MD5 of the bytes packed, as the zip writer read them
    uint64_t packageSize = 0;
    // Size and last-write time (seconds since 1970, UTC) of the bytes packed; for
    // kZipPackageTooLarge, the bytes read when the packing gave up (0: refused before reading).
    uint64_t sourceSize = 0;
    int64_t sourceModifyTime = 0;
    // The package went on to its upload while it was written (see ZipFileWithPassword): the
    // upload, not the caller, ends the file, whatever the value.
    bool handedOver = false;
};

// Takes a package still being written, described as it will be once whole (path, size,
// signature, the source's size and time); the growth tells how far it is written and how the
// writing ended. True when it took it.
using PackageHandOver = std::function<bool(const ZipPackageResult& described,
                                           const std::shared_ptr<PackageGrowth>& growth)>;

// The next package path for a file in the data folder: "<base>_<n>.zip", the base being the
// file name up to its last "." cut on a character boundary so that the name, and the writer's
// temporary name beside it (7 bytes more), fit 255 bytes, n a process-wide counter that starts at
// the process's start time in microseconds, so that no later process names a package as an earlier
// one did; a name that exists already is passed over.
std::u16string Util_NextPackagePath(const std::string& dataFolder, const std::u16string& fileName);

// True when path names a package this service makes: "<something>_<digits>.zip" directly in the
// data folder. Only such a path is reused or deleted.
bool Util_IsPackagePath(const std::u16string& path, const std::string& dataFolder);

// Packs one file alone into a new password-protected package (traditional PKWARE encryption,
// the password's UTF-8 bytes, the entry stored under fileName with the UTF-8 flag, mode 0600).
// The entry is deflated (raw deflate at zlib's default level 6, made by the source itself: a file
// of up to 1 MiB read whole and deflated in one call by libdeflate, a larger one streamed through
// one zlib stream per thread), unless the file is empty or a probe of the first bytes of a file of
// 256 KiB or more shows that they do not shrink: then it is stored.
// The source is reached from topFolder, the selected folder it was found under, without
// following a link below it ("/": no link at all), and must be a regular file; its bytes are
// digested as the writer reads them, afresh on every reopen. A file whose size, last-write or
// change time moved while it was read gives no package but kZipSourceChanged: its digest and
// size would not describe one content. An empty password packs nothing. With lockedTest, the
// descriptor the file is packed from first takes the locked-file test (IsFileFreeToRead): a
// file held by another program, or one that cannot be opened, gives kZipFileInUse.
// A package that would pass packageLimit bytes gives kZipPackageTooLarge and leaves nothing: a
// file to be stored that cannot fit is refused before the package is made, a deflated one as
// soon as its deflated bytes pass the limit.
// With handOver, a file to be stored (up to 4 GiB less 64 MiB) is first read once for its
// digest and CRC, which the package's first bytes and its upload's requests need, and the
// package is handed over as soon as those first bytes are written; the rest is written while
// the upload reads it. The second read's CRC must be the first's and the file unchanged: else
// the package fails (the growth ends Failed; a stop ends it Stopped) and is removed.
ZipPackageResult ZipFileWithPassword(const std::string& dataFolder, const std::u16string& fileName,
                                     const std::u16string& fullPath,
                                     const std::u16string& zipPassword, MyZipProgress& progress,
                                     const std::u16string& topFolder = u"/",
                                     bool lockedTest = false,
                                     uint64_t packageLimit = kZipPackageLimit,
                                     const PackageHandOver& handOver = nullptr);

// Whether the package at path is whole as this service writes them: one entry, its end record
// where the file ends and its central record where that names it, the entry's sizes agreeing.
// A package that a stop cut short, or that was damaged, is not.
bool Util_IsWholePackage(const std::string& path);

// Deletes every file ending in ".zip" directly in the folder.
void Util_DeleteTempZipFiles(const std::string& folder);
