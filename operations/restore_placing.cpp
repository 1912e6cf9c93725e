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
#include "operations/no_replace_move.h"
#include "operations/package_entry_reader.h"
#include "operations/package_follower.h"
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

// A name the user sees beside the target for a file of the user's that lay under the new
// file's name: "<name> (before restore)<ext>", numbered from 2 when taken, never over another
// file. The name given, or empty when none could be had.
std::string KeepBeside(int folder, const std::string& name, const std::string& targetName)
{
    const size_t dot = targetName.rfind('.');
    const bool hasExt = dot != std::string::npos && dot != 0;
    std::string stem = hasExt ? targetName.substr(0, dot) : targetName;
    const std::string ext = hasExt ? targetName.substr(dot) : std::string();
    for (unsigned n = 1; n < 100; ++n) {
        const std::string mark = n == 1 ? " (before restore)" : " (before restore " +
                                                                    std::to_string(n) + ")";
        std::string base = stem;
        constexpr size_t kNameMax = 255;
        if (base.size() + mark.size() + ext.size() > kNameMax) {
            size_t cut = kNameMax > mark.size() + ext.size() ? kNameMax - mark.size() - ext.size()
                                                              : 0;
            while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
                --cut;
            base.resize(cut);
        }
        const std::string candidate = base + mark + ext;
        const int moved = Util_MoveNoReplace(folder, name, folder, candidate);
        if (moved == 0)
            return candidate;
        if (moved != EEXIST)
            return {};
    }
    return {};
}

// The path of name in the target's folder, as the user knows it.
std::u16string BesideTarget(const std::u16string& targetPath, const std::string& name)
{
    const size_t slash = targetPath.rfind(u'/');
    return (slash == std::u16string::npos ? std::u16string() : targetPath.substr(0, slash + 1)) +
           ToUtf16(name);
}

// A file of the user's under name, the new file's name, that no trash took (why): back to the
// target when that is free, else beside the target under a name the user sees; kept says where,
// and why. It stays under the new file's name only where even that move fails, which kept then
// tells too.
void KeepUntrashed(int folder, const std::string& name, const std::string& targetName,
                   const std::u16string& targetPath, const std::string& why,
                   PlacingLeftover& kept)
{
    if (Util_MoveNoReplace(folder, name, folder, targetName) == 0)
        return;
    const std::string beside = KeepBeside(folder, name, targetName);
    kept.path = BesideTarget(targetPath, beside.empty() ? name : beside);
    kept.why = why;
}

// A file of the user's under name, the new file's name: to its owner's trash with its info, or
// where no trash takes it, kept as KeepUntrashed keeps it.
void SetAside(int folder, const std::string& name, const std::string& targetName,
              const std::u16string& targetPath, const TrashHomeLookup& homeOf,
              PlacingLeftover& kept)
{
    std::string why;
    if (!Util_MoveToOwnersTrash(folder, name, ToUtf8(targetPath), homeOf, &why))
        KeepUntrashed(folder, name, targetName, targetPath, why, kept);
}

// Whether the file under the new file's name is the one the record names, as it was written.
bool IsRecordedFile(const PlacingLedger::Entry& own, const struct stat& info)
{
    if (own.file.device != static_cast<uint64_t>(info.st_dev) ||
        own.file.inode != static_cast<uint64_t>(info.st_ino))
        return false;
    // Recorded while it was being written: it never was in the target's place.
    if (!own.written)
        return true;
    return S_ISREG(info.st_mode) && own.written->size == static_cast<uint64_t>(info.st_size) &&
           own.written->modifiedSeconds == info.st_mtim.tv_sec &&
           own.written->modifiedNanoseconds == static_cast<uint32_t>(info.st_mtim.tv_nsec);
}

