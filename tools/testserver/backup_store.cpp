#include "tools/testserver/backup_store.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

namespace testserver
{
namespace
{

namespace fs = std::filesystem;

uint64_t ToU64(const char* text)
{
    return std::strtoull(text, nullptr, 10);
}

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

bool SameVersion(const FileVersion& a, const FileVersion& b)
{
    return a.path == b.path && a.signature == b.signature && a.backupTime == b.backupTime &&
           a.assetSize == b.assetSize;
}

} // namespace

std::optional<int64_t> TimeKey(std::string_view text)
{
    int values[6] = {};
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d", &values[0], &values[1], &values[2],
                    &values[3], &values[4], &values[5]) != 6)
        return std::nullopt;
    int64_t key = 0;
    const int64_t scale[6] = {13, 32, 24, 60, 60, 1};
    for (int i = 0; i < 6; ++i) {
        if (values[i] < 0)
            return std::nullopt;
        key = key * (i == 0 ? 1 : scale[i - 1]) + values[i];
    }
    return key;
}

uint32_t Upload::ReceivedCount() const
{
    uint32_t count = 0;
    for (const bool got : received)
        count += got ? 1 : 0;
    return count;
}

BackupStore::BackupStore(fs::path folder) : folder_(std::move(folder)) {}

bool BackupStore::Load(std::string* error, const std::string& accountsFile)
{
    std::error_code ec;
    for (const char* sub : {"", "uploads", "packages", "unchanged", "updates"}) {
        fs::create_directories(folder_ / sub, ec);
        if (ec) {
            *error = "cannot create " + (folder_ / sub).string() + ": " + ec.message();
            return false;
        }
    }
    fs::permissions(folder_, fs::perms::owner_all, ec);
    auto accounts = ReadAccountsFile(
        accountsFile.empty() ? (folder_ / "accounts.conf").string() : accountsFile, error);
    if (!accounts)
        return false;
    for (auto& account : *accounts)
        PutAccount(std::move(account));

    const fs::path statePath = folder_ / "state.xml";
    if (!fs::exists(statePath))
        return true;
    pugi::xml_document document;
    if (!document.load_file(statePath.c_str())) {
        *error = "state.xml does not parse";
        return false;
    }
    const pugi::xml_node root = document.child("testserver-state");
    nextUserId_ = root.attribute("next-user").as_int(1001);
    nextUploadId_ = root.attribute("next-upload").as_int(1);
    for (const auto node : root.children("user")) {
        userIds_[node.attribute("email").value()] = node.attribute("uid").value();
        usedSpace_[node.attribute("email").value()] = ToU64(node.attribute("used").value());
    }
    for (const auto node : root.children("session")) {
        Session s;
        s.id = node.attribute("id").as_int();
        s.secret = node.attribute("secret").value();
        s.email = node.attribute("email").value();
        s.machineGuid = node.attribute("machine").value();
        s.expired = node.attribute("expired").as_bool();
        sessions_[s.id] = s;
    }
    for (const auto node : root.children("machine")) {
        Machine m;
        m.guid = node.attribute("guid").value();
        m.email = node.attribute("email").value();
        m.name = node.attribute("name").value();
        m.backupSetGuid = node.attribute("backupset").value();
        m.backupSetName = node.attribute("backupset-name").value();
        m.nextVersion = node.attribute("next-version").as_int(1);
        for (const auto rp : node.children("restore-point"))
            m.restorePoints.push_back({rp.attribute("time").value(),
                                       rp.attribute("number").as_int(),
                                       rp.attribute("done").as_bool()});
        for (const auto fl : node.children("folder-list")) {
            FolderSnapshot snapshot{fl.attribute("time").value(), {}};
            for (const auto f : fl.children("folder"))
                snapshot.folders.push_back(
                    {f.attribute("id").value(), f.attribute("path").value()});
            m.folderLists.push_back(std::move(snapshot));
        }
        for (const auto f : node.children("file"))
            m.files.push_back(GetVersion(f));
        for (const auto u : node.children("unchanged"))
            m.unchangedLists.push_back(u.attribute("file").value());
        machines_[m.guid] = std::move(m);
    }
    for (const auto node : root.children("upload")) {
        Upload u;
        u.id = node.attribute("id").as_int();
        u.machineGuid = node.attribute("machine").value();
        u.totalBlocks = node.attribute("blocks").as_uint();
        u.version = GetVersion(node.child("version"));
        u.received.assign(u.totalBlocks, false);
        // Its data reached packages/ but the state that records that was never written.
        const fs::path package = folder_ / "packages" / PackageName(u.id);
        if (!fs::exists(UploadPath(u.id, ".part"), ec) &&
            fs::file_size(package, ec) == u.version.assetSize && !ec && RecordFinished(u))
            continue;
        std::ifstream blocks(UploadPath(u.id, ".blocks"));
        uint32_t index = 0;
        while (blocks >> index) {
            if (index < u.totalBlocks)
                u.received[index] = true;
        }
        uploads_[u.id] = std::move(u);
    }
    return true;
}

