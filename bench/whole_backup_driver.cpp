// velmo-bench-driver: drives a running VelmoService over the bus named by
// DBUS_SYSTEM_BUS_ADDRESS, as the desktop program does, for bench/whole_backup.sh.
//   velmo-bench-driver signin EMAIL PASSWORD
//   velmo-bench-driver backup FOLDER      selects the folder, backs it up, waits for the end
//   velmo-bench-driver restore DEST       restores the newest restore point into DEST
//   velmo-bench-driver list DEST          only lists the newest restore point's files, as restore
// Each command ends when the service reports the end of its run; exit code 0 on success.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/backup_folder_info.h"
#include "catalogue/key_lists.h"
#include "catalogue/run_records.h"
#include "catalogue/timestamp_info.h"
#include "foundation/property_bag.h"
#include "platform/utf16.h"
#include "tests/e2e/velmo_control_client.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using e2e::ControlClient;
using Clock = std::chrono::steady_clock;

// Runs one command per process: main connects to the service and passes the client to SignIn,
// Backup or Restore. Answers that the service is still preparing are polled with UntilAnswered,
// and the start and end of a run are found by WaitForStatus in the signals the client has
// collected. The signal count is taken before a run is started, so that a quick status is not
// missed. Restore turns the file list into fixed-size records in a memory file, built with Framed,
// Number and Text, and hands its descriptor to the service. This bound limits the wait for a run's
// end.
constexpr auto kRunBound = std::chrono::hours(4);

// Puts six marker bytes before and after the field, so each field grows by 12 bytes. The frame
// holds no length of its own; Text stores one inside the field.
void Framed(Bytes& out, const Bytes& field)
{
    const uint8_t open[] = {0x5B, 0x00, 0x20, 0x00, 0x00, 0x00};
    const uint8_t close[] = {0x20, 0x00, 0x5D, 0x00, 0x00, 0x00};
    out.insert(out.end(), open, open + 6);
    out.insert(out.end(), field.begin(), field.end());
    out.insert(out.end(), close, close + 6);
}

// Copies the value in the machine's byte order; with its frame it always takes 16 bytes.
void Number(Bytes& out, uint32_t value)
{
    Bytes field(4);
    std::memcpy(field.data(), &value, 4);
    Framed(out, field);
}

// The length prefix counts bytes, not UTF-16 units, and each unit is written low byte first. "abc"
// gives length 6 and 4 + 6 + 12 = 22 bytes in all; an empty string gives length 0 and 16 bytes.
void Text(Bytes& out, const std::u16string& units)
{
    Bytes field(4);
    const uint32_t length = static_cast<uint32_t>(units.size() * 2);
    std::memcpy(field.data(), &length, 4);
    for (char16_t unit : units) {
        field.push_back(static_cast<uint8_t>(unit & 0xff));
        field.push_back(static_cast<uint8_t>(unit >> 8));
    }
    Framed(out, field);
}

CPropertyBag ListOf(const Bytes& blob)
{
    CPropertyBag list;
    list.ParseBuffer(blob.data(), blob.size());
    return list;
}

// Calls until the answer is no longer S_FALSE (still loading); asked often, so that the
// listing's time is the service's, not the driver's.
template <typename Call> auto UntilAnswered(Call call)
{
    // When the ten minutes run out, the last S_FALSE answer is returned. Callers test for S_OK, so
    // they treat that as a failure.
    const auto end = Clock::now() + std::chrono::minutes(10);
    auto answer = call();
    while (std::get<0>(answer) == S_FALSE && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        answer = call();
    }
    return answer;
}

