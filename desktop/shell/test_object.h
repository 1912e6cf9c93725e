/*
 * Declares a QObject whose public slots take the calls of a D-Bus service and whose signals carry
 * its events. Each slot returns a status number; the non-const reference parameters are its
 * out-values, which QtDBus sends back beside that number. The adaptors are created on this object,
 * so slot and signal signatures have to stay in step with them. TestSignInRecord stands outside
 * the class, so a test can build the same record and compare it with what came over the bus.
 */
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtDBus/QDBusUnixFileDescriptor>

#include "desktop/shell/dbus_types.h"

// A stand-in service for the client tests: serves part of the control interface through the
// generated adaptor with known answers.
class TestObject : public QObject
{
    Q_OBJECT

  public:
    using QObject::QObject;

  public slots:
    // Only email is read; the password, the timeout and remember change nothing.
    int SignIn(const QString& email, const QString& password, int timeoutMs, int remember,
               int& started);
    // Bit 0 of mask marks result and bit 1 marks flag: 3 means both are set, 2 the flag alone.
    int GetSignInResult(uint& mask, SignInRecord& result, int& flag);
    int NotifyStatusChanged(int kind);
    int TestInterface(const QByteArray& data);
    int TestGetData(QByteArray& data);
    // Only name is compared, exactly and with case; the same name under another key gives the same
    // text.
    int ReadRegString(const QString& key, const QString& name, QString& text);
    int ReadRegDword(const QString& key, const QString& name, uint& value);
    int ReadOptionAdvancedData(AdvancedRecord& options);
    int QueryHistoryDetail(const QString& key, int backupFlag, uint& mask, int& count,
                           HistoryDetailList& details);
    // The rest answer S_OK and set nothing.
    int AddNewFolder(int reserved, const QByteArray& folderList);
    int AnswerPathTooLong(int answer, int& pending);
    int BroadcastResult(int kind, int value1, int value2, int value3, int value4);
    int ClearHistory();
    int GetAccountLevel(int& level, int& second, int& third);
    int GetAccountSpace(const QString& email, QString& usedSpace, QString& totalSpace,
                        QString& serverName, int& result);
    int GetAllMachineInfo(uint& mask, QByteArray& machineList);
    int GetAllTimestampInfo(const QString& machineGuid, const QString& machineName, uint& mask,
                            QByteArray& timestampList);
    int GetBackupFolderList(uint& mask, QByteArray& folderList);
    int GetCurrentApaterInfo(int& offline);
    int GetEmptyText(QString& text1, QString& text2, int& value);
    int GetFilesListForOneTimestamp(const QString& machineGuid, qlonglong timestamp, int page,
                                    int pageSize, uint& mask, int& totalFiles,
                                    QByteArray& fileList);
    int GetQueryResult(int kind, QByteArray& list, int& out1, int& out2, int& out3, int& out4);
    int GetReservedFlag(int& flag);
    int GetRestoreResultCode(uint& mask, int& code);
    int GetScheduleState(int& state);
    int GetVersionInfo(QString& displayVersion, QString& serverName, QString& webServerName);
    int IsFolderListLoading(const QString& machineGuid, qlonglong timestamp, int page,
                            int pageSize);
    int NoOpTimestampCall(const QString& machineGuid, qlonglong timestamp, int arg1, int arg2,
                          int arg3);
    int NotifyProgressCartInfo(int type, QByteArray& progressList, int& out1, int& out2, int& out3);
    int NotifyScheduleBegin();
    int NotifySpecialCase(int caseCode);
    int QueryFileVersion(const QString& machineGuid, const QString& filePath, int arg1, int arg2,
                         int& result);
    int QueryNewMachineInfo();
    int ReadOptionPerformanceData(PerformanceRecord& options);
    int ReadOptionSchedulingData(SchedulingRecord& options);
    // Unlike the slots around it, this one sets its out-values: a count and a list of one run.
    int ReadSummaryHisData(int& count, HistorySummaryList& summaries);
    int RequestFilesListForOneTimestamp(const QString& machineGuid, qlonglong timestamp, int page,
                                        int pageSize);
    int RequestTimestampList(const QString& machineGuid);
    // Shares its name with a signal below, so a connect by member pointer has to pick the
    // overload, for example with qOverload.
    int ScheduleTimeChanged();
    int SetCurrentStatus(uint value);
    int SetOptionsApply(int reload, qlonglong& nextSchedule);
    int StartBackUp(int arg1, int arg2, int arg3, int& result);
    int StartDownloadUpdate(const QString& version, QString& installerPath, int& refused);
    int StartRestoreCmd(int command);
    // QDBusUnixFileDescriptor owns its descriptor and closes it when destroyed, so a slot that
    // doesn't read restoreList needs no close of its own.
    int StartRestoreJobsForLotOfFiles(const QString& machineGuid, const QString& machineName,
                                      const QDBusUnixFileDescriptor& restoreList, int& refused);
    int StopBackup(int type, int& result);
    int StopDownloadUpdate(int request, int unused);
    // The record is dropped, so ReadOptionAdvancedData goes on giving its fixed values.
    int WriteOptionAdvancedData(AdvancedRecord options);
    int WriteOptionPerformanceData(PerformanceRecord options);
    int WriteOptionSchedulingData(SchedulingRecord options);
    // Stores nothing: ReadRegDword still goes by the value's name alone.
    int WriteRegDword(const QString& key, const QString& valueName, uint value);
    int WriteRegString(const QString& key, const QString& valueName, const QString& text);

  signals:
    void StatusChanged(int status);
    void ScheduleBegin();
    void ScheduleTimeChanged(qlonglong nextSchedule);
    void SpecialCase(int caseCode);

  private:
    // Stays 3 until a SignIn changes it, so a result asked for before that has both values marked.
    uint m_signInMask = 3;
    // The latest bytes from TestInterface, empty until its first call.
    QByteArray m_blob;
};

// The record the test object answers GetSignInResult with.
inline SignInRecord TestSignInRecord()
{
    // The function is inline because more than one source file includes this header; a plain
    // definition would be a duplicate at link time.
    SignInRecord r;
    r.actionResult = 1;
    r.signInCode = 200;
    r.resultNumber = 0;
    r.userId = QStringLiteral("user-17");
    r.profile = QStringLiteral("<profile><firstname>Ana</firstname></profile>");
    r.errorDescription = QStringLiteral("none");
    r.stateCode = 5;
    r.nextSchedule = 1700000123;
    // One above installedVersion, so the record describes a newer version on the server.
    r.serverVersion = 2010805;
    r.installedVersion = 2010804;
    r.checkForUpdate = 1;
    r.downloadUrl = QStringLiteral("https://www.velmo.com/setup");
    r.successCount = 3;
    r.totalCount = 9;
    // Both sizes need 64 bits: cut to 32 they would read 705032704 and 410065408.
    r.successSize = 5000000000ull;
    r.totalSize = 9000000000ull;
    r.diskSpaceFlag = 1;
    return r;
}
