/*
 * Answers the control interface with fixed values, so that client code can be checked against
 * known results. The slots return 0, except QueryHistoryDetail, and hand data back through
 * reference parameters. Two members carry state between calls: SignIn chooses the mask that
 * GetSignInResult reports, and TestInterface stores the bytes that TestGetData returns. The other
 * answers depend at most on the arguments of the call, and many slots leave their out-parameters
 * as they came.
 */
#include "desktop/shell/test_object.h"

int TestObject::SignIn(const QString& email, const QString&, int, int, int& started)
{
    // The e-mail picks which out-values the next result marks as set.
    m_signInMask = email == QLatin1String("flag-only") ? 2u : 3u;
    // Set for any e-mail and password; the outcome is fetched separately with GetSignInResult.
    started = 1;
    return 0;
}

// Fills result and flag whatever the mask says. After a SignIn as "flag-only" the mask is 2 while
// a full record still arrives, so a caller has to go by the mask.
int TestObject::GetSignInResult(uint& mask, SignInRecord& result, int& flag)
{
    mask = m_signInMask;
    result = TestSignInRecord();
    flag = 1;
    return 0;
}

int TestObject::NotifyStatusChanged(int kind)
{
    // Kind 1 sends status 3 and any other kind sends 0. Directly connected receivers run before
    // this method returns.
    emit StatusChanged(kind == 1 ? 3 : 0);
    return 0;
}

int TestObject::TestInterface(const QByteArray& data)
{
    // Replaces the earlier bytes, so TestGetData gives the latest call's data. Reading does not
    // clear it.
    m_blob = data;
    return 0;
}

int TestObject::TestGetData(QByteArray& data)
{
    data = m_blob;
    return 0;
}

int TestObject::ReadRegString(const QString&, const QString& name, QString& text)
{
    // An unknown name gives an empty text and still answers 0, so the result code can't tell a
    // missing value from an empty one.
    text = name == QLatin1String("UserName") ? QStringLiteral("ana@example.com") : QString();
    return 0;
}

int TestObject::ReadRegDword(const QString&, const QString& name, uint& value)
{
    value = name == QLatin1String("SignIn_Flag") ? 1 : 0;
    return 0;
}

int TestObject::ReadOptionAdvancedData(AdvancedRecord& options)
{
    // Gives 0, 1, 0, 1 and so on: neighbouring flags differ, so a list shifted by one place shows.
    for (int i = 0; i < 8; ++i)
        options.flags[i] = i % 2;
    options.proxyAddress = QStringLiteral("proxy.example");
    options.proxyPort = QStringLiteral("3128");
    options.userName = QStringLiteral("User");
    return 0;
}

int TestObject::QueryHistoryDetail(const QString&, int, uint& mask, int& count,
                                   HistoryDetailList& details)
{
    // Still reading: S_FALSE with nothing set.
    mask = 0;
    // Clears what the caller passed in, so no rows from an earlier call can be taken for an
    // answer.
    count = 0;
    details.clear();
    return 1;
}

int TestObject::AddNewFolder(int, const QByteArray&)
{
    return 0;
}

int TestObject::AnswerPathTooLong(int, int&)
{
    return 0;
}

int TestObject::BroadcastResult(int, int, int, int, int)
{
    return 0;
}

int TestObject::ClearHistory()
{
    return 0;
}

int TestObject::GetAccountLevel(int&, int&, int&)
{
    return 0;
}

int TestObject::GetAccountSpace(const QString&, QString&, QString&, QString&, int&)
{
    return 0;
}

int TestObject::GetAllMachineInfo(uint&, QByteArray&)
{
    return 0;
}

int TestObject::GetAllTimestampInfo(const QString&, const QString&, uint&, QByteArray&)
{
    return 0;
}

int TestObject::GetBackupFolderList(uint&, QByteArray&)
{
    return 0;
}

int TestObject::GetCurrentApaterInfo(int&)
{
    return 0;
}

int TestObject::GetEmptyText(QString&, QString&, int&)
{
    return 0;
}

int TestObject::GetFilesListForOneTimestamp(const QString&, qlonglong, int, int, uint&, int&,
                                            QByteArray&)
{
    return 0;
}

int TestObject::GetQueryResult(int, QByteArray&, int&, int&, int&, int&)
{
    return 0;
}

int TestObject::GetReservedFlag(int&)
{
    return 0;
}

int TestObject::GetRestoreResultCode(uint&, int&)
{
    return 0;
}

int TestObject::GetScheduleState(int&)
{
    return 0;
}

int TestObject::GetVersionInfo(QString&, QString&, QString&)
{
    return 0;
}

int TestObject::IsFolderListLoading(const QString&, qlonglong, int, int)
{
    return 0;
}

int TestObject::NoOpTimestampCall(const QString&, qlonglong, int, int, int)
{
    return 0;
}

int TestObject::NotifyProgressCartInfo(int, QByteArray&, int&, int&, int&)
{
    return 0;
}

int TestObject::NotifyScheduleBegin()
{
    return 0;
}

int TestObject::NotifySpecialCase(int)
{
    return 0;
}

int TestObject::QueryFileVersion(const QString&, const QString&, int, int, int&)
{
    return 0;
}

int TestObject::QueryNewMachineInfo()
{
    return 0;
}

int TestObject::ReadOptionPerformanceData(PerformanceRecord&)
{
    return 0;
}

int TestObject::ReadOptionSchedulingData(SchedulingRecord&)
{
    return 0;
}

// Hands out one run, the same on each call, with count equal to the length of the list.
int TestObject::ReadSummaryHisData(int& count, HistorySummaryList& summaries)
{
    HistorySummaryRecord run;
    run.id = 4;
    run.key = QStringLiteral("2024-01-02 03:04:05");
    run.kind = 1;
    run.elapsed = 61000;
    // Needs more than 32 bits: cut to 32 it would read 1705032704, so a narrowed field shows.
    run.size = 6000000000ull;
    run.files = 12;
    run.details = 12;
    run.firstDetail = 30;
    run.endState = 3;
    summaries = {run};
    count = 1;
    return 0;
}

int TestObject::RequestFilesListForOneTimestamp(const QString&, qlonglong, int, int)
{
    return 0;
}

int TestObject::RequestTimestampList(const QString&)
{
    return 0;
}

// Emits nothing; the signal of this name is the overload that takes a qlonglong.
int TestObject::ScheduleTimeChanged()
{
    return 0;
}

int TestObject::SetCurrentStatus(uint)
{
    return 0;
}

int TestObject::SetOptionsApply(int, qlonglong&)
{
    return 0;
}

int TestObject::StartBackUp(int, int, int, int&)
{
    return 0;
}

int TestObject::StartDownloadUpdate(const QString&, QString&, int&)
{
    return 0;
}

int TestObject::StartRestoreCmd(int)
{
    return 0;
}

int TestObject::StartRestoreJobsForLotOfFiles(const QString&, const QString&,
                                              const QDBusUnixFileDescriptor&, int&)
{
    return 0;
}

int TestObject::StopBackup(int, int&)
{
    return 0;
}

int TestObject::StopDownloadUpdate(int, int)
{
    return 0;
}

int TestObject::WriteOptionAdvancedData(AdvancedRecord)
{
    return 0;
}

int TestObject::WriteOptionPerformanceData(PerformanceRecord)
{
    return 0;
}

int TestObject::WriteOptionSchedulingData(SchedulingRecord)
{
    return 0;
}

int TestObject::WriteRegDword(const QString&, const QString&, uint)
{
    return 0;
}

int TestObject::WriteRegString(const QString&, const QString&, const QString&)
{
    return 0;
}