// Waits for one of the status codes to be signalled after mark; the code, or -1.
int64_t WaitForStatus(ControlClient& client, size_t mark, std::vector<int64_t> codes,
                      std::chrono::milliseconds bound)
{
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        const auto signals = client.Signals();
        // Each pass scans again from mark and returns the earliest matching signal, whatever the
        // order of codes. With mark 3 and five signals, entries 3 and 4 are looked at.
        for (size_t i = mark; i < signals.size(); ++i)
            if (signals[i].name == "StatusChanged" &&
                std::find(codes.begin(), codes.end(), signals[i].value) != codes.end())
                return signals[i].value;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

int SignIn(ControlClient& client, const std::string& email, const std::string& password)
{
    if (client.SignIn(email, password, 30000, 1) != std::make_tuple(S_OK, 1))
        return 1;
    const auto result = UntilAnswered([&] { return client.GetSignInResult(); });
    // Success needs both an S_OK answer and 1.0 as the first value of the nested result.
    return std::get<0>(result) == S_OK && std::get<0>(std::get<2>(result)) == 1.0 ? 0 : 1;
}

int Backup(ControlClient& client, const std::string& folder)
{
    CBackupFolderInfo info;
    info.m_strGUID = u"{F-1}";
    info.m_strName = u"tree";
    info.m_strFolderPath = velmo::platform::ToUtf16(folder);
    info.m_dwCheckFlag = 2;
    CPropertyBag list;
    Util_BuildFolderList({info}, list);
    // Serialize has to succeed before the blob is read; the short-circuit keeps that order.
    if (!list.Serialize() ||
        client.AddNewFolder(0, Bytes(list.GetBlob(), list.GetBlob() + list.GetTotalSize())) != S_OK)
        return 1;
    // A run that is still closing ignores the start: ask again until one starts.
    for (int attempt = 0; attempt < 600; ++attempt) {
        // Taken anew for each attempt, so signals from before this start request are not taken for
        // its own.
        const size_t mark = client.Signals().size();
        if (std::get<0>(client.StartBackUp(0, 0, 0)) != S_OK)
            return 1;
        // None of these codes within 2 s counts as not started, and the request is repeated. 600
        // attempts make about 20 minutes.
        if (WaitForStatus(client, mark, {1, 2, 3}, std::chrono::seconds(2)) < 0)
            continue;
        // Searches from the same mark again, so an end signalled right after the start is still
        // found. Only 5 is success; 7, 9 and the timeout's -1 all give exit code 1.
        const int64_t end = WaitForStatus(client, mark, {5, 7, 9}, kRunBound);
        return end == 5 ? 0 : 1;
    }
    return 1;
}

int Restore(ControlClient& client, const std::string& destination, bool listOnly = false)
{
    const auto begin = Clock::now();
    if (client.QueryNewMachineInfo() != S_OK)
        return 1;
    const auto [machinesHr, machinesMask, machinesBlob] =
        UntilAnswered([&] { return client.GetAllMachineInfo(); });
    std::vector<CMachineInfo> machines;
    Util_ParseMachineList(ListOf(machinesBlob), machines);
    if (machinesHr != S_OK || machines.empty())
        return 1;
    const std::string guid = velmo::platform::ToUtf8(machines[0].m_strMachineGUID);
    const std::string name = velmo::platform::ToUtf8(machines[0].m_strMachineName);
    if (client.RequestTimestampList(guid) != S_OK)
        return 1;
    const auto [pointsHr, pointsMask, pointsBlob] =
        UntilAnswered([&] { return client.GetAllTimestampInfo(guid, name); });
    std::vector<CDBTimeStampInfo> points;
    Util_ParseTimestampList(points, ListOf(pointsBlob));
    if (pointsHr != S_OK || points.empty())
        return 1;
    uint64_t newest = 0;
    // Looks at every point, so the result does not depend on the order of the list.
    for (const CDBTimeStampInfo& point : points)
        newest = std::max<uint64_t>(newest, point.m_ullTimeStamp);
    const auto time = static_cast<int64_t>(newest);
    const auto pointsListed = Clock::now();

    // Every file of the restore point, page by page, as restore records written straight into
    // the list after its header: one copy of the list in memory, not a growing one copied
    // again as it doubles (first touches of fresh memory cost more than the listing's work).
    constexpr int32_t kPageSize = 1000;
    // A fixed size lets a record's place be computed from its index. Frames and length prefixes
    // take 5 * 16 + 2 * 16 = 112 bytes, which leaves 1936 bytes, or 968 UTF-16 units, for the five
    // texts together.
    constexpr size_t kRecordSize = 2048;
    // Without MFD_ALLOW_SEALING the seals added further down would be refused.
    const int fd = ::memfd_create("restore-list", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return 1;
    // Closes the descriptor and passes the exit code through, for the returns between here and the
    // start of the restore.
    const auto closed = [fd](int code) {
        ::close(fd);
        return code;
    };
    Bytes records;
    Bytes record;
    uint32_t count = 0;
    Clock::time_point firstPage;
    Clock::duration parsing{};
    Clock::duration waiting{}; // for the service's answers after the first page
    for (int32_t page = 0;; ++page) {
        if (client.RequestFilesListForOneTimestamp(guid, time, page, kPageSize) != S_OK)
            return closed(1);
        const auto asked = Clock::now();
        const auto [hr, mask, total, blob] = UntilAnswered(
            [&] { return client.GetFilesListForOneTimestamp(guid, time, page, kPageSize); });
        if (page > 0)
            waiting += Clock::now() - asked;
        if (hr != S_OK)
            return closed(1);
        if (page == 0)
            firstPage = Clock::now();
        const auto parseStart = Clock::now();
        // Owns the parsed points. The file pointers in the loop below borrow from them, so they
        // must live until the page's records are built.
        std::vector<std::unique_ptr<CRestoreBackupData>> pagePoints;
        Util_ParseTimestampFileList(ListOf(blob), pagePoints);
        // Clearing keeps the capacity, so later pages reuse the same memory.
        records.clear();
        uint32_t onPage = 0;
        for (const auto& point : pagePoints)
            for (CPointerListNode* node = point->Files().Head(); node; node = node->next) {
                const auto* file = static_cast<const CRestoreBackupFileItem*>(node->item);
                record.clear();
                Text(record, file->m_strFullPath);
                Text(record, file->m_strLastModifyTime);
                Text(record, file->m_strVersionValue);
                Number(record, static_cast<uint32_t>(file->m_ullFileSize));
                Text(record, file->m_strSignature);
                Text(record, file->m_strZipPassword);
                Number(record, static_cast<uint32_t>(file->m_ullAssetSize));
                // Pads the record with zero bytes to its full slot.
                record.resize(kRecordSize);
                records.insert(records.end(), record.begin(), record.end());
                ++onPage;
            }
        // Slot 0 is left for the header. The first page starts at 2048; after 1000 files the next
        // starts at 2048 * 1001 = 2050048.
        const off_t at = static_cast<off_t>(kRecordSize) * (1 + off_t{count});
        if (!records.empty() &&
            ::pwrite(fd, records.data(), records.size(), at) != static_cast<ssize_t>(records.size()))
            return closed(1);
        count += onPage;
        parsing += Clock::now() - parseStart;
        // Stops at the reported total, or at an empty page in case the total is never reached.
        if (onPage == 0 || count >= static_cast<uint32_t>(total))
            break;
    }
    Bytes bytes;
    // The header comes last because the number of files is known only after the final page.
    Number(bytes, count);
    Number(bytes, 0);
    Text(bytes, velmo::platform::ToUtf16(destination));
    bytes.resize(kRecordSize);
    // Must come before the seals: once F_SEAL_WRITE is set, the file can no longer be written.
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return closed(1);
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::fprintf(stderr,
                 "restoring %u files (listed in %.2f s: restore points %.2f s, first page %.2f s, "
                 "pages %.2f s: answers %.2f s, driver's own work %.2f s)\n",
                 count, seconds(Clock::now() - begin), seconds(pointsListed - begin),
                 seconds(firstPage - pointsListed), seconds(Clock::now() - pointsListed),
                 seconds(waiting), seconds(parsing));
    if (listOnly)
        return closed(0);

    // A backup still closing refuses the start until it stands by.
    for (int attempt = 0; attempt < 3000; ++attempt) {
        const size_t mark = client.Signals().size();
        // UnixFd duplicates the descriptor, so fd stays open for another attempt and is closed
        // here separately.
        const auto [hr, refused] =
            client.StartRestoreJobsForLotOfFiles(guid, name, sdbus::UnixFd(fd));
        if (hr != S_OK)
            break;
        // Only a refusal is retried: 3000 attempts 20 ms apart wait at least a minute. A failed
        // call ends the loop at once.
        if (refused != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        ::close(fd);
        // Here 0 is the awaited status code, while -1 would mean that the bound ran out.
        return WaitForStatus(client, mark, {0}, kRunBound) == 0 ? 0 : 1;
    }
    ::close(fd);
    return 1;
}

} // namespace

// Exit code 1 means the command failed; 2 means an exception or wrong usage. The connection is
// made before the command is checked, so even a wrong command needs a reachable bus to get the
// usage text.
int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        auto client = ControlClient::Connect();
        if (command == "signin" && argc == 4)
            return SignIn(*client, argv[2], argv[3]);
        if (command == "backup" && argc == 3)
            return Backup(*client, argv[2]);
        if (command == "restore" && argc == 3)
            return Restore(*client, argv[2]);
        if (command == "list" && argc == 3)
            return Restore(*client, argv[2], true);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    std::fprintf(stderr, "usage: velmo-bench-driver signin EMAIL PASSWORD | backup FOLDER | "
                         "restore DEST | list DEST\n");
    return 2;
}
