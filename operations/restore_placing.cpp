#include "operations/restore_placing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "operations/aside_worker.h"
#include "operations/file_access.h"
#include "operations/package_entry_reader.h"
#include "platform/fd_io.h"
#include "platform/utf16.h"
#include "server/restore_folder.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The new file's name beside the target: hidden, ending in ".part" and derived from the
// target's name alone, so that what a stopped run left there is found by the resume. A long
// name keeps its start (cut at a whole character) and a digest of the whole, within the limit.
std::string PartNameOf(const std::string& targetName)
{
    constexpr size_t kKept = 200;
    const std::string suffix = ".velmo-restore.part";
    if (targetName.size() <= kKept)
        return "." + targetName + suffix;
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const char c : targetName)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    size_t cut = kKept - 17;
    while (cut > 0 && (static_cast<unsigned char>(targetName[cut]) & 0xC0) == 0x80)
        --cut;
    char digest[20];
    std::snprintf(digest, sizeof digest, ".%016llx", static_cast<unsigned long long>(hash));
    return "." + targetName.substr(0, cut) + digest + suffix;
}

// The MD5 of a regular file of the folder as lower-case hex, or empty when it cannot be read.
// No link is followed and nothing but a regular file is opened for reading.
std::u16string FileDigest(int folder, const std::string& name)
{
    OwnedFd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {
    };
    if (!fd.Valid() || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return {};
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = read(fd.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) != 1)
            return {};
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), md, &length) != 1)
        return {};
    return Util_DigestText(md, length);
}

// Whether the target is a regular file of the listed size whose digest is the signature.
bool TargetHoldsFile(int folder, const std::string& targetName, const PlacingRequest& request)
{
    struct stat info {
    };
    return !request.signature.empty() &&
           fstatat(folder, targetName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) &&
           Util_EntrySizeMatchesList(static_cast<uint64_t>(info.st_size), request.fileSize) &&
           FileDigest(folder, targetName) == request.signature;
}

