#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "operations/placing_ledger.h"
#include "operations/restore_trash.h"
#include "server/restore_folder.h"

class PackageFollower;

// Results of placing one restored file.
inline constexpr int kPlacingDone = 0;
inline constexpr int kPlacingPackageUnusable = 1; // missing, damaged, wrong password or shape
inline constexpr int kPlacingMd5Failed = 2;
inline constexpr int kPlacingNoSpace = 3; // the disk or the owner's quota is full
// No trash takes the file at the target, which therefore stays as it was.
inline constexpr int kPlacingNoTrash = 4;

// A user's file found under a new file's name (the old file of a placing that a stop cut short,
// or one that came there otherwise) that no trash took and whose place was taken: kept beside
// its target under a name the user sees.
struct PlacingLeftover {
    std::u16string path; // where it is now; empty: nothing kept
    std::string why;     // why no trash took it
    // The service's own new file lay there and could not be removed: why, naming it. Its record
    // stays for the next try.
    std::string notRemoved;
};

// One downloaded package and where its file goes. The package lies in the target's folder.
struct PlacingRequest {
    std::u16string root;       // where the walks start (RestorePaths::root)
    uid_t caller = 0;          // the user the restore runs for: his links lead to the root
    std::u16string targetPath; // absolute, as the start planned it
    std::u16string tempPath;   // the downloaded package, in the same folder
    // The package's bytes when it was received into memory: then no file lies at tempPath.
    std::shared_ptr<const std::vector<uint8_t>> package;
    // The entry unpacked while the package downloaded, when it was followed: taken in place of
    // unpacking the package once its directory agrees and its digest is the signature.
    std::shared_ptr<PackageFollower> followed;
    std::u16string signature;  // expected MD5, 32 lower-case hex digits
    std::u16string zipPassword;
    // The list's file size: whole when the list carried its high half, else its low 32 bits.
    uint64_t fileSize = 0;
    TrashHomeLookup homeOf; // where a replaced file's owner has the home trash
    // The batch resumes one that stopped, which may have put this file in place already.
    bool resumed = false;
    // Records each new file as the service's own (see placing_ledger.h). None: nothing is
    // recorded, and whatever lies under a new file's name counts as the user's.
    PlacingLedger* ledger = nullptr;
};

// A restored file unpacked and checked beside its target, not yet durable nor in place.
struct UnpackedFile {
    OwnedFd folder;            // the target's folder
    OwnedFd file;              // the new file, kept open for its sync
    dev_t device = 0;          // the folder's file system
    ino_t folderInode = 0;     // and the folder there
    std::string newName;       // the new file's name in the folder
    std::string targetName;    // the target's name in the folder
    std::u16string targetPath; // as the user knows it, for the trash
    TrashHomeLookup homeOf;
    PlacingLedger* ledger = nullptr;
    uint64_t size = 0; // bytes written
    // The new file as written, told apart from one that took its place meanwhile.
    dev_t newDevice = 0;
    ino_t newInode = 0;
    struct timespec newModified {
    };
    // A resume found the file at its target already: no new file; only its folder is synced.
    bool inPlace = false;
    // Why the file failed: with kPlacingNoTrash which trashes were tried and why none took the
    // file at the target.
    std::string why;
    // Placed on a file system that takes no owner: the owner and group it keeps.
    std::string ownerNote;
    // A user's file that lay under the new file's name, kept beside the target.
    PlacingLeftover kept;
};

// How a batch's writes are made durable; empty members use the system calls (fsync), which
// return 0, or -1 with errno. Tests count them.
struct PlacingSyncs {
    std::function<int(int)> file;   // a new file's data
    std::function<int(int)> folder; // a folder's names
};

// Unpacks the package's single entry into a new file beside the target, recorded in the ledger
// as soon as it is made, and checks its size and MD5; the new file takes the access it will
// have at the target: a replaced file's owner, group and mode, or for a new file its folder's
// owner and group and the folder's read and write bits (where the file system takes no owner,
// those it gives, and unpacked.ownerNote says so). The folder is reached from the root without
// following a link. kPlacingDone fills unpacked; any failure removes the new file and says why.
// The package is removed in every case where its folder can be reached: from then on a resume
// fetches the file again. What lay under the new file's name is cleared first (see
// Util_ClearPlacingLeftover; unpacked.kept); on a resume a target that already holds the file
// (its size and MD5) stays as it is, unpacked.inPlace.
int Util_UnpackRestoredFile(const PlacingRequest& request, UnpackedFile& unpacked);