bool BackupStore::Save()
{
    pugi::xml_document document;
    auto root = document.append_child("testserver-state");
    root.append_attribute("next-user") = nextUserId_;
    root.append_attribute("next-upload") = nextUploadId_;
    for (const auto& [email, uid] : userIds_) {
        auto node = root.append_child("user");
        node.append_attribute("email") = email.c_str();
        node.append_attribute("uid") = uid.c_str();
        node.append_attribute("used") = std::to_string(UsedSpace(email)).c_str();
    }
    for (const auto& [id, s] : sessions_) {
        auto node = root.append_child("session");
        node.append_attribute("id") = s.id;
        node.append_attribute("secret") = s.secret.c_str();
        node.append_attribute("email") = s.email.c_str();
        node.append_attribute("machine") = s.machineGuid.c_str();
        node.append_attribute("expired") = s.expired;
    }
    for (const auto& [guid, m] : machines_) {
        auto node = root.append_child("machine");
        node.append_attribute("guid") = m.guid.c_str();
        node.append_attribute("email") = m.email.c_str();
        node.append_attribute("name") = m.name.c_str();
        node.append_attribute("backupset") = m.backupSetGuid.c_str();
        node.append_attribute("backupset-name") = m.backupSetName.c_str();
        node.append_attribute("next-version") = m.nextVersion;
        for (const auto& rp : m.restorePoints) {
            auto n = node.append_child("restore-point");
            n.append_attribute("time") = rp.backupTime.c_str();
            n.append_attribute("number") = rp.number;
            n.append_attribute("done") = rp.done;
        }
        for (const auto& fl : m.folderLists) {
            auto n = node.append_child("folder-list");
            n.append_attribute("time") = fl.backupTime.c_str();
            for (const auto& f : fl.folders) {
                auto fn = n.append_child("folder");
                fn.append_attribute("id") = f.id.c_str();
                fn.append_attribute("path") = f.path.c_str();
            }
        }
        for (const auto& f : m.files)
            SetVersion(node.append_child("file"), f);
        for (const auto& u : m.unchangedLists)
            node.append_child("unchanged").append_attribute("file") = u.c_str();
    }
    for (const auto& [id, u] : uploads_) {
        auto node = root.append_child("upload");
        node.append_attribute("id") = u.id;
        node.append_attribute("machine") = u.machineGuid.c_str();
        node.append_attribute("blocks") = u.totalBlocks;
        SetVersion(node.append_child("version"), u.version);
    }
    const fs::path target = folder_ / "state.xml";
    const fs::path temp = folder_ / "state.xml.tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        document.save(out, "  ");
        out.flush();
        if (!out)
            return false;
    }
    ::chmod(temp.c_str(), 0600); // it holds session secrets
    std::error_code ec;
    fs::rename(temp, target, ec);
    return !ec;
}

void BackupStore::PutAccount(AccountConfig account)
{
    for (auto& existing : accounts_) {
        if (existing.email == account.email) {
            existing = std::move(account);
            return;
        }
    }
    accounts_.push_back(std::move(account));
}

