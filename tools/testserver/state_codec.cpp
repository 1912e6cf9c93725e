/*
 * Converts the store's state to XML text and back, in two forms. SnapshotDocument writes
 * everything at once and ReadSnapshot rebuilds it; the builders in the record namespace each write
 * one change, and ApplyRecord carries such a change out on a state in memory. Both forms share the
 * same Set and Get helpers, so an attribute added to one helper must be added to its partner.
 * Records build on what is already there: a snapshot is read first, and the records made after its
 * journal number are then applied in the order they were made.
 */
#include "tools/testserver/state_codec.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include <pugixml.hpp>

namespace testserver
{
namespace
{

// Reads decimal digits up to the first other character. Text without digits, including the empty
// text of a missing attribute, gives 0.
uint64_t ToU64(const char* text)
{
    return std::strtoull(text, nullptr, 10);
}

// Works as a pair with GetVersion: the attribute names must match exactly, since a name that
// differs would read back as empty without an error. Serves both the files of a machine and the
// version inside an upload.
void SetVersion(pugi::xml_node node, const FileVersion& v)
{
    node.append_attribute("path") = v.path.c_str();
    node.append_attribute("version") = v.versionValue.c_str();
    node.append_attribute("folder") = v.folderId.c_str();
    node.append_attribute("signature") = v.signature.c_str();
    node.append_attribute("zip") = v.zipPassword.c_str();
    node.append_attribute("modified") = v.lastModifyTime.c_str();
    node.append_attribute("backuptime") = v.backupTime.c_str();
    node.append_attribute("filesize") = std::to_string(v.backupFileSize).c_str();
    node.append_attribute("assetsize") = std::to_string(v.assetSize).c_str();
    node.append_attribute("package") = v.package.c_str();
}

// A missing attribute gives an empty string or 0 rather than a failure. The text returned by
// value() belongs to the document, so it is copied into the strings of the result before the
// document goes away.
FileVersion GetVersion(pugi::xml_node node)
{
    FileVersion v;
    v.path = node.attribute("path").value();
    v.versionValue = node.attribute("version").value();
    v.folderId = node.attribute("folder").value();
    v.signature = node.attribute("signature").value();
    v.zipPassword = node.attribute("zip").value();
    v.lastModifyTime = node.attribute("modified").value();
    v.backupTime = node.attribute("backuptime").value();
    v.backupFileSize = ToU64(node.attribute("filesize").value());
    v.assetSize = ToU64(node.attribute("assetsize").value());
    v.package = node.attribute("package").value();
    return v;
}

// An email may be in only one of the two maps. A missing user id is written as an empty text and
// missing used space as 0, so the element has the same attributes either way.
void SetUser(pugi::xml_node node, const StoreState& state, const std::string& email)
{
    const auto uid = state.userIds.find(email);
    const auto used = state.usedSpace.find(email);
    node.append_attribute("email") = email.c_str();
    node.append_attribute("uid") = uid == state.userIds.end() ? "" : uid->second.c_str();
    node.append_attribute("used") =
        std::to_string(used == state.usedSpace.end() ? 0 : used->second).c_str();
}

void GetUser(pugi::xml_node node, StoreState& state)
{
    const std::string email = node.attribute("email").value();
    const std::string uid = node.attribute("uid").value();
    // An empty uid stands for no entry, so none is made; storing it would turn an unknown user
    // into one with an empty id. Used space is always stored, so a user who had no entry there
    // comes back with 0.
    if (!uid.empty())
        state.userIds[email] = uid;
    state.usedSpace[email] = ToU64(node.attribute("used").value());
}

void SetSession(pugi::xml_node node, const Session& s)
{
    node.append_attribute("id") = s.id;
    node.append_attribute("secret") = s.secret.c_str();
    node.append_attribute("email") = s.email.c_str();
    node.append_attribute("machine") = s.machineGuid.c_str();
    node.append_attribute("expired") = s.expired;
}

Session GetSession(pugi::xml_node node)
{
    Session s;
    s.id = node.attribute("id").as_int();
    s.secret = node.attribute("secret").value();
    s.email = node.attribute("email").value();
    s.machineGuid = node.attribute("machine").value();
    s.expired = node.attribute("expired").as_bool();
    return s;
}

// Leaves out the lists of the machine. The snapshot adds them as child elements and the journal
// has separate records for them, which keeps a change of name from rewriting every list.
void SetMachineFields(pugi::xml_node node, const Machine& m)
{
    node.append_attribute("guid") = m.guid.c_str();
    node.append_attribute("email") = m.email.c_str();
    node.append_attribute("name") = m.name.c_str();
    node.append_attribute("backupset") = m.backupSetGuid.c_str();
    node.append_attribute("backupset-name") = m.backupSetName.c_str();
    node.append_attribute("next-version") = m.nextVersion;
}

void GetMachineFields(pugi::xml_node node, Machine& m)
{
    m.guid = node.attribute("guid").value();
    m.email = node.attribute("email").value();
    m.name = node.attribute("name").value();
    m.backupSetGuid = node.attribute("backupset").value();
    m.backupSetName = node.attribute("backupset-name").value();
    // The counter starts at 1 when the attribute is missing, not at the usual 0.
    m.nextVersion = node.attribute("next-version").as_int(1);
}

void SetRestorePoint(pugi::xml_node node, const RestorePoint& rp)
{
    node.append_attribute("time") = rp.backupTime.c_str();
    node.append_attribute("number") = rp.number;
    node.append_attribute("done") = rp.done;
}

RestorePoint GetRestorePoint(pugi::xml_node node)
{
    // The braces fill the members by position, so the order here must follow their declaration:
    // time, number, done. The folder list below is built the same way.
    return {node.attribute("time").value(), node.attribute("number").as_int(),
            node.attribute("done").as_bool()};
}

void SetFolderList(pugi::xml_node node, const FolderSnapshot& fl)
{
    node.append_attribute("time") = fl.backupTime.c_str();
    for (const auto& f : fl.folders) {
        auto fn = node.append_child("folder");
        fn.append_attribute("id") = f.id.c_str();
        fn.append_attribute("path") = f.path.c_str();
    }
}

FolderSnapshot GetFolderList(pugi::xml_node node)
{
    FolderSnapshot snapshot{node.attribute("time").value(), {}};
    for (const auto f : node.children("folder"))
        snapshot.folders.push_back({f.attribute("id").value(), f.attribute("path").value()});
    return snapshot;
}

// Saves the block count but no record of which blocks have arrived, so progress within an upload
// does not outlive a reload.
void SetUpload(pugi::xml_node node, const Upload& u)
{
    node.append_attribute("id") = u.id;
    node.append_attribute("machine") = u.machineGuid.c_str();
    node.append_attribute("blocks") = u.totalBlocks;
    SetVersion(node.append_child("version"), u.version);
}

Upload GetUpload(pugi::xml_node node)
{
    Upload u;
    u.id = node.attribute("id").as_int();
    u.machineGuid = node.attribute("machine").value();
    u.totalBlocks = node.attribute("blocks").as_uint();
    u.version = GetVersion(node.child("version"));
    // Must come after totalBlocks is read, because it is given that count. Nothing in the saved
    // element says which blocks had arrived.
    u.ResetReceived(u.totalBlocks);
    return u;
}

std::string Text(const pugi::xml_document& document, unsigned flags)
{
    std::ostringstream out;
    document.save(out, "  ", flags);
    return out.str();
}

// A record is one element written on one line, without a declaration.
template <typename Fill> std::string Record(const char* name, Fill fill)
{
    // The callback receives the new, empty element and adds its attributes and children. The
    // document lives only for this call, so the callback must not keep the node.
    pugi::xml_document document;
    fill(document.append_child(name));
    // Raw format adds no indentation or line breaks, and pugixml writes a line break inside an
    // attribute value as a character reference, so a record stays on one line whatever its values
    // hold.
    return Text(document, pugi::format_raw | pugi::format_no_declaration);
}

// Finds the machine named by the "machine" attribute of a record, or returns null. It uses find
// because indexing the map would create an empty machine for an unknown guid. The pointer refers
// into the state itself, so changes through it are kept.
Machine* MachineOf(StoreState& state, pugi::xml_node node)
{
    const auto found = state.machines.find(node.attribute("machine").value());
    return found == state.machines.end() ? nullptr : &found->second;
}

} // namespace

std::string SnapshotDocument(const StoreState& state, uint64_t lastRecord)
{
    pugi::xml_document document;
    auto root = document.append_child("testserver-state");
    root.append_attribute("next-user") = state.nextUserId;
    root.append_attribute("next-upload") = state.nextUploadId;
    root.append_attribute("journal-record") = std::to_string(lastRecord).c_str();
    // Gathers the emails of both maps, so that a user with used space but no id is saved too. The
    // set removes duplicates: an email found in both maps gives one user element.
    std::set<std::string> emails;
    for (const auto& [email, uid] : state.userIds)
        emails.insert(email);
    for (const auto& [email, used] : state.usedSpace)
        emails.insert(email);
    for (const auto& email : emails)
        SetUser(root.append_child("user"), state, email);
    for (const auto& [id, s] : state.sessions)
        SetSession(root.append_child("session"), s);
    // The lists are written in their current order, and ReadSnapshot appends them in document
    // order, so the order survives a round trip.
    for (const auto& [guid, m] : state.machines) {
        auto node = root.append_child("machine");
        SetMachineFields(node, m);
        for (const auto& rp : m.restorePoints)
            SetRestorePoint(node.append_child("restore-point"), rp);
        for (const auto& fl : m.folderLists)
            SetFolderList(node.append_child("folder-list"), fl);
        for (const auto& f : m.files)
            SetVersion(node.append_child("file"), f);
        for (const auto& u : m.unchangedLists)
            node.append_child("unchanged").append_attribute("file") = u.c_str();
    }
    for (const auto& [id, u] : state.uploads)
        SetUpload(root.append_child("upload"), u);
    return Text(document, pugi::format_default);
}

// Writes lastRecord only once the root element has been found; after a failed read the caller's
// number is unchanged. The pointer must not be null. Elements are fetched by name, so their order
// matters only among those of the same name.
std::optional<StoreState> ReadSnapshot(std::string_view text, uint64_t* lastRecord)
{
    pugi::xml_document document;
    if (!document.load_buffer(text.data(), text.size()))
        return std::nullopt;
    const pugi::xml_node root = document.child("testserver-state");
    if (!root)
        return std::nullopt;
    StoreState state;
    // Defaults for a snapshot without counters: user ids go on from 1001 and upload ids from 1.
    state.nextUserId = root.attribute("next-user").as_int(1001);
    state.nextUploadId = root.attribute("next-upload").as_int(1);
    *lastRecord = ToU64(root.attribute("journal-record").value());
    for (const auto node : root.children("user"))
        GetUser(node, state);
    for (const auto node : root.children("session")) {
        Session s = GetSession(node);
        // Two sessions with the same id leave only the later one. The same holds for machines by
        // guid and uploads by id.
        state.sessions[s.id] = std::move(s);
    }
    for (const auto node : root.children("machine")) {
        Machine m;
        GetMachineFields(node, m);
        for (const auto rp : node.children("restore-point"))
            m.restorePoints.push_back(GetRestorePoint(rp));
        for (const auto fl : node.children("folder-list"))
            m.folderLists.push_back(GetFolderList(fl));
        for (const auto f : node.children("file"))
            m.files.push_back(GetVersion(f));
        for (const auto u : node.children("unchanged"))
            m.unchangedLists.push_back(u.attribute("file").value());
        // Indexing by m.guid is sound in the same statement as the move, since std::move is only a
        // cast and the contents are taken by the assignment, after the key has been used.
        state.machines[m.guid] = std::move(m);
    }
    for (const auto node : root.children("upload")) {
        Upload u = GetUpload(node);
        state.uploads[u.id] = std::move(u);
    }
    return state;
}

namespace record
{

// Carries the user id counter along with the user, so that a replay also moves the counter on and
// an id already given out is not given out again.
std::string User(const StoreState& state, const std::string& email)
{
    return Record("user", [&](pugi::xml_node n) {
        SetUser(n, state, email);
        n.append_attribute("next-user") = state.nextUserId;
    });
}

std::string NewSession(const Session& session)
{
    return Record("session", [&](pugi::xml_node n) { SetSession(n, session); });
}

std::string SessionEnded(int32_t id)
{
    return Record("session-end", [&](pugi::xml_node n) { n.append_attribute("id") = id; });
}

// The element name says it all, so there are no attributes. On replay it marks the sessions
// present at that point, which is why its place among the session records matters.
std::string SessionsExpired()
{
    return Record("sessions-expired", [](pugi::xml_node) {});
}

std::string MachineFields(const Machine& machine)
{
    return Record("machine", [&](pugi::xml_node n) { SetMachineFields(n, machine); });
}

// Adds the guid of the owner, which the snapshot form does not need because there the element is
// nested in its machine. MachineOf looks for this attribute, and the two list records below carry
// it too.
std::string RestorePointOf(const Machine& machine, const RestorePoint& point)
{
    return Record("restore-point", [&](pugi::xml_node n) {
        n.append_attribute("machine") = machine.guid.c_str();
        SetRestorePoint(n, point);
    });
}

std::string FolderListOf(const Machine& machine, const FolderSnapshot& snapshot)
{
    return Record("folder-list", [&](pugi::xml_node n) {
        n.append_attribute("machine") = machine.guid.c_str();
        SetFolderList(n, snapshot);
    });
}

std::string UnchangedListOf(const Machine& machine, const std::string& file)
{
    return Record("unchanged", [&](pugi::xml_node n) {
        n.append_attribute("machine") = machine.guid.c_str();
        n.append_attribute("file") = file.c_str();
    });
}

// The counter is passed in separately because an Upload knows only its own id. ApplyRecord reads
// it back from "next-upload".
std::string NewUpload(const Upload& upload, int32_t nextUploadId)
{
    return Record("upload", [&](pugi::xml_node n) {
        SetUpload(n, upload);
        n.append_attribute("next-upload") = nextUploadId;
    });
}

std::string UploadFinished(int32_t id)
{
    return Record("upload-finished", [&](pugi::xml_node n) { n.append_attribute("id") = id; });
}

std::string UploadDropped(int32_t id)
{
    return Record("upload-dropped", [&](pugi::xml_node n) { n.append_attribute("id") = id; });
}

} // namespace record

// Replays one record by the name of its element, which must match a name used by a builder above.
// It returns false for text that does not parse, an unknown name, a list record for an unknown
// machine, or an upload-finished that RecordFinishedUpload turns down.
bool ApplyRecord(StoreState& state, std::string_view text)
{
    pugi::xml_document document;
    if (!document.load_buffer(text.data(), text.size()))
        return false;
    const pugi::xml_node node = document.first_child();
    const std::string name = node.name();
    if (name == "user") {
        GetUser(node, state);
        // Taking the larger value keeps the counter from going back: with 1005 in the state and
        // 1003 in the record it stays 1005. A missing attribute reads as 0 and so changes nothing.
        state.nextUserId = std::max(state.nextUserId, node.attribute("next-user").as_int());
    } else if (name == "session") {
        Session s = GetSession(node);
        state.sessions[s.id] = std::move(s);
    } else if (name == "session-end") {
        // Erasing an id that is not there does nothing and still counts as success, as it does for
        // upload-dropped.
        state.sessions.erase(node.attribute("id").as_int());
    } else if (name == "sessions-expired") {
        for (auto& [id, session] : state.sessions)
            session.expired = true;
    } else if (name == "machine") {
        Machine fields;
        GetMachineFields(node, fields);
        // Indexing creates the machine when the guid is new, so this one record serves for both
        // adding and changing a machine.
        Machine& machine = state.machines[fields.guid];
        // The record carries no lists, so those in fields are empty. The existing ones are moved
        // over before the assignment below; without this, renaming a machine would wipe its
        // restore points, folder lists, files and unchanged lists.
        fields.restorePoints = std::move(machine.restorePoints);
        fields.folderLists = std::move(machine.folderLists);
        fields.files = std::move(machine.files);
        fields.unchangedLists = std::move(machine.unchangedLists);
        machine = std::move(fields);
    } else if (name == "restore-point" || name == "folder-list" || name == "unchanged") {
        // The machine must already exist, either from the snapshot or from an earlier machine
        // record, so list records cannot be replayed ahead of it.
        Machine* machine = MachineOf(state, node);
        if (machine == nullptr)
            return false;
        // The unchanged case appends without looking for an equal entry, so applying the same
        // record twice would list the file twice.
        if (name == "restore-point")
            PutRestorePoint(*machine, GetRestorePoint(node));
        else if (name == "folder-list")
            PutFolderList(*machine, GetFolderList(node));
        else
            machine->unchangedLists.push_back(node.attribute("file").value());
    } else if (name == "upload") {
        Upload u = GetUpload(node);
        // Same rule as for user ids: the counter only grows, even when the record holds a lower
        // number.
        state.nextUploadId = std::max(state.nextUploadId, node.attribute("next-upload").as_int());
        state.uploads[u.id] = std::move(u);
    } else if (name == "upload-finished") {
        // Passes on the result of RecordFinishedUpload, so this record can fail although its text
        // was well formed.
        return RecordFinishedUpload(state, node.attribute("id").as_int());
    } else if (name == "upload-dropped") {
        state.uploads.erase(node.attribute("id").as_int());
    } else {
        return false;
    }
    return true;
}

} // namespace testserver
