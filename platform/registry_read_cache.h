#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// String values of the registry store as its file last held them, for values read once per
// file of a backup (machine id, account space). A value is read again once the store's file
// was rewritten: every write renames a new file into place, so the file's identity (inode,
// size, change and modification times) changes with it. A missing file counts as one more
// identity (its values the defaults until it appears); a store that cannot be looked at for
// another reason is read every time.
//
// Threads: any; one lock guards the values and is held across a read (a local file, never the
// network).
class RegistryReadCache
{
  public:
    using Reader = std::function<std::u16string(std::u16string_view valueName,
                                                std::u16string_view key)>;

    // path: the store's file; read: one value from it.
    RegistryReadCache(std::function<std::string()> path, Reader read);

    std::u16string String(std::u16string_view valueName, std::u16string_view key);

    // The service's: the registry store of the locations, read as Util_ReadRegString does.
    static RegistryReadCache& Shared();

  private:
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t changedNs = 0;
        int64_t modifiedNs = 0;
        bool missing = false;
        bool operator==(const Identity&) const = default;
    };
    bool Look(Identity& identity) const;

    const std::function<std::string()> m_path;
    const Reader m_read;
    std::mutex m_lock;
    bool m_known = false;
    Identity m_identity;
    std::map<std::pair<std::u16string, std::u16string>, std::u16string> m_values;
};
