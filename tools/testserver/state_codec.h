#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/testserver/store_state.h"

// The saved form of the store: a snapshot document of the whole state (state.xml) and one
// small record per change made after it (the journal). Both are XML elements.
namespace testserver
{

// The whole state; lastRecord is the number of the last journal record it already holds.
std::string SnapshotDocument(const StoreState& state, uint64_t lastRecord);
// Nothing when the document does not parse. A snapshot without a record number reads as 0.
std::optional<StoreState> ReadSnapshot(std::string_view document, uint64_t* lastRecord);

// One change each.
namespace record
{
std::string User(const StoreState& state, const std::string& email);
std::string NewSession(const Session& session);
std::string SessionEnded(int32_t id);
std::string SessionsExpired();
// The machine's own fields, not its lists.
std::string MachineFields(const Machine& machine);
std::string RestorePointOf(const Machine& machine, const RestorePoint& point);
std::string FolderListOf(const Machine& machine, const FolderSnapshot& snapshot);
std::string UnchangedListOf(const Machine& machine, const std::string& file);
std::string NewUpload(const Upload& upload, int32_t nextUploadId);
std::string UploadFinished(int32_t id);
std::string UploadDropped(int32_t id);
} // namespace record

// Applies one record; false when it does not parse or does not fit the state.
bool ApplyRecord(StoreState& state, std::string_view text);

} // namespace testserver
