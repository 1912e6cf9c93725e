#include "platform/registry_read_cache.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/config_utils.h"
#include "platform/locations.h"

RegistryReadCache::RegistryReadCache(std::function<std::string()> path, Reader read)
    : m_path(std::move(path)), m_read(std::move(read))
{
}

RegistryReadCache& RegistryReadCache::Shared()
{
    static RegistryReadCache* cache =
        new RegistryReadCache(velmo::platform::RegistryFile, Util_ReadRegString);
    return *cache;
}

bool RegistryReadCache::Look(Identity& identity) const
{
    struct stat st {
    };
    if (::stat(m_path().c_str(), &st) != 0) {
        // A missing file is a state of its own: its values are the defaults until it appears.
        if (errno != ENOENT)
            return false;
        identity = Identity{};
        identity.missing = true;
        return true;
    }
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    identity.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::u16string RegistryReadCache::String(std::u16string_view valueName, std::u16string_view key)
{
    // The file is looked at before it is read: a write in between leaves the older identity
    // with the newer value, which only costs one more read.
    Identity now;
    const bool known = Look(now);
    std::lock_guard<std::mutex> lock(m_lock);
    if (!known || !m_known || !(now == m_identity)) {
        m_values.clear();
        m_known = known;
        m_identity = now;
    }
    auto name = std::make_pair(std::u16string(valueName), std::u16string(key));
    if (known) {
        auto found = m_values.find(name);
        if (found != m_values.end())
            return found->second;
    }
    std::u16string value = m_read(valueName, key);
    if (known)
        m_values[std::move(name)] = value;
    return value;
}
