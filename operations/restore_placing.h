#pragma once

#include <cstdint>
#include <string>

#include "operations/restore_trash.h"

// Results of placing one restored file.
inline constexpr int kPlacingDone = 0;
inline constexpr int kPlacingPackageUnusable = 1; // missing, damaged, wrong password or shape
inline constexpr int kPlacingMd5Failed = 2;
inline constexpr int kPlacingNoSpace = 3; // the disk or the owner's quota is full

// One downloaded package and where its file goes. The package lies in the target's folder.
struct PlacingRequest {
    std::u16string root;       // where the walks start (RestorePaths::root)
    std::u16string targetPath; // absolute, as the start planned it
    std::u16string tempPath;   // the downloaded package, in the same folder
    std::u16string signature;  // expected MD5, 32 lower-case hex digits
    std::u16string zipPassword;
    uint32_t fileSize = 0; // the list's file size (its low 32 bits)
    TrashHomeLookup homeOf; // where a replaced file's owner has the home trash
};

// Unpacks the package's single entry into a new file beside the target, checks its size and
// MD5, and only then puts it in place. A replaced file's owner, group and mode carry over to the
// restored one, and the replaced file goes to its owner's trash (replaced in place only where
// no trash can be written); a new file gets its folder's owner and group and the folder's read
// and write bits. The folder is reached from the root without following a link. Any failure
// leaves the old file as it was and removes the new one; the package is removed in every case
// where its folder can be reached.
int Util_PlaceRestoredFile(const PlacingRequest& request);

// Moves a placed file from its staging path below the destination into the destination folder
// under its own name, or "name(1).ext", "name(2).ext" and so on when the name is taken; nothing
// is replaced. The final path, or empty when the move failed (the file then stays where it was).
std::u16string Util_MoveToFlatName(const std::u16string& placedPath,
                                   const std::u16string& destination);

// Whether a package entry of entrySize bytes is the file the list names: the list carries only
// the size's low 32 bits, so a file of 4 GiB or more matches on those; its digest decides.
bool Util_EntrySizeMatchesList(uint64_t entrySize, uint32_t listedSize);
