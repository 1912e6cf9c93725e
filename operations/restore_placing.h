#pragma once

#include <cstdint>
#include <string>

// Results of placing one restored file.
inline constexpr int kPlacingDone = 0;
inline constexpr int kPlacingPackageUnusable = 1; // missing, damaged, wrong password or shape
inline constexpr int kPlacingMd5Failed = 2;

// One downloaded package and where its file goes. The package lies in the target's folder.
struct PlacingRequest {
    std::u16string targetPath; // absolute, as the start planned it
    std::u16string tempPath;   // the downloaded package, in the same folder
    std::u16string signature;  // expected MD5, 32 lower-case hex digits
    std::u16string zipPassword;
    uint32_t fileSize = 0; // the list's file size (its low 32 bits)
};

// Unpacks the package's single entry into a new file beside the target, checks its size and
// MD5, and only then renames it over the target (keeping the replaced file's owner, group and
// mode; a new file gets its folder's owner and group and 0644). No link is followed. Any
// failure leaves the old file as it was and removes the new one; the package is removed in
// every case.
int Util_PlaceRestoredFile(const PlacingRequest& request);

// Moves a placed file from its staging path into the destination folder under its own name,
// or "name(1).ext", "name(2).ext" and so on when the name is taken; nothing is replaced.
// The final path, or empty when the move failed (the file then stays where it was).
std::u16string Util_MoveToFlatName(const std::u16string& placedPath,
                                   const std::u16string& destination);