const AccountConfig* BackupStore::FindAccount(std::string_view email) const
{
    for (const auto& account : accounts_) {
        if (account.email == email)
            return &account;
    }
    return nullptr;
}

std::string BackupStore::UserIdOf(std::string_view email)
{
    auto& uid = userIds_[std::string(email)];
    if (uid.empty())
        uid = std::to_string(nextUserId_++);
    return uid;
}

uint64_t BackupStore::UsedSpace(std::string_view email) const
{
    const auto found = usedSpace_.find(std::string(email));
    return found == usedSpace_.end() ? 0 : found->second;
}

void BackupStore::AddUsedSpace(std::string_view email, uint64_t bytes)
{
    usedSpace_[std::string(email)] += bytes;
}

std::string BackupStore::RandomSecret()
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return {};
    std::string secret;
    for (const unsigned char b : bytes)
        secret += kAlphabet[b % (sizeof(kAlphabet) - 1)];
    return secret;
}

int32_t BackupStore::RandomId()
{
    for (;;) {
        uint32_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1)
            value = static_cast<uint32_t>(sessions_.size() + 1);
        const int32_t id = static_cast<int32_t>(value & 0x7FFFFFFF);
        if (id != 0 && sessions_.count(id) == 0)
            return id;
    }
}

Session& BackupStore::NewSession(std::string_view email, std::string_view machineGuid)
{
    Session session;
    session.id = RandomId();
    session.secret = RandomSecret();
    session.email = email;
    session.machineGuid = machineGuid;
    return sessions_[session.id] = std::move(session);
}

Session* BackupStore::FindSession(int32_t id)
{
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : &found->second;
}

void BackupStore::EndSession(int32_t id)
{
    sessions_.erase(id);
}

void BackupStore::ExpireAllSessions()
{
    for (auto& [id, session] : sessions_)
        session.expired = true;
}

Machine* BackupStore::FindMachine(std::string_view guid)
{
    const auto found = machines_.find(std::string(guid));
    return found == machines_.end() ? nullptr : &found->second;
}

Machine& BackupStore::AddMachine(std::string_view guid, std::string_view email,
                                 std::string_view name)
{
    Machine& machine = machines_[std::string(guid)];
    machine.guid = guid;
    machine.email = email;
    machine.name = name;
    machine.backupSetGuid = guid; // the client names its backup set after its machine
    return machine;
}

std::vector<Machine*> BackupStore::MachinesOf(std::string_view email)
{
    std::vector<Machine*> result;
    for (auto& [guid, machine] : machines_) {
        if (machine.email == email)
            result.push_back(&machine);
    }
    return result;
}

RestorePoint& BackupStore::TouchRestorePoint(Machine& machine, std::string_view backupTime)
{
    for (auto& point : machine.restorePoints) {
        if (point.backupTime == backupTime)
            return point;
    }
    RestorePoint point;
    point.backupTime = backupTime;
    point.number = static_cast<int>(machine.restorePoints.size()) + 1;
    machine.restorePoints.push_back(point);
    return machine.restorePoints.back();
}

fs::path BackupStore::UploadPath(int32_t id, const char* suffix) const
{
    return folder_ / "uploads" / (std::to_string(id) + suffix);
}

Upload* BackupStore::FindUpload(int32_t id)
{
    const auto found = uploads_.find(id);
    return found == uploads_.end() ? nullptr : &found->second;
}

std::vector<Upload*> BackupStore::UploadsOf(std::string_view machineGuid)
{
    std::vector<Upload*> result;
    for (auto& [id, upload] : uploads_) {
        if (upload.machineGuid == machineGuid)
            result.push_back(&upload);
    }
    return result;
}

Upload* BackupStore::FindOpenUpload(std::string_view machineGuid, const FileVersion& version)
{
    for (auto& [id, upload] : uploads_) {
        if (upload.machineGuid == machineGuid && SameVersion(upload.version, version))
            return &upload;
    }
    return nullptr;
}

