/*
 * Decides who may call the control interface, which number a state word is reported as, which file
 * pages can be answered and which registry values are open to callers. UserInGroup asks the user
 * and group databases; the other functions work on their arguments and constant data alone.
 * FilePageAnswerFor builds on FilePageServable, and FilePageRecords repeats the same page
 * arithmetic so that a caller can check how many records a served page must hold.
 */
#include "service/control_rules.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/registry_store.h"

bool UserInGroup(uid_t uid, const char* group)
{
    // sysconf returns -1 when the system names no limit, hence the fallback of 16384 bytes. A
    // lookup that needs more than the buffer holds fails, and the answer is then false.
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;

    long groupBufferSize = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> groupBuffer(groupBufferSize > 0 ? static_cast<size_t>(groupBufferSize)
                                                      : 16384);
    struct group groupEntry {};
    struct group* groupFound = nullptr;
    if (getgrnam_r(group, &groupEntry, groupBuffer.data(), groupBuffer.size(), &groupFound) != 0 ||
        groupFound == nullptr)
        return false;

    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // getgrouplist returns -1 when the array is too small and puts the needed number in count:
    // with 40 groups the first call fails at 32, the array grows to 40 and the second call
    // succeeds. A count that did not grow, or one above 65536, ends in false instead of looping
    // on.
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536)
            return false;
        groups.resize(static_cast<size_t>(count));
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<size_t>(i)] == groupFound->gr_gid)
            return true;
    }
    return false;
}

bool IsCallerAllowed(uid_t caller, uid_t serviceUid, const GroupMembership& membership)
{
    if (caller == 0 || caller == serviceUid)
        return true;
    // Calling an empty std::function throws, so a missing membership check is turned into a
    // refusal first.
    return membership && membership(caller, "velmo");
}

int32_t StatusCodeFor(int32_t kind, uint32_t stateWord)
{
    if (kind == 2)
        return stateWord == 0 ? 0 : static_cast<int32_t>(stateWord) + 9;
    return static_cast<int32_t>(stateWord);
}

bool FilePageServable(uint64_t loaded, uint64_t total, int32_t page, int32_t pageSize)
{
    if (page < 0 || pageSize <= 0 || loaded == 0 || total == 0)
        return false;
    // Both factors are widened before the product: 0x7fffffff × 100 does not fit in 32 bits.
    const uint64_t first = static_cast<uint64_t>(page) * static_cast<uint64_t>(pageSize);
    const uint64_t end = first + static_cast<uint64_t>(pageSize);
    if (end <= loaded)
        return true;
    // The last, partial page: with 250 of 250 loaded, page 2 of 100 runs from 200 to 300 and is
    // served with 50 records. With 150 of 250 loaded, page 1 ends at 200 and has to wait.
    return loaded >= total && first < loaded;
}

FilePageAnswer FilePageAnswerFor(uint64_t loaded, uint64_t total, int32_t page, int32_t pageSize,
                                 bool listingRunning, bool listingFailed)
{
    if (FilePageServable(loaded, total, page, pageSize))
        return FilePageAnswer::Serve;
    return listingFailed && !listingRunning ? FilePageAnswer::Failed : FilePageAnswer::NotYet;
}

uint64_t FilePageRecords(uint64_t loaded, int32_t page, int32_t pageSize)
{
    if (page < 0 || pageSize <= 0)
        return 0;
    const uint64_t first = static_cast<uint64_t>(page) * static_cast<uint64_t>(pageSize);
    return first < loaded ? std::min<uint64_t>(pageSize, loaded - first) : 0;
}

namespace {

struct AllowedValue {
    const char* key;
    const char* name;
    RegistryValueKind kind;
};

// No secret: any member of the group may call, and the password is the desktop user's own.
constexpr AllowedValue kAllowedValues[] = {
    {"SOFTWARE\\Velmo\\Config", "UserName", RegistryValueKind::Text},
    {"SOFTWARE\\Velmo\\Config", "SignIn_Flag", RegistryValueKind::Number},
    {"SOFTWARE\\Velmo\\Config", "First run Flag", RegistryValueKind::Number},
    {"SOFTWARE\\Velmo\\Velmo Client", "UnInstall_Tag", RegistryValueKind::Number},
};

} // namespace

bool RegistryValueAllowed(std::string_view key, std::string_view name, RegistryValueKind kind)
{
    for (const AllowedValue& allowed : kAllowedValues) {
        if (allowed.kind == kind && velmo::platform::SameRegistryName(key, allowed.key) &&
            velmo::platform::SameRegistryName(name, allowed.name))
            return true;
    }
    return false;
}
