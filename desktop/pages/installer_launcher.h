#pragma once

#include <string>
#include <sys/types.h>

namespace velmo::desktop
{

class UrlOpener;

// Hands a downloaded installer to the desktop; the program never runs it itself.
class InstallerLauncher
{
  public:
    enum class Outcome { Opened, NotYet, Refused };
    virtual ~InstallerLauncher() = default;
    virtual Outcome Launch(const std::u16string& path) = 0;
};

// The service's update folder: VELMO_UPDATE_DIR, else "VelmoUpdate" beside the data folder.
std::string UpdateFolder();

// Opens the installer as a file URL when it is a regular file directly in the update folder,
// owned by the service's user and writable by no one else; anything else is refused, and a
// file not there yet is NotYet.
class UpdateFolderLauncher : public InstallerLauncher
{
  public:
    UpdateFolderLauncher(std::string folder, UrlOpener& opener, uid_t owner = 0)
        : m_folder(std::move(folder)), m_opener(opener), m_owner(owner)
    {
    }
    Outcome Check(const std::u16string& path) const;
    Outcome Launch(const std::u16string& path) override;

  private:
    std::string m_folder;
    UrlOpener& m_opener;
    uid_t m_owner;
};

} // namespace velmo::desktop