Upload& BackupStore::NewUpload(std::string_view machineGuid, FileVersion version,
                               uint32_t totalBlocks)
{
    Upload upload;
    upload.id = nextUploadId_++;
    upload.machineGuid = machineGuid;
    upload.version = std::move(version);
    upload.totalBlocks = totalBlocks;
    upload.received.assign(totalBlocks, false);
    std::error_code ec;
    fs::remove(UploadPath(upload.id, ".part"), ec);
    fs::remove(UploadPath(upload.id, ".blocks"), ec);
    return uploads_[upload.id] = std::move(upload);
}

bool BackupStore::WriteBlock(Upload& upload, uint32_t index, std::string_view bytes)
{
    const int fd = ::open(UploadPath(upload.id, ".part").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0)
        return false;
    const off_t offset = static_cast<off_t>(index) * kBlockSize;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   offset + static_cast<off_t>(done));
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    std::ofstream blocks(UploadPath(upload.id, ".blocks"), std::ios::app);
    blocks << index << '\n';
    blocks.flush();
    if (!blocks)
        return false;
    upload.received[index] = true;
    return true;
}

std::string BackupStore::PackageName(int32_t id)
{
    return std::to_string(id) + ".pkg";
}

bool BackupStore::FinishUpload(Upload& upload)
{
    if (FindMachine(upload.machineGuid) == nullptr)
        return false;
    std::error_code ec;
    fs::rename(UploadPath(upload.id, ".part"), folder_ / "packages" / PackageName(upload.id), ec);
    if (ec)
        return false;
    RecordFinished(upload);
    uploads_.erase(upload.id);
    return true;
}

bool BackupStore::RecordFinished(const Upload& upload)
{
    Machine* machine = FindMachine(upload.machineGuid);
    if (machine == nullptr)
        return false;
    std::error_code ec;
    fs::remove(UploadPath(upload.id, ".blocks"), ec);
    FileVersion version = upload.version;
    version.package = PackageName(upload.id);
    machine->files.push_back(std::move(version));
    AddUsedSpace(machine->email, upload.version.assetSize);
    return true;
}

void BackupStore::DropUpload(int32_t id)
{
    std::error_code ec;
    fs::remove(UploadPath(id, ".part"), ec);
    fs::remove(UploadPath(id, ".blocks"), ec);
    uploads_.erase(id);
}

std::optional<std::string> BackupStore::ReadBlockOf(const fs::path& path, uint32_t index,
                                                    uint64_t* totalSize)
{
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec)
        return std::nullopt;
    *totalSize = size;
    const uint64_t offset = uint64_t{index} * kBlockSize;
    if (offset >= size)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(static_cast<size_t>(std::min<uint64_t>(kBlockSize, size - offset)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in)
        return std::nullopt;
    return bytes;
}

std::optional<std::string> BackupStore::ReadPackageBlock(const std::string& package, uint32_t index,
                                                         uint64_t* totalSize)
{
    return ReadBlockOf(folder_ / "packages" / package, index, totalSize);
}

std::optional<std::string> BackupStore::ReadUpdateBlock(std::string_view name, uint32_t index,
                                                        uint64_t* totalSize)
{
    // Only a plain file name: the name comes from a URL.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    return ReadBlockOf(folder_ / "updates" / std::string(name), index, totalSize);
}

bool BackupStore::StoreUnchangedList(Machine& machine, std::string_view text)
{
    // The GUID comes from a client: letters, digits and '-' stay, every other byte becomes
    // '_' and two hex digits, so the name is safe and two GUIDs never share one.
    std::string safe;
    for (const char c : machine.guid) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-') {
            safe += c;
            continue;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        safe += '_';
        safe += kHex[byte >> 4];
        safe += kHex[byte & 0xF];
    }
    const std::string name =
        safe + "-" + std::to_string(machine.unchangedLists.size() + 1) + ".txt";
    std::ofstream out(folder_ / "unchanged" / name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        return false;
    machine.unchangedLists.push_back(name);
    return true;
}

} // namespace testserver