// Whether the file under name is a new one whose writing a stop cut short: still the service's
// own with the mode it was made with (it takes the replaced file's only once written whole), and
// shorter than the target, holding the target's first bytes.
bool IsCutShortCopyOfTarget(int folder, const std::string& name, const std::string& targetName,
                            const struct stat& info)
{
    struct stat target {
    };
    const off_t size = info.st_size;
    if (info.st_uid != geteuid() || (info.st_mode & 07777) != 0600 || info.st_nlink != 1 ||
        fstatat(folder, targetName.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 ||
        size >= target.st_size)
        return false;
    OwnedFd part(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    OwnedFd whole(
        openat(folder, targetName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!part.Valid() || !whole.Valid())
        return false;
    std::vector<char> a(65536), b(65536);
    for (off_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(size - at, 65536));
        if (!velmo::platform::ReadAllAt(part.Get(), a.data(), want, at) ||
            !velmo::platform::ReadAllAt(whole.Get(), b.data(), want, at) ||
            std::memcmp(a.data(), b.data(), want) != 0)
            return false;
        at += static_cast<off_t>(want);
    }
    return true;
}

// What a stopped run left under the new file's name: a new file not yet in place, whole or not,
// which goes; or, once the target holds the restored file, the old file exchanged out of its
// place before it reached the trash, which goes there now (a trash info written for it
// meanwhile is taken over). An old file the same as the restored one goes there too: the
// placing it stopped trashes whatever it replaces, and its info may be waiting for it. A file
// that is only the first part of the target is a new one cut short beside a target that held
// the file from the start: trashing it would put a broken copy in the owner's trash under the
// file's name. An old file that no trash takes is exchanged back into its place, and the
// restored file goes instead: fetched again, its placing then fails as a new one would.
void ClearLeftover(int folder, const std::string& partName, const std::string& targetName,
                   const PlacingRequest& request)
{
    struct stat info {
    };
    if (fstatat(folder, partName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISREG(info.st_mode) && TargetHoldsFile(folder, targetName, request) &&
        !IsCutShortCopyOfTarget(folder, partName, targetName, info)) {
        if (Util_MoveToOwnersTrash(folder, partName, ToUtf8(request.targetPath), request.homeOf))
            return;
        // Where files cannot be exchanged, none was: the file beside the target is a new one.
        if (renameat2(folder, partName.c_str(), folder, targetName.c_str(), RENAME_EXCHANGE) != 0 &&
            errno != EINVAL && errno != ENOSYS)
            return; // both stay rather than lose one
    }
    unlinkat(folder, partName.c_str(), 0);
}

// Makes the new file under its name; never through a link.
OwnedFd CreatePartFile(int folder, const std::string& name)
{
    return OwnedFd(
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// A package of one transfer block at most is read whole, and its own file, once moved aside,
// becomes the restored one: a small file costs one new file on the disk, not two.
constexpr off_t kWholePackageLimit = 40960;

// Whether the open package may be read whole and its file reused: small, a regular file of
// the service's own with no other name, so no one else's file is ever changed.
bool ReusablePackage(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= kWholePackageLimit &&
           info.st_nlink == 1 && info.st_uid == geteuid();
}

// The archive over bytes held in memory (they must outlive it).
zip_t* OpenArchiveInMemory(const std::vector<uint8_t>& bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr && source != nullptr)
        zip_source_free(source);
    zip_error_fini(&error);
    return archive;
}

// The package's only entry: a regular file whose plain name is not a path and whose size is
// the one the list gave. entrySize gets its whole size. A backslash is an ordinary character
// of a name here (a backed-up "a\b.txt" keeps it in its package); the name places nothing,
// the restore list does.
bool SingleEntryFits(zip_t* archive, uint64_t fileSize, uint64_t& entrySize)
{
    if (zip_get_num_entries(archive, 0) != 1)
        return false;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, 0, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0)
        return false;
    const std::string_view name(stat.name);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return false;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, 0, 0, &system, &attributes) != 0)
        return false;
    if (system == ZIP_OPSYS_UNIX) {
        const mode_t type = (attributes >> 16) & S_IFMT;
        if (type != 0 && type != S_IFREG)
            return false;
    }
    entrySize = stat.size;
    return Util_EntrySizeMatchesList(stat.size, fileSize);
}

// One package on its way to a new file, between the steps of its unpacking.
struct UnpackWork {
    const PlacingRequest* request = nullptr;
    OwnedFd folder; // the package's and the target's
    dev_t device = 0;
    ino_t folderInode = 0;
    std::string tempName;
    std::string targetName;
    OwnedFd package;
    struct stat info {
    };
    std::vector<uint8_t> whole; // the package's bytes when its file is reused
    std::unique_ptr<zip_t, ZipCloser> archive;
    PackageEntryReader entry;
    uint64_t entrySize = 0;
    std::string newName;
    OwnedFd out;
    bool overwriting = false;
    // The package's name no longer holds it (its file was moved aside and reused), so nothing
    // is to be removed under that name.
    bool packageGone = false;
    int result = kPlacingPackageUnusable; // kPlacingDone while all goes well
    // A resume found the file at its target already: nothing to unpack or put in place.
    bool inPlace = false;
    bool copied = false;
    int writeError = 0;
    std::u16string digest;
};

// An entry alone from this size on is written and digested aside while the next piece is
// deciphered: its cipher cannot be interleaved with another entry's.
constexpr uint64_t kCopyAsideFrom = 8 * 1024 * 1024;
constexpr size_t kCopyAsidePiece = 256 * 1024;

// Writes one entry into its new file as CopyEntries does, each piece written and digested on
// another thread while the next one is read.
void CopyEntryAside(UnpackWork& work)
{
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1)
        return;
    std::vector<char> pieces[2] = {std::vector<char>(kCopyAsidePiece),
                                   std::vector<char>(kCopyAsidePiece)};
    std::atomic<bool> failed{false};
    int writeError = 0; // the aside thread's until it is waited for
    bool whole = false;
    {
        AsideWorker aside([&](const unsigned char* data, size_t length) {
            if (failed.load())
                return;
            if (!velmo::platform::WriteAll(work.out.Get(), data, length)) {
                writeError = errno;
                failed = true;
            } else if (EVP_DigestUpdate(digest.get(), data, length) != 1) {
                failed = true;
            }
        });
        uint64_t written = 0;
        size_t which = 0;
        while (!failed.load()) {
            // One byte more than declared still fits a read, so a longer entry shows.
            const uint64_t room = work.entrySize - written + 1;
            const size_t ask = room < kCopyAsidePiece ? static_cast<size_t>(room) : kCopyAsidePiece;
            const int64_t got = work.entry.Read(pieces[which].data(), ask);
            if (got == 0 && written == work.entrySize) {
                whole = true;
                break;
            }
            if (got <= 0 || written + static_cast<uint64_t>(got) > work.entrySize)
                break;
            written += static_cast<uint64_t>(got);
            aside.Add(reinterpret_cast<const unsigned char*>(pieces[which].data()),
                      static_cast<size_t>(got));
            which ^= 1;
        }
        aside.Wait();
    }
    work.writeError = writeError;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (whole && !failed.load() && EVP_DigestFinal_ex(digest.get(), md, &length) == 1) {
        work.digest = Util_DigestText(md, length);
        work.copied = true;
    }
}