// Unpacks several packages as the above does each, two at a time: a pair's entries are read
// together, which costs little more time than one alone. results[i] is requests[i]'s; a null
// request (its paths are not valid) gives kPlacingPackageUnusable and leaves its package.
void Util_UnpackRestoredFiles(const PlacingRequest* const requests[],
                              UnpackedFile* const unpacked[], int results[], size_t count);

// Unpacked files on their way into place, each with its result so far (kPlacingDone while it
// is still on its way).
struct PlacingBatch {
    std::vector<UnpackedFile*> files;
    std::vector<int> results; // missing ones count as kPlacingDone
};

// Makes the data of the unpacked batch durable, each new file by its own sync, and their ledger's
// records, and with them the names of the files that the batch before it put in place (placed,
// those still kPlacingDone), by one sync of each of their folders; the placed files' records
// then go. Nothing else on the file system is written. A file whose sync fails fails alone, and
// a folder's failed sync fails the files placed in it; their results say why, as a failed
// write would.
void Util_SyncPlacingBatch(PlacingBatch& unpacked, PlacingBatch& placed,
                           const PlacingSyncs& syncs = {});

// Puts each file of the batch whose data are durable (still kPlacingDone) in place: exchanged
// with the file at the target, so the target is never without a file, or moved in where none
// is. No move ever replaces a file: one that comes at the target meanwhile is replaced as any
// other. A replaced file goes to its owner's trash; where no trash takes it, it stays at the
// target and the file fails with kPlacingNoTrash. On a file system without exchange the old file
// goes to the trash first, and comes back should the new one's move fail: the target is never
// left empty. A file that fails leaves the old one as it was (or, where even that could not be,
// kept beside the target: its kept) and its new file is removed; its why says why. The new
// files' descriptors are closed. Their names are durable once the next batch is synced.
void Util_PutBatchInPlace(PlacingBatch& batch);

// One unpacked file synced, put in place and its name synced: a batch of one.
int Util_PlaceUnpackedFile(UnpackedFile& unpacked, const PlacingSyncs& syncs = {});

// Removes an unpacked file that will not be placed, and its record.
void Util_DiscardUnpackedFile(UnpackedFile& unpacked);

// Unpacks one package and puts its file in place, as the two steps above do for a batch of one.
int Util_PlaceRestoredFile(const PlacingRequest& request, const PlacingSyncs& syncs = {});

// Clears the target's new-file name: the service's own new file, as the ledger records it and
// as it was written, goes (where that fails, the result's notRemoved says why and the record
// stays); anything else there is the user's (the old file exchanged out of its place before a stop,
// a file changed or made since) and goes to its owner's trash with its info, or where no trash
// takes it, back to the target when that is free, else beside it under a name the user sees,
// which the result tells. Nothing is told apart by its content. Needs root, caller, targetPath,
// homeOf and ledger.
PlacingLeftover Util_ClearPlacingLeftover(const PlacingRequest& request);

// Clears what the ledger's records name (as above), and their records but for files that could
// not be removed: what a stopped run left is cleared whether its files are fetched again or not.
std::vector<PlacingLeftover> Util_ClearRecordedLeftovers(PlacingLedger& ledger,
                                                         const TrashHomeLookup& homeOf);

// Moves a placed file from its staging path below the destination into the destination folder
// under its own name, or "name(1).ext", "name(2).ext" and so on when the name is taken; nothing
// is replaced. The final path, or empty when the move failed (the file then stays where it was).
// The destination is reached as OpenRestoreFolder reaches a root for caller.
std::u16string Util_MoveToFlatName(const std::u16string& placedPath,
                                   const std::u16string& destination, uid_t caller);

// Whether a package entry of entrySize bytes is the file the list names. A listed size of 4 GiB
// or more is whole and must match whole; a smaller one may be all the server kept of a larger
// file's size (its low 32 bits), so it matches on those and the file's digest decides.
bool Util_EntrySizeMatchesList(uint64_t entrySize, uint64_t listedSize);