// Clears the target's new-file name (see Util_ClearPlacingLeftover); false when the service's
// own file there could not be removed, kept.notRemoved then saying why.
bool ClearLeftover(int folder, const std::string& partName, const std::string& targetName,
                   const PlacingRequest& request, PlacingLeftover& kept)
{
    const std::optional<PlacingLedger::Entry> own =
        request.ledger != nullptr ? request.ledger->RecordOf(request.targetPath) : std::nullopt;
    struct stat info {
    };
    // The placing makes only files there; anything else was never its own, and stays.
    if (fstatat(folder, partName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
        if (own && IsRecordedFile(*own, info)) {
            if (unlinkat(folder, partName.c_str(), 0) != 0 && errno != ENOENT) {
                kept.notRemoved = "the restore's own unfinished file " +
                                  ToUtf8(BesideTarget(request.targetPath, partName)) +
                                  " cannot be removed: " + std::strerror(errno);
                return false;
            }
        } else {
            SetAside(folder, partName, targetName, request.targetPath, request.homeOf, kept);
        }
    }
    // What the record named is gone: its number may come to another file.
    if (own)
        request.ledger->Done(request.targetPath);
    return true;
}

// Makes the new file under name, never through a link, recorded by record before it has the
// name: made unnamed (O_TMPFILE), recorded, then named, so that no stop leaves a file of the
// placing's under that name that its ledger does not name. Where the file system makes no
// unnamed files it is made under its name and recorded at once. Invalid on failure, with errno;
// recorded tells whether the record was what failed.
OwnedFd CreatePartFile(int folder, const std::string& name,
                       const std::function<bool(const struct stat&)>& record, bool& recorded)
{
    recorded = true;
    struct stat made {
    };
    OwnedFd file(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file.Valid()) {
        if (fstat(file.Get(), &made) != 0 || !(recorded = record(made)))
            return {};
        const std::string self = "/proc/self/fd/" + std::to_string(file.Get());
        if (linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return {};
        return file;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return {};
    file.Reset(
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Valid() && (fstat(file.Get(), &made) != 0 || !(recorded = record(made)))) {
        file.Reset();
        unlinkat(folder, name.c_str(), 0);
        return {};
    }
    return file;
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
    // The entry was unpacked as the package came: nothing is to be copied.
    bool followed = false;
    bool copied = false;
    int writeError = 0;
    std::u16string digest;
    std::string why;       // of a failure, where more than the result says
    std::string ownerNote; // see UnpackedFile::ownerNote
    PlacingLeftover kept;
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
        std::vector<char>& buffer;
        uint64_t written = 0;
        bool active = false;
        size_t room = 0;
        int64_t got = 0;
    };
    // Each placing thread keeps its two buffers: taken and given back for every pair, they
    // were handed to and taken back from the system each time, their pages faulted in anew.
    thread_local std::vector<char> buffers[2] = {std::vector<char>(65536),
                                                 std::vector<char>(65536)};
    Copy copies[2] = {{nullptr, nullptr, buffers[0]}, {nullptr, nullptr, buffers[1]}};
    size_t active = 0;
    for (size_t i = 0; i < count && i < 2; ++i) {
        Copy& copy = copies[i];
        copy.work = works[i];
        copy.digest.reset(EVP_MD_CTX_new());
        if (!copy.digest || EVP_DigestInit_ex(copy.digest.get(), EVP_md5(), nullptr) != 1)
            continue;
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

// Gives the new file its owner, group and mode. A file system that takes no owner or no mode
// leaves the file those it gives every file, which note then tells: the file is placed as it is.
bool GiveAccess(int fd, uid_t uid, gid_t gid, mode_t mode, std::string& note)
{
    if (fchown(fd, uid, gid) != 0) {
        const int error = errno;
        struct stat own {
        };
        if (!Util_FileSystemRefusesOwners(error) || fstat(fd, &own) != 0)
            return false;
        note = "its file system takes no owner (" + std::string(std::strerror(error)) +
               "): it has user " + std::to_string(own.st_uid) + " and group " +
               std::to_string(own.st_gid);
        if (own.st_uid != uid || own.st_gid != gid)
            note += ", not user " + std::to_string(uid) + " and group " + std::to_string(gid);
    }
    if (fchmod(fd, mode) != 0) {
        if (!Util_FileSystemRefusesOwners(errno))
            return false;
        note += std::string(note.empty() ? "its file system" : "; it") +
                " takes no mode (" + std::strerror(errno) + ")";
    }
    return true;
}

// Gives the new file the replaced file's owner, group and mode, or those a new file in the
// folder should have.
bool TakeOwnership(int folder, const std::string& name, int fd, std::string& note)
{
    struct stat old {
    };
    if (fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode))
            return false;
        if (S_ISREG(old.st_mode))
            return GiveAccess(fd, old.st_uid, old.st_gid, old.st_mode & 07777, note);
    } else if (errno != ENOENT) {
        return false;
    }
    // A new file takes the folder's owner, group and read and write bits, as a file made in a
    // folder inherits that folder's access list.
    struct stat parent {
    };
    return fstat(folder, &parent) == 0 &&
           GiveAccess(fd, parent.st_uid, parent.st_gid, parent.st_mode & 0666, note);
}

bool IsNoSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// What a file whose write, sync or move failed with error reports.
int WriteFailure(int error)
{
    return IsNoSpace(error) ? kPlacingNoSpace : kPlacingPackageUnusable;
}

int Failed(UnpackedFile& file, int result, std::string why)
{
    file.why = std::move(why);
    return result;
}

// Whether the new file's name still holds the new file as it was written.
bool HoldsOwnNewFile(const UnpackedFile& file)
{
    struct stat info {
    };
    return fstatat(file.folder.Get(), file.newName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           info.st_ino == file.newInode && static_cast<uint64_t>(info.st_size) == file.size &&
           info.st_mtim.tv_sec == file.newModified.tv_sec &&
           info.st_mtim.tv_nsec == file.newModified.tv_nsec;
}

// No trash took the old file, exchanged out under the new file's name: it is exchanged back into
// its place, and the new file, back under its name, is removed by the caller. Should the
// exchange back fail, or what comes back not be the new file as written (the target was written
// meanwhile), that file is the user's and is set aside, kept beside the target.
void PutBack(UnpackedFile& file)
{
    const int folder = file.folder.Get();
    if (renameat2(folder, file.newName.c_str(), folder, file.targetName.c_str(),
                  RENAME_EXCHANGE) == 0 &&
        HoldsOwnNewFile(file))
        return;
    // Its trash refused it a moment ago.
    KeepUntrashed(folder, file.newName, file.targetName, file.targetPath, file.why, file.kept);
    file.newName.clear();
}

// Tries a placing a few times over files that keep coming at the target before it fails.
constexpr int kPlacingAttempts = 4;

// Puts the new file at the target, never over another file. A file there is exchanged with it,
// so the target is never without a file, and then goes to its owner's trash; where no trash
// takes it, it is exchanged back into its place: kPlacingNoTrash, with why. Where no file is
// there, the new one is moved in; one that comes meanwhile is then replaced in the same way. On
// a file system without exchange the old file goes to the trash first and the new one is moved
// in; should that move fail, the old file comes back from the trash.
int PutInPlace(UnpackedFile& file)
{
    const int folder = file.folder.Get();
    const std::string& target = file.targetName;
    const std::string targetText = ToUtf8(file.targetPath);
    Util_ReachPlacingPoint(PlacingPoint::BeforeExchange);
    for (int attempt = 0; attempt < kPlacingAttempts; ++attempt) {
        struct stat old {
        };
        if (fstatat(folder, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return Failed(file, kPlacingPackageUnusable,
                              std::string("its place cannot be looked at: ") + std::strerror(errno));
            const int moved = Util_MoveNoReplace(folder, file.newName, folder, target);
            if (moved == 0) {
                file.newName.clear();
                return kPlacingDone;
            }
            if (moved == EEXIST)
                continue;
            return Failed(file, WriteFailure(moved),
                          std::string("the move into its place failed: ") + std::strerror(moved));
        }
        if (S_ISDIR(old.st_mode))
            return Failed(file, kPlacingPackageUnusable, "a folder stands in its place");
        if (renameat2(folder, file.newName.c_str(), folder, target.c_str(), RENAME_EXCHANGE) == 0) {
            Util_ReachPlacingPoint(PlacingPoint::Exchanged);
            if (Util_MoveToOwnersTrash(folder, file.newName, targetText, file.homeOf, &file.why)) {
                file.newName.clear();
                Util_ReachPlacingPoint(PlacingPoint::Placed);
                return kPlacingDone;
            }
            PutBack(file);
            return kPlacingNoTrash;
        }
        const int error = errno;
        if (error == ENOENT)
            continue; // the old file went meanwhile
        if (error != EINVAL && error != ENOSYS)
            return Failed(file, kPlacingPackageUnusable,
                          std::string("the exchange with the file in its place failed: ") +
                              std::strerror(error));
        // A file system without exchange: the old file to the trash first, then the new one in.
        TrashedFile trashed;
        if (!Util_MoveToOwnersTrash(folder, target, targetText, file.homeOf, &file.why,
                                    &trashed)) {
            if (fstatat(folder, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                continue;
            return kPlacingNoTrash;
        }
        file.why.clear();
        const int moved = Util_MoveNoReplace(folder, file.newName, folder, target);
        if (moved == 0) {
            file.newName.clear();
            Util_ReachPlacingPoint(PlacingPoint::Placed);
            return kPlacingDone;
        }
        // What came meanwhile is replaced as the old file was, which stays in the trash.
        if (moved == EEXIST)
            continue;
        std::string why = std::string("the move into its place failed: ") + std::strerror(moved);
        if (Util_TakeBackFromTrash(trashed, folder, target))
            why += "; the file that was there is back";
        else
            why += "; the file that was there is in the trash as " + trashed.path;
        return Failed(file, WriteFailure(moved), why);
    }
    return Failed(file, kPlacingPackageUnusable, "files kept coming in its place");
}

int OpenEntry(UnpackWork& work, const std::string& partName);

// Records the file as the new file of the work's target; true without a ledger, else false with
// why.
bool Record(UnpackWork& work, const struct stat& file)
{
    const PlacingRequest& request = *work.request;
    if (request.ledger == nullptr)
        return true;
    PlacingLedger::Entry entry;
    entry.file = {static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino)};
    entry.root = request.root;
    entry.caller = request.caller;
    entry.targetPath = request.targetPath;
    return request.ledger->Record(entry, &work.why);
}

// Takes the entry its follower unpacked as the package came, when the package's directory
// says the same of its one entry (the listed size too) and the digest is the signature: the new
// file is recorded and named as one made here. False leaves nothing, and the package is unpacked.
bool TakeFollowed(UnpackWork& work, const std::string& partName)
{
    const PlacingRequest& request = *work.request;
    std::optional<PackageFollower::Unpacked> unpacked = request.followed->Take();
    if (!unpacked)
        return false;
    uint64_t entrySize = 0;
    zip_stat_t stat;
    zip_stat_init(&stat);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if (!SingleEntryFits(work.archive.get(), request.fileSize, entrySize) ||
        entrySize != unpacked->size || zip_stat_index(work.archive.get(), 0, 0, &stat) != 0 ||
        (stat.valid & kNeeded) != kNeeded || stat.comp_method != unpacked->method ||
        stat.encryption_method != ZIP_EM_TRAD_PKWARE ||
        ((stat.valid & ZIP_STAT_CRC) != 0 && stat.crc != unpacked->crc) ||
        request.signature.empty() || unpacked->digest != request.signature)
        return false;
    struct stat made {
    };
    if (fstat(unpacked->file.Get(), &made) != 0 || !Record(work, made))
        return false;
    const std::string self = "/proc/self/fd/" + std::to_string(unpacked->file.Get());
    if (linkat(AT_FDCWD, self.c_str(), work.folder.Get(), partName.c_str(), AT_SYMLINK_FOLLOW) !=
        0) {
        if (request.ledger != nullptr)
            request.ledger->Done(request.targetPath);
        return false;
    }
    work.newName = partName;
    work.out = std::move(unpacked->file);
    work.entrySize = unpacked->size;
    work.digest = std::move(unpacked->digest);
    work.copied = true;
    work.followed = true;
    return true;
}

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
        work.why = std::string("its folder cannot be reached without following a link: ") +
                   std::strerror(errno);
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
    if (!ClearLeftover(folder, partName, work.targetName, request, work.kept)) {
        // Its new file could not be made there; the record stays for the next try.
        work.why = std::move(work.kept.notRemoved);
        work.kept.notRemoved.clear();
        return kPlacingPackageUnusable;
    }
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
    if (request.followed && work.archive && TakeFollowed(work, partName))
        return kPlacingDone;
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
    // The package's own file is recorded before it takes the new file's name, a new one as soon
    // as it is made.
    if (!work.whole.empty() && Record(work, work.info) &&
        renameat2(folder, work.tempName.c_str(), folder, partName.c_str(), RENAME_NOREPLACE) == 0) {
        work.packageGone = true;
        work.out = std::move(work.package);
        // Written over from the start, its tail cut after: emptying it first freed its blocks
        // only to take new ones, and a freed block can cost the disk a synchronous discard.
        work.overwriting = true;
        if (lseek(work.out.Get(), 0, SEEK_SET) != 0) {
            work.out.Reset();
            unlinkat(folder, work.newName.c_str(), 0);
            if (request.ledger != nullptr)
                request.ledger->Done(request.targetPath);
            return kPlacingPackageUnusable;
        }
        return kPlacingDone;
    }
    work.why.clear(); // a record refused above may be taken now
    bool recorded = true;
    work.out = CreatePartFile(
        folder, partName, [&work](const struct stat& made) { return Record(work, made); },
        recorded);
    if (!work.out.Valid()) {
        const int error = errno;
        work.newName.clear();
        if (!recorded)
            return kPlacingPackageUnusable; // why says why
        // Recorded but never named (its link failed): the record goes with the file.
        if (request.ledger != nullptr)
            request.ledger->Done(request.targetPath);
        work.why = std::string("its new file cannot be made beside it: ") + std::strerror(error);
        return WriteFailure(error);
    }
    return kPlacingDone;
}

// Checks what was copied and hands the new file on, or removes it; removes the package.
int EndUnpack(UnpackWork& work, UnpackedFile& unpacked)
{
    int result = work.result;
    const int folder = work.folder.Get();
    struct stat written {
    };
    if (result == kPlacingDone && !work.inPlace) {
        if (!work.copied)
            result = WriteFailure(work.writeError);
        else if (work.overwriting && static_cast<uint64_t>(work.info.st_size) > work.entrySize &&
                 ftruncate(work.out.Get(), static_cast<off_t>(work.entrySize)) != 0)
            result = kPlacingPackageUnusable;
        else if (work.request->signature.empty() || work.digest != work.request->signature)
            result = kPlacingMd5Failed;
        else if (!TakeOwnership(folder, work.targetName, work.out.Get(), work.ownerNote)) {
            work.why = std::string("its owner and mode cannot be given: ") + std::strerror(errno);
            result = kPlacingPackageUnusable;
        } else if (fstat(work.out.Get(), &written) != 0) {
            result = kPlacingPackageUnusable;
        }
        if (result != kPlacingDone) {
            work.out.Reset();
            unlinkat(folder, work.newName.c_str(), 0);
            if (work.request->ledger != nullptr)
                work.request->ledger->Done(work.request->targetPath);
        }
    }
    if (work.folder.Valid() && !work.packageGone)
        unlinkat(folder, work.tempName.c_str(), 0);
    if (work.request != nullptr) {
        unpacked.targetPath = work.request->targetPath;
        unpacked.ledger = work.request->ledger;
    }
    unpacked.why = std::move(work.why);
    unpacked.kept = std::move(work.kept);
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
        unpacked.newDevice = written.st_dev;
        unpacked.newInode = written.st_ino;
        unpacked.newModified = written.st_mtim;
        unpacked.ownerNote = std::move(work.ownerNote);
    }
    unpacked.folder = std::move(work.folder);
    unpacked.device = work.device;
    unpacked.folderInode = work.folderInode;
    unpacked.targetName = std::move(work.targetName);
    unpacked.homeOf = work.request->homeOf;
    return kPlacingDone;
}

int SyncWith(const std::function<int(int)>& sync, int (*system)(int), int fd)
{
    return sync ? sync(fd) : system(fd);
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
            if (works[i].result == kPlacingDone && !works[i].inPlace && !works[i].followed)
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
            unpacked.results[i] = WriteFailure(errno);
    }
    // The records of the new files, as now written whole, before any is exchanged into its
    // place: a stop after the exchange must find them, and tell them from the user's edits.
    std::map<PlacingLedger*, std::vector<size_t>> ledgers;
    for (size_t i = 0; i < unpacked.files.size(); ++i)
        if (unpacked.results[i] == kPlacingDone && !unpacked.files[i]->inPlace &&
            unpacked.files[i]->ledger != nullptr)
            ledgers[unpacked.files[i]->ledger].push_back(i);
    for (const auto& [ledger, files] : ledgers) {
        std::vector<PlacingLedger::WrittenFile> written;
        for (size_t i : files) {
            const UnpackedFile& file = *unpacked.files[i];
            written.push_back(
                {file.targetPath,
                 {static_cast<uint64_t>(file.newDevice), static_cast<uint64_t>(file.newInode)},
                 {file.size, file.newModified.tv_sec,
                  static_cast<uint32_t>(file.newModified.tv_nsec)}});
        }
        std::string why;
        if (ledger->RecordWritten(written, &why) && ledger->Sync(&why))
            continue;
        for (size_t i : files) {
            unpacked.results[i] = kPlacingPackageUnusable;
            unpacked.files[i]->why = why;
        }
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
        for (size_t i : folder.second) {
            placed.results[i] = WriteFailure(error);
            placed.files[i]->why = std::string("its folder's names cannot be made durable: ") +
                                   std::strerror(error);
        }
    }
    // Every name the placed files changed is durable now, whatever their result.
    std::map<PlacingLedger*, std::vector<std::u16string>> done;
    for (UnpackedFile* file : placed.files)
        if (file->ledger != nullptr && !file->inPlace)
            done[file->ledger].push_back(file->targetPath);
    for (const auto& [ledger, targets] : done)
        ledger->Done(targets);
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
    if (unpacked.ledger != nullptr && !unpacked.inPlace)
        unpacked.ledger->Done(unpacked.targetPath);
}

int Util_PlaceRestoredFile(const PlacingRequest& request, const PlacingSyncs& syncs)
{
    UnpackedFile unpacked;
    const int result = Util_UnpackRestoredFile(request, unpacked);
    if (result != kPlacingDone)
        return result;
    return Util_PlaceUnpackedFile(unpacked, syncs);
}

PlacingLeftover Util_ClearPlacingLeftover(const PlacingRequest& request)
{
    PlacingLeftover kept;
    std::u16string folderPath;
    std::string targetName;
    if (!Util_SplitFilePath(request.targetPath, folderPath, targetName))
        return kept;
    const std::string partName = PartNameOf(targetName);
    // Almost always nothing is there: one look by path before the folder is opened safely.
    struct stat info {
    };
    std::string folderText = ToUtf8(folderPath);
    if (folderText.empty() || folderText.back() != '/')
        folderText += '/';
    if (lstat((folderText + partName).c_str(), &info) != 0 && errno == ENOENT)
        return kept;
    OwnedFd folder = OpenRestoreFolder(request.root, request.caller, folderPath, false);
    if (folder.Valid())
        ClearLeftover(folder.Get(), partName, targetName, request, kept);
    return kept;
}

std::vector<PlacingLeftover> Util_ClearRecordedLeftovers(PlacingLedger& ledger,
                                                         const TrashHomeLookup& homeOf)
{
    std::vector<PlacingLeftover> kept;
    for (const PlacingLedger::Entry& entry : ledger.Entries()) {
        PlacingRequest request;
        request.root = entry.root;
        request.caller = entry.caller;
        request.targetPath = entry.targetPath;
        request.homeOf = homeOf;
        request.ledger = &ledger;
        PlacingLeftover leftover = Util_ClearPlacingLeftover(request);
        if (leftover.notRemoved.empty())
            ledger.Done(entry.targetPath);
        if (!leftover.path.empty() || !leftover.notRemoved.empty())
            kept.push_back(std::move(leftover));
    }
    return kept;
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
        const int moved = Util_MoveNoReplace(from.Get(), placedName, to.Get(), candidate);
        if (moved == 0)
            return ToUtf16((folderText == "/" ? "" : folderText) + "/" + candidate);
        if (moved != EEXIST)
            return {};
    }
    return {};
}