// Writes each entry into its new file: exactly its size, digested as it goes. Two entries are
// read together, their deciphering interleaved.
void CopyEntries(UnpackWork* const works[], size_t count)
{
    if (count == 1 && works[0]->entrySize >= kCopyAsideFrom) {
        CopyEntryAside(*works[0]);
        return;
    }
    struct Copy {
        UnpackWork* work = nullptr;
        std::unique_ptr<EVP_MD_CTX, DigestFree> digest;
        std::vector<char> buffer;
        uint64_t written = 0;
        bool active = false;
        size_t room = 0;
        int64_t got = 0;
    };
    Copy copies[2];
    size_t active = 0;
    for (size_t i = 0; i < count && i < 2; ++i) {
        Copy& copy = copies[i];
        copy.work = works[i];
        copy.digest.reset(EVP_MD_CTX_new());
        if (!copy.digest || EVP_DigestInit_ex(copy.digest.get(), EVP_md5(), nullptr) != 1)
            continue;
        copy.buffer.resize(65536);
        copy.active = true;
        ++active;
    }
    while (active > 0) {
        for (Copy& copy : copies) {
            // One byte more than declared still fits a read, so a longer entry shows.
            const uint64_t room =
                copy.work == nullptr ? 0 : copy.work->entrySize - copy.written + 1;
            copy.room = room < copy.buffer.size() ? room : copy.buffer.size();
        }
        if (copies[0].active && copies[1].active)
            PackageEntryReader::ReadBoth(copies[0].work->entry, copies[0].buffer.data(),
                                         copies[0].room, copies[0].got, copies[1].work->entry,
                                         copies[1].buffer.data(), copies[1].room, copies[1].got);
        else
            for (Copy& copy : copies)
                if (copy.active)
                    copy.got = copy.work->entry.Read(copy.buffer.data(), copy.room);
        for (Copy& copy : copies) {
            if (!copy.active)
                continue;
            UnpackWork& work = *copy.work;
            bool ends = true;
            if (copy.got == 0 && copy.written == work.entrySize) {
                unsigned char md[EVP_MAX_MD_SIZE];
                unsigned length = 0;
                if (EVP_DigestFinal_ex(copy.digest.get(), md, &length) == 1) {
                    work.digest = Util_DigestText(md, length);
                    work.copied = true;
                }
            } else if (copy.got > 0 &&
                       copy.written + static_cast<uint64_t>(copy.got) <= work.entrySize) {
                copy.written += static_cast<uint64_t>(copy.got);
                const size_t size = static_cast<size_t>(copy.got);
                if (!velmo::platform::WriteAll(work.out.Get(), copy.buffer.data(), size))
                    work.writeError = errno;
                else
                    ends = EVP_DigestUpdate(copy.digest.get(), copy.buffer.data(), size) != 1;
            }
            if (ends) {
                copy.active = false;
                --active;
            }
        }
    }
}

