#pragma once

#include <sdbus-c++/Types.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "service/control_links.h"

class Global;

// The records of the control interface, field by field as the method table has them.
using SignInRecord = sdbus::Struct<double, double, double, std::string, std::string, std::string,
                                   int32_t, int64_t, uint32_t, uint32_t, uint32_t, std::string,
                                   uint32_t, uint32_t, uint64_t, uint64_t, uint32_t>;
using SummaryRecord = sdbus::Struct<uint32_t, std::string, uint32_t, uint32_t, uint64_t, uint32_t,
                                    uint32_t, uint32_t, uint32_t>;
using DetailRecord = sdbus::Struct<std::string, std::string, uint64_t, std::string, uint32_t, uint32_t>;
using SchedulingRecord = sdbus::Struct<int32_t, std::string, int32_t, std::string, int32_t,
                                       std::string, int32_t, int32_t, std::string, std::string,
                                       std::string, int32_t, int32_t>;
using PerformanceRecord =
    sdbus::Struct<int32_t, int32_t, int32_t, int32_t, std::string, std::string, int32_t>;
using AdvancedRecord = sdbus::Struct<int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                     int32_t, std::string, std::string, std::string, std::string>;
using Bytes = std::vector<uint8_t>;

// What each method of the control interface does, apart from the bus: every slot returns its
// reply (the result code first). Arguments arrive already checked against their bounds.
class ControlSlots
{
  public:
    ControlSlots(Global& global, const ControlLinks& links);

    // caller: the bus's unique name of the caller's connection; each caller's sign-in is its
    // own. *started 1 and S_OK when the sign-in started or waits its turn; else S_FALSE with 0
    // (refused) or 3 (busy: too many wait, ask again).
    std::tuple<int32_t, int32_t> SignIn(const std::string& caller, const std::string& email,
                                        const std::string& password, int32_t timeoutMs);
    std::tuple<int32_t, uint32_t, SignInRecord, int32_t> GetSignInResult(const std::string& caller);
    // A connection left the bus: what was kept for it goes.
    void CallerGone(const std::string& caller);
    std::tuple<int32_t, int64_t> SetOptionsApply(int32_t reload);
    std::tuple<int32_t> AddNewFolder(const Bytes& folderList);
    std::tuple<int32_t, uint32_t, Bytes> GetBackupFolderList();
    std::tuple<int32_t, int32_t> StartBackUp();
    std::tuple<int32_t> QueryNewMachineInfo();
    std::tuple<int32_t, uint32_t, Bytes> GetAllMachineInfo();
    std::tuple<int32_t> RequestTimestampList(const std::string& machineGuid);
    std::tuple<int32_t, uint32_t, Bytes> GetAllTimestampInfo(const std::string& machineGuid);
    std::tuple<int32_t> IsFolderListLoading();
    std::tuple<int32_t> RequestFilesListForOneTimestamp(const std::string& machineGuid,
                                                        int64_t time, int32_t page,
                                                        int32_t pageSize);
    std::tuple<int32_t, uint32_t, int32_t, Bytes>
    GetFilesListForOneTimestamp(const std::string& machineGuid, int64_t time, int32_t page,
                                int32_t pageSize);
    std::tuple<int32_t, int32_t> QueryFileVersion(const std::string& machineGuid,
                                                  const std::string& path, int32_t a, int32_t b);
    // callerUid: the bus's uid of the caller, for whom the batch runs.
    std::tuple<int32_t, int32_t> StartRestore(int listFd, const std::string& machineGuid,
                                              const std::string& machineName, uint32_t callerUid);
    std::tuple<int32_t, std::string, int32_t> StartDownloadUpdate(const std::string& version);
    std::tuple<int32_t, int32_t> AnswerPathTooLong(int32_t answer);
    std::tuple<int32_t, int32_t, int32_t, int32_t> GetAccountLevel();
    std::tuple<int32_t> StopDownloadUpdate(int32_t request);
    std::tuple<int32_t, uint32_t, int32_t> GetRestoreResultCode();
    std::tuple<int32_t> StartRestoreCmd(int32_t command);
    std::tuple<int32_t, Bytes, int32_t, int32_t, int32_t> NotifyProgressCartInfo(int32_t type);
    std::tuple<int32_t, Bytes, int32_t, int32_t, int32_t, int32_t> GetQueryResult(int32_t kind);
    std::tuple<int32_t, int32_t> StopBackup(int32_t type);
    std::tuple<int32_t, std::string, std::string, std::string, int32_t> GetAccountSpace();
    std::tuple<int32_t, std::string, std::string, std::string> GetVersionInfo();
    std::tuple<int32_t> SetCurrentStatus(uint32_t value);
    std::tuple<int32_t, int32_t, std::vector<SummaryRecord>> ReadSummaryHisData();
    std::tuple<int32_t, uint32_t, int32_t, std::vector<DetailRecord>>
    QueryHistoryDetail(const std::string& runKey, int32_t backupFlag);
    std::tuple<int32_t> ClearHistory();
    std::tuple<int32_t, SchedulingRecord> ReadOptionSchedulingData();
    std::tuple<int32_t, PerformanceRecord> ReadOptionPerformanceData();
    std::tuple<int32_t, AdvancedRecord> ReadOptionAdvancedData();
    std::tuple<int32_t> WriteOptionSchedulingData(const SchedulingRecord& options);
    std::tuple<int32_t> WriteOptionPerformanceData(const PerformanceRecord& options);
    std::tuple<int32_t> WriteOptionAdvancedData(const AdvancedRecord& options);
    std::tuple<int32_t, int32_t> GetCurrentApaterInfo();
    std::tuple<int32_t, std::string> ReadRegString(const std::string& key, const std::string& name);
    std::tuple<int32_t> WriteRegString(const std::string& key, const std::string& name,
                                       const std::string& text);
    std::tuple<int32_t, uint32_t> ReadRegDword(const std::string& key, const std::string& name);
    std::tuple<int32_t> WriteRegDword(const std::string& key, const std::string& name,
                                      uint32_t value);
    std::tuple<int32_t> TestInterface(const Bytes& data);
    std::tuple<int32_t, Bytes> TestGetData();
    std::tuple<int32_t, int32_t> GetScheduleState();

    // The StatusChanged code of kind 1 (backup) or 2 (restore); false when its manager is not
    // linked.
    bool StatusCode(int32_t kind, int32_t& code);
    bool NextScheduleTime(int64_t& time);

  private:
    // The catalogue's time of the restore point that the desktop program names by the value it
    // was listed with.
    uint64_t PointTime(const std::u16string& machineGuid, int64_t listedTime);

    Global& m_global;
    const ControlLinks& m_links;
};
