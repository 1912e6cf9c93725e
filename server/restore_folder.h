#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Folder work in the user's folders that never follows a symbolic link below a restore's root:
// every folder is reached component by component through descriptors opened with O_NOFOLLOW,
// so a link put in place of a folder cannot send a restore outside its target.

// An open descriptor, closed when the holder goes.
class OwnedFd
{
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : m_fd(fd) {}
    ~OwnedFd() { Reset(); }
    OwnedFd(OwnedFd&& other) noexcept : m_fd(other.Release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Reset(int fd = -1);

  private:
    int m_fd = -1;
};

// Opens the absolute folder path without following a link in any component. With create,
// missing folders are made with their parent folder's owner, group
// and permission bits (setgid and sticky kept). An invalid
// descriptor when a component is a link, not a folder, empty, "." or "..", or cannot be made.
OwnedFd OpenFolderNoFollow(const std::string& path, bool create);

// A link on the way to a restore's root that was not followed: neither root nor the user the
// restore runs for owns it.
struct RootLinkRefusal {
    std::string link; // its path as reached
    uid_t owner = 0;
};

// Opens the folder at the absolute path below root (see RestorePaths::root). The root is
// reached as named, links included, as the user chose it, but a link on the way (at the root
// or above it) is followed only when root or caller (the user the restore runs for) owns it;
// another one fails the open with EPERM and is described in refusal when given. Every
// component below the root is reached without following a link. With create, missing folders
// are made as OpenFolderNoFollow makes them, the root's own missing levels included (not those
// a link names). Invalid when the folder is not root or below it, or as OpenFolderNoFollow.
// madeTop, when given and empty, gets the first folder below root that this call made.
OwnedFd OpenRestoreFolder(const std::u16string& root, uid_t caller, const std::u16string& folder,
                          bool create, std::u16string* madeTop = nullptr,
                          RootLinkRefusal* refusal = nullptr);

// The folder and the last name of an absolute file path, as UTF-16; false for a path without
// a name.
bool Util_SplitFilePath(const std::u16string& path, std::u16string& folder, std::string& name);

// Removes the folder below root and every folder below it that holds no file, deepest first,
// without following a link. Files and links stay, and so do the folders on their way. True
// when the folder itself is gone (or was never there).
bool RemoveEmptyFolderTree(const std::u16string& root, uid_t caller, const std::u16string& path);

// Removes the file at the absolute path below root, reaching its folder as OpenRestoreFolder
// does. True when it is gone.
bool Util_RemoveFileNoFollow(const std::u16string& root, uid_t caller, const std::u16string& path);

// Makes the names put in the open folder so far durable (fsync of the folder), sharing the
// sync with other threads placing into the same folder at once: a call returns once a sync of
// the folder that began after the call did has ended, so many files placed side by side cost
// the disk a few syncs instead of one each. False when no such sync succeeded.
// sync: the sync itself (tests); ::fsync when empty.
bool SyncFolderShared(int folder, const std::function<int(int)>& sync = {});