// Gives the new file the replaced file's owner, group and mode, or those a new file in the
// folder should have.
bool TakeOwnership(int folder, const std::string& name, int fd)
{
    struct stat old {
    };
    if (fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode))
            return false;
        if (S_ISREG(old.st_mode))
            return fchown(fd, old.st_uid, old.st_gid) == 0 && fchmod(fd, old.st_mode & 07777) == 0;
    } else if (errno != ENOENT) {
        return false;
    }
    // A new file takes the folder's owner, group and read and write bits, as a file made in a
    // folder inherits that folder's access list.
    struct stat parent {
    };
    return fstat(folder, &parent) == 0 && fchown(fd, parent.st_uid, parent.st_gid) == 0 &&
           fchmod(fd, parent.st_mode & 0666) == 0;
}

bool IsNoSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// Puts the new file at the target. A regular file there is exchanged with it, so the target is
// never without a file, and then goes to its owner's trash. Where no trash takes it, it is
// exchanged back into its place: kPlacingNoTrash, with why.
int PutInPlace(UnpackedFile& file)
{
    const int folder = file.folder.Get();
    const std::string& targetName = file.targetName;
    struct stat old {
    };
    const bool replacing =
        fstatat(folder, targetName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    const std::string originalPath = ToUtf8(file.targetPath);
    Util_ReachPlacingPoint(PlacingPoint::BeforeExchange);
    if (replacing) {
        if (renameat2(folder, file.newName.c_str(), folder, targetName.c_str(), RENAME_EXCHANGE) ==
            0) {
            Util_ReachPlacingPoint(PlacingPoint::Exchanged);
            if (Util_MoveToOwnersTrash(folder, file.newName, originalPath, file.homeOf,
                                       &file.noTrashWhy)) {
                Util_ReachPlacingPoint(PlacingPoint::Placed);
                return kPlacingDone;
            }
            // Should even that fail, the old file stays beside the target, where a resume
            // finds it; it is not removed as a new file would be.
            if (renameat2(folder, file.newName.c_str(), folder, targetName.c_str(),
                          RENAME_EXCHANGE) != 0)
                file.newName.clear();
            return kPlacingNoTrash;
        }
        if (errno != EINVAL && errno != ENOSYS)
            return kPlacingPackageUnusable;
        // A file system without exchange: to the trash first, then the new file in.
        if (!Util_MoveToOwnersTrash(folder, targetName, originalPath, file.homeOf,
                                    &file.noTrashWhy))
            return kPlacingNoTrash;
    }
    // renameat replaces a link at the target by the file; it never writes through it.
    return renameat(folder, file.newName.c_str(), folder, targetName.c_str()) == 0
               ? kPlacingDone
               : kPlacingPackageUnusable;
}

int OpenEntry(UnpackWork& work, const std::string& partName);

// Opens the package and its entry and makes the new file; kPlacingDone, or the failure with
// nothing left to undo but the package.
int BeginUnpack(UnpackWork& work)
{
    if (work.request == nullptr)
        return kPlacingPackageUnusable;
    const PlacingRequest& request = *work.request;
    std::u16string tempFolder;
    if (!Util_SplitFilePath(request.tempPath, tempFolder, work.tempName))
        return kPlacingPackageUnusable;
    work.folder = OpenRestoreFolder(request.root, request.caller, tempFolder, false);
    struct stat folderInfo {
    };
    if (!work.folder.Valid() || fstat(work.folder.Get(), &folderInfo) != 0) {
        work.folder.Reset();
        return kPlacingPackageUnusable;
    }
    work.device = folderInfo.st_dev;
    work.folderInode = folderInfo.st_ino;
    std::u16string targetFolder;
    if (!Util_SplitFilePath(request.targetPath, targetFolder, work.targetName) ||
        targetFolder != tempFolder || work.targetName == work.tempName)
        return kPlacingPackageUnusable;
    const std::string partName = PartNameOf(work.targetName);
    if (work.tempName == partName)
        return kPlacingPackageUnusable;

    const int folder = work.folder.Get();
    ClearLeftover(folder, partName, work.targetName, request);
    if (request.resumed && TargetHoldsFile(folder, work.targetName, request)) {
        work.inPlace = true;
        return kPlacingDone;
    }
    if (request.package) {
        // Received into memory: no package file was made, none is to be removed.
        work.packageGone = true;
        work.archive.reset(OpenArchiveInMemory(*request.package));
        return OpenEntry(work, partName);
    }
    work.package = OwnedFd(openat(folder, work.tempName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat& info = work.info;
    if (!work.package.Valid() || fstat(work.package.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return kPlacingPackageUnusable;
    if (ReusablePackage(info)) {
        work.whole.resize(static_cast<size_t>(info.st_size));
        if (!velmo::platform::ReadAllAt(work.package.Get(), work.whole.data(), work.whole.size(),
                                        0))
            return kPlacingPackageUnusable;
        work.archive.reset(OpenArchiveInMemory(work.whole));
    } else {
        int error = 0;
        work.archive.reset(zip_fdopen(work.package.Get(), ZIP_RDONLY, &error));
        if (work.archive)
            work.package.Release(); // the archive closes it now
    }
    return OpenEntry(work, partName);
}

// Opens the package's entry and makes the new file under partName: the package's own file,
// moved aside, when it was read whole, else a new one.
int OpenEntry(UnpackWork& work, const std::string& partName)
{
    const PlacingRequest& request = *work.request;
    const int folder = work.folder.Get();
    if (!work.archive)
        return kPlacingPackageUnusable;
    if (!SingleEntryFits(work.archive.get(), request.fileSize, work.entrySize))
        return kPlacingPackageUnusable;
    if (!work.entry.Open(work.archive.get(), 0, ToUtf8(request.zipPassword)))
        return kPlacingPackageUnusable;

    work.newName = partName;
    if (!work.whole.empty() &&
        renameat2(folder, work.tempName.c_str(), folder, partName.c_str(), RENAME_NOREPLACE) == 0) {
        work.packageGone = true;
        work.out = std::move(work.package);
        // Written over from the start, its tail cut after: emptying it first freed its blocks
        // only to take new ones, and a freed block can cost the disk a synchronous discard.
        work.overwriting = true;
        if (lseek(work.out.Get(), 0, SEEK_SET) != 0) {
            work.out.Reset();
            unlinkat(folder, work.newName.c_str(), 0);
            return kPlacingPackageUnusable;
        }
    } else {
        work.out = CreatePartFile(folder, partName);
        if (!work.out.Valid()) {
            work.newName.clear();
            return IsNoSpace(errno) ? kPlacingNoSpace : kPlacingPackageUnusable;
        }
    }
    return kPlacingDone;
}

// Checks what was copied and hands the new file on, or removes it; removes the package.
int EndUnpack(UnpackWork& work, UnpackedFile& unpacked)
{
    int result = work.result;
    const int folder = work.folder.Get();
    if (result == kPlacingDone && !work.inPlace) {
        if (!work.copied)
            result = IsNoSpace(work.writeError) ? kPlacingNoSpace : kPlacingPackageUnusable;
        else if (work.overwriting && static_cast<uint64_t>(work.info.st_size) > work.entrySize &&
                 ftruncate(work.out.Get(), static_cast<off_t>(work.entrySize)) != 0)
            result = kPlacingPackageUnusable;
        else if (work.request->signature.empty() || work.digest != work.request->signature)
            result = kPlacingMd5Failed;
        else if (!TakeOwnership(folder, work.targetName, work.out.Get()))
            result = kPlacingPackageUnusable;
        if (result != kPlacingDone) {
            work.out.Reset();
            unlinkat(folder, work.newName.c_str(), 0);
        }
    }
    if (work.folder.Valid() && !work.packageGone)
        unlinkat(folder, work.tempName.c_str(), 0);
    if (result != kPlacingDone)
        return result;
    if (work.inPlace) {
        unpacked.inPlace = true;
        unpacked.size = work.request->fileSize;
    } else {
        // The disk starts writing now, while the rest of the batch is unpacked.
        sync_file_range(work.out.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        unpacked.file = std::move(work.out);
        unpacked.newName = std::move(work.newName);
        unpacked.size = work.entrySize;
    }
    unpacked.folder = std::move(work.folder);
    unpacked.device = work.device;
    unpacked.folderInode = work.folderInode;
    unpacked.targetName = std::move(work.targetName);
    unpacked.targetPath = work.request->targetPath;
    unpacked.homeOf = work.request->homeOf;
    return kPlacingDone;
}

int SyncWith(const std::function<int(int)>& sync, int (*system)(int), int fd)
{
    return sync ? sync(fd) : system(fd);
}

// What a file whose sync failed with error reports: as a write that failed with it.
int SyncFailure(int error)
{
    return IsNoSpace(error) ? kPlacingNoSpace : kPlacingPackageUnusable;
}

} // namespace

bool Util_EntrySizeMatchesList(uint64_t entrySize, uint64_t listedSize)
{
    if (listedSize > 0xFFFFFFFFu)
        return entrySize == listedSize;
    return (entrySize & 0xFFFFFFFFu) == listedSize;
}

int Util_UnpackRestoredFile(const PlacingRequest& request, UnpackedFile& unpacked)
{
    int result = kPlacingPackageUnusable;
    const PlacingRequest* requests[] = {&request};
    UnpackedFile* files[] = {&unpacked};
    Util_UnpackRestoredFiles(requests, files, &result, 1);
    return result;
}

void Util_UnpackRestoredFiles(const PlacingRequest* const requests[],
                              UnpackedFile* const unpacked[], int results[], size_t count)
{
    for (size_t first = 0; first < count; first += 2) {
        UnpackWork works[2];
        UnpackWork* copying[2] = {};
        size_t copies = 0;
        const size_t here = std::min<size_t>(2, count - first);
        for (size_t i = 0; i < here; ++i) {
            works[i].request = requests[first + i];
            works[i].result = BeginUnpack(works[i]);
            if (works[i].result == kPlacingDone && !works[i].inPlace)
                copying[copies++] = &works[i];
        }
        CopyEntries(copying, copies);
        for (size_t i = 0; i < here; ++i)
            results[first + i] = EndUnpack(works[i], *unpacked[first + i]);
    }
}

void Util_SyncPlacingBatch(PlacingBatch& unpacked, PlacingBatch& placed,
                           const PlacingSyncs& syncs)
{
    // Only the batch's own files and folders: a sync of the whole file system would also write
    // whatever other programs left to be written there.
    unpacked.results.resize(unpacked.files.size(), kPlacingDone);
    for (size_t i = 0; i < unpacked.files.size(); ++i) {
        const UnpackedFile& file = *unpacked.files[i];
        if (unpacked.results[i] != kPlacingDone || file.inPlace)
            continue;
        // Its writing began as it was unpacked: the wait is mostly for what is left.
        if (SyncWith(syncs.file, ::fsync, file.file.Get()) != 0)
            unpacked.results[i] = SyncFailure(errno);
    }

    // Each folder the placed files were renamed in, once; a folder whose sync fails fails
    // every file placed in it, which then is not counted as restored.
    placed.results.resize(placed.files.size(), kPlacingDone);
    std::map<std::pair<dev_t, ino_t>, std::vector<size_t>> folders;
    for (size_t i = 0; i < placed.files.size(); ++i)
        if (placed.results[i] == kPlacingDone)
            folders[{placed.files[i]->device, placed.files[i]->folderInode}].push_back(i);
    for (const auto& folder : folders) {
        int error = 0;
        const auto sync = [&](int fd) {
            const int result = SyncWith(syncs.folder, ::fsync, fd);
            error = result == 0 ? 0 : errno;
            return result;
        };
        if (SyncFolderShared(placed.files[folder.second.front()]->folder.Get(), sync))
            continue;
        for (size_t i : folder.second)
            placed.results[i] = SyncFailure(error);
    }
}

void Util_PutBatchInPlace(PlacingBatch& batch)
{
    batch.results.resize(batch.files.size(), kPlacingDone);
    for (size_t i = 0; i < batch.files.size(); ++i) {
        UnpackedFile& file = *batch.files[i];
        file.file.Reset();
        int& result = batch.results[i];
        if (file.inPlace)
            continue;
        if (result == kPlacingDone)
            result = PutInPlace(file);
        if (result != kPlacingDone && !file.newName.empty())
            unlinkat(file.folder.Get(), file.newName.c_str(), 0);
    }
}

int Util_PlaceUnpackedFile(UnpackedFile& unpacked, const PlacingSyncs& syncs)
{
    PlacingBatch batch{{&unpacked}, {}}, none;
    Util_SyncPlacingBatch(batch, none, syncs);
    Util_PutBatchInPlace(batch);
    Util_SyncPlacingBatch(none, batch, syncs);
    return batch.results.front();
}

void Util_DiscardUnpackedFile(UnpackedFile& unpacked)
{
    unpacked.file.Reset();
    if (unpacked.folder.Valid() && !unpacked.newName.empty())
        unlinkat(unpacked.folder.Get(), unpacked.newName.c_str(), 0);
    unpacked.newName.clear();
}

int Util_PlaceRestoredFile(const PlacingRequest& request, const PlacingSyncs& syncs)
{
    UnpackedFile unpacked;
    const int result = Util_UnpackRestoredFile(request, unpacked);
    if (result != kPlacingDone)
        return result;
    return Util_PlaceUnpackedFile(unpacked, syncs);
}

void Util_ClearPlacingLeftover(const PlacingRequest& request)
{
    std::u16string folderPath;
    std::string targetName;
    if (!Util_SplitFilePath(request.targetPath, folderPath, targetName))
        return;
    const std::string partName = PartNameOf(targetName);
    // Almost always nothing is there: one look by path before the folder is opened safely.
    struct stat info {
    };
    std::string folderText = ToUtf8(folderPath);
    if (folderText.empty() || folderText.back() != '/')
        folderText += '/';
    if (lstat((folderText + partName).c_str(), &info) != 0 && errno == ENOENT)
        return;
    OwnedFd folder = OpenRestoreFolder(request.root, request.caller, folderPath, false);
    if (folder.Valid())
        ClearLeftover(folder.Get(), partName, targetName, request);
}

std::u16string Util_MoveToFlatName(const std::u16string& placedPath,
                                   const std::u16string& destination, uid_t caller)
{
    std::u16string placedFolder;
    std::string placedName;
    if (!Util_SplitFilePath(placedPath, placedFolder, placedName))
        return {};
    OwnedFd from = OpenRestoreFolder(destination, caller, placedFolder, false);
    OwnedFd to = OpenRestoreFolder(destination, caller, destination, false);
    if (!from.Valid() || !to.Valid())
        return {};
    const size_t dot = placedName.rfind('.');
    const std::string stem =
        dot == std::string::npos || dot == 0 ? placedName : placedName.substr(0, dot);
    const std::string ext =
        dot == std::string::npos || dot == 0 ? std::string() : placedName.substr(dot);
    std::string folderText = ToUtf8(destination);
    while (folderText.size() > 1 && folderText.back() == '/')
        folderText.pop_back();
    for (unsigned n = 0; n < 100000; ++n) {
        const std::string candidate =
            n == 0 ? placedName : stem + "(" + std::to_string(n) + ")" + ext;
        if (renameat2(from.Get(), placedName.c_str(), to.Get(), candidate.c_str(),
                      RENAME_NOREPLACE) == 0)
            return ToUtf16((folderText == "/" ? "" : folderText) + "/" + candidate);
        if (errno != EEXIST)
            return {};
    }
    return {};
}
