#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>

// The decisions of the control interface that need no bus, kept apart so that they are tested
// as tables.

// Whether uid is a member of the named group (its primary group or a supplementary one).
using GroupMembership = std::function<bool(uid_t uid, const char* group)>;
// The user database's answer (getpwuid_r, getgrouplist).
bool UserInGroup(uid_t uid, const char* group);

// A call is taken from root, from the service's own user and from members of "velmo".
bool IsCallerAllowed(uid_t caller, uid_t serviceUid, const GroupMembership& membership);

// The StatusChanged code: the backup state word for kind 1, the restore state word + 9 for
// kind 2 (a restore state of 0 stays 0).
int32_t StatusCodeFor(int32_t kind, uint32_t stateWord);

// Whether page (from 0) of pageSize file records can be served while loaded of total are in
// the catalogue: a full page that is loaded, or any page holding records once all are loaded.
bool FilePageServable(uint64_t loaded, uint64_t total, int32_t page, int32_t pageSize);

// What slot 21 answers for such a page: served, not yet (S_FALSE, the desktop program asks
// again), or failed when the point's listing ended short, so no more files are coming. A page
// that can be served is served while a listing still runs: the server's pages are stored in
// order, so what is loaded no longer changes, and the desktop program's pages overlap the
// server's.
enum class FilePageAnswer { Serve, NotYet, Failed };
FilePageAnswer FilePageAnswerFor(uint64_t loaded, uint64_t total, int32_t page, int32_t pageSize,
                                 bool listingRunning, bool listingFailed);

// The records such a served page holds.
uint64_t FilePageRecords(uint64_t loaded, int32_t page, int32_t pageSize);

// The registry values the desktop program may read and write through the service.
enum class RegistryValueKind { Text, Number };
bool RegistryValueAllowed(std::string_view key, std::string_view name, RegistryValueKind kind);

// Argument bounds of the control interface.
inline constexpr size_t kMaxTextBytes = 64 * 1024;
inline constexpr size_t kMaxFolderListBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxTestBlobBytes = 1024 * 1024;
inline constexpr size_t kMaxOptionTextUnits = 255;
