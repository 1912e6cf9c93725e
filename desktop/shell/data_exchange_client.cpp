/*
 * Gives the desktop program typed calls to the backup service over a D-Bus connection of its own.
 * Connect opens the connection and creates m_proxy, through which the calls go; until then they
 * return NotConnectedResult(). Advise, called after Connect, subscribes to the service's events.
 * Await waits for a reply and turns a D-Bus error, or the code in the reply's first argument, into
 * a ServiceResult. Output parameters are written only from a valid reply, so otherwise they keep
 * the values the caller gave them.
 */
#include "desktop/shell/data_exchange_client.h"

#include <atomic>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusServiceWatcher>
#include <QtDBus/QDBusUnixFileDescriptor>

#include "desktop/shell/control_interface_proxy.h"
#include "desktop/shell/dbus_conversions.h"
#include "platform/locations.h"

namespace velmo::desktop
{

namespace
{

// An address from the platform layer takes precedence over the standard system bus. Qt files the
// connection under the given name, which is how it is found again for disconnecting.
QDBusConnection OpenBus(const QString& name)
{
    const std::string address = platform::SystemBusAddress();
    if (!address.empty())
        return QDBusConnection::connectToBus(QString::fromStdString(address), name);
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
}

// Whether the service runs or the bus can start it.
bool ServiceReachable(const QDBusConnection& bus)
{
    QDBusConnectionInterface* busInterface = bus.interface();
    if (busInterface == nullptr)
        return false;
    // A running service is looked for first. One that is merely activatable also counts, because
    // the bus starts it when the first call arrives.
    const QDBusReply<bool> owned = busInterface->isServiceRegistered(kServiceName);
    if (owned.isValid() && owned.value())
        return true;
    const QDBusReply<QStringList> activatable = busInterface->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kServiceName);
}

bool OnMainThread()
{
    // Without an application object there is no event loop to run, so the caller is treated as a
    // worker and blocks.
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

// A worker simply blocks. The main thread goes on painting and running its timers and queued
// work until the reply or the call's time-out; clicks and keys wait for the answer.
void WaitForReply(QDBusPendingCall& call)
{
    if (call.isFinished() || !OnMainThread()) {
        call.waitForFinished();
        return;
    }
    QDBusPendingCallWatcher watcher(call);
    // Timers and queued work can call into this client again while the loop runs. The waiting
    // method holds its own reply and reads nothing more from m_proxy, so a Connect made meanwhile
    // doesn't pull the proxy from under it.
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // A quit() that comes before exec() has no effect, so the loop is entered only while the reply
    // is still outstanding.
    if (!watcher.isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The loop can also end early, for instance when the application quits; this makes sure the
    // reply is complete before anyone reads it.
    call.waitForFinished();
}

// Waits for the reply; false with the failure in result when there is no valid reply.
template <typename... T> bool Await(QDBusPendingReply<int, T...>& reply, ServiceResult& result)
{
    WaitForReply(reply);
    // A reply whose argument types don't match the template counts as an error here too, and ends
    // as kE_FAIL.
    if (reply.isError()) {
        result = ResultFromHr(HrFromDBusError(reply.error()));
        return false;
    }
    // True means only that a reply arrived. The service's own code may still report a failure, and
    // the callers then copy the outputs all the same, so result has to be checked before they are
    // relied on.
    result = ResultFromHr(reply.template argumentAt<0>());
    return true;
}

// For calls whose reply carries nothing but the result code.
template <typename... T> ServiceResult HrOnly(QDBusPendingReply<int, T...> reply)
{
    ServiceResult result;
    Await(reply, result);
    return result;
}

} // namespace

int32_t HrFromDBusError(const QDBusError& error)
{
    switch (error.type()) {
    // Only a service that is gone (no owner of the name, no bus) counts as lost; a call that
    // got no reply in time failed on its own, and the service may well answer the next.
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
        return kRpcServerUnavailable;
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return kE_FAIL;
    case QDBusError::Disconnected:
        return kObjectDisconnected;
    case QDBusError::AccessDenied:
        return kE_ACCESSDENIED;
    case QDBusError::InvalidArgs:
        return kE_INVALIDARG;
    default:
        break;
    }
    // These errors have no type of their own in Qt and are known by name only. The prefix takes in
    // the whole family of errors the bus reports when it can't start the service, which therefore
    // counts as lost.
    const QString name = error.name();
    if (name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")))
        return kRpcServerUnavailable;
    return kE_FAIL;
}

CDataExchangeClient::CDataExchangeClient(QObject* parent) : QObject(parent)
{
    // Connections are shared by name across the process, so two clients with one name would share
    // a connection and the first to go would cut off the other. The counter gives velmo-client-1,
    // velmo-client-2 and so on, and is atomic because clients can be made on several threads.
    static std::atomic<unsigned> counter{0};
    m_connectionName = QStringLiteral("velmo-client-%1").arg(++counter);
    // The record types must be known to Qt D-Bus before a call can pack or unpack them.
    RegisterControlInterfaceTypes();
}

CDataExchangeClient::~CDataExchangeClient()
{
    // The watcher and the proxy both use the connection, so they go before it is closed.
    m_ownerWatch.reset();
    m_proxy.reset();
    QDBusConnection::disconnectFromBus(m_connectionName);
}

// Returns 0 when connected and 1 otherwise. After a failure m_proxy stays empty, so later calls
// report not connected instead of reaching for an old proxy.
int CDataExchangeClient::Connect()
{
    // A second attempt starts from a fresh connection, not a dead one kept under the name.
    m_ownerWatch.reset();
    m_proxy.reset();
    // The subscriptions belonged to the old connection, so Advise has to be called again after
    // each Connect.
    m_advised = false;
    QDBusConnection::disconnectFromBus(m_connectionName);
    QDBusConnection bus = OpenBus(m_connectionName);
    if (!bus.isConnected() || !ServiceReachable(bus))
        return 1;
    m_proxy = std::make_unique<OrgVelmoIResultInterface>(kServiceName, kServicePath, bus);
    // This limit also bounds how long WaitForReply can hold its caller, as a call that runs out of
    // time finishes with an error.
    m_proxy->setTimeout(kCallTimeoutMs);
    // Only the main thread's client runs an event loop to hear it.
    if (OnMainThread()) {
        m_ownerWatch = std::make_unique<QDBusServiceWatcher>(
            kServiceName, bus, QDBusServiceWatcher::WatchForUnregistration);
        connect(m_ownerWatch.get(), &QDBusServiceWatcher::serviceUnregistered, this,
                &CDataExchangeClient::serviceLost);
    }
    return 0;
}

// Returns whether the events are subscribed. A repeated call returns early, because connecting a
// slot twice would deliver each event twice; without a proxy the answer is false.
bool CDataExchangeClient::Advise()
{
    if (!m_proxy || m_advised)
        return m_advised;
    QDBusConnection bus = m_proxy->connection();
    // The slots are named as text, so a renamed slot or a changed parameter type still compiles
    // and only shows as a connect that returns false. The first failure skips the rest and leaves
    // m_advised false.
    const bool ok = bus.connect(kServiceName, kServicePath, kEventInterface, "StatusChanged", this,
                                SLOT(OnStatusChanged(int))) &&
                    bus.connect(kServiceName, kServicePath, kEventInterface, "ScheduleBegin", this,
                                SLOT(OnScheduleBegin())) &&
                    bus.connect(kServiceName, kServicePath, kEventInterface, "ScheduleTimeChanged",
                                this, SLOT(OnScheduleTimeChanged(qlonglong))) &&
                    bus.connect(kServiceName, kServicePath, kEventInterface, "SpecialCase", this,
                                SLOT(OnSpecialCase(int)));
    m_advised = ok;
    return ok;
}

// Returns from the method that uses it, so it must stand before the first use of m_proxy and fits
// only methods that return a ServiceResult.
#define VELMO_REQUIRE_PROXY()                                                                      \
    if (!m_proxy)                                                                                  \
    return NotConnectedResult()

// The five numbers go out unchanged and in this order; nothing here checks their range.
ServiceResult CDataExchangeClient::BroadcastResult(int32_t kind, int32_t v1, int32_t v2, int32_t v3,
                                                   int32_t v4)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->BroadcastResult(kind, v1, v2, v3, v4));
}

ServiceResult CDataExchangeClient::NotifyStatusChanged(int32_t kind)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->NotifyStatusChanged(kind));
}

ServiceResult CDataExchangeClient::NotifyScheduleBegin()
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->NotifyScheduleBegin());
}

ServiceResult CDataExchangeClient::ScheduleTimeChanged()
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->ScheduleTimeChanged());
}

ServiceResult CDataExchangeClient::NotifySpecialCase(int32_t caseCode)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->NotifySpecialCase(caseCode));
}

// timeoutMs is an argument for the service. It doesn't change how long this call waits, which
// stays at the limit set in Connect.
ServiceResult CDataExchangeClient::SignIn(const std::u16string& email,
                                          const std::u16string& password, int32_t timeoutMs,
                                          int32_t remember, int32_t& started)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->SignIn(ToQString(email), ToQString(password), timeoutMs, remember);
    ServiceResult result;
    if (Await(reply, result))
        started = reply.argumentAt<1>();
    return result;
}

ServiceResult CDataExchangeClient::GetSignInResult(SignInResultData& data, int32_t& flag)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetSignInResult();
    ServiceResult result;
    if (Await(reply, result)) {
        // The mask tells which outputs the reply really carries: bit 0 for data, bit 1 for flag. A
        // mask of 2 sets flag and leaves data as the caller had it; 3 sets both.
        const uint mask = reply.argumentAt<1>();
        if (mask & 1u)
            data = FromRecord(reply.argumentAt<2>());
        if (mask & 2u)
            flag = reply.argumentAt<3>();
    }
    return result;
}

// nextSchedule takes the second reply argument, after the result code at position 0.
ServiceResult CDataExchangeClient::SetOptionsApply(int32_t reload, int64_t& nextSchedule)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->SetOptionsApply(reload);
    ServiceResult result;
    if (Await(reply, result))
        nextSchedule = reply.argumentAt<1>();
    return result;
}

// The folder list is passed on as plain bytes; its layout is neither read nor checked here.
ServiceResult CDataExchangeClient::AddNewFolder(int32_t reserved, const Bytes& folderList)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->AddNewFolder(reserved, ToByteArray(folderList)));
}

ServiceResult CDataExchangeClient::GetBackupFolderList(Bytes& folderList)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetBackupFolderList();
    ServiceResult result;
    // The order of the test matters: the mask may be read only once Await has confirmed a reply.
    // With bit 0 clear the caller's list keeps its old content and isn't emptied.
    if (Await(reply, result) && (reply.argumentAt<1>() & 1u))
        folderList = FromByteArray(reply.argumentAt<2>());
    return result;
}

ServiceResult CDataExchangeClient::StartBackUp(int32_t a1, int32_t a2, int32_t a3, int32_t& out)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->StartBackUp(a1, a2, a3);
    ServiceResult result;
    if (Await(reply, result))
        out = reply.argumentAt<1>();
    return result;
}

// Brings back the result code alone; GetAllMachineInfo is the call that returns a machine list.
ServiceResult CDataExchangeClient::QueryNewMachineInfo()
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->QueryNewMachineInfo());
}

ServiceResult CDataExchangeClient::GetAllMachineInfo(Bytes& machineList)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetAllMachineInfo();
    ServiceResult result;
    if (Await(reply, result) && (reply.argumentAt<1>() & 1u))
        machineList = FromByteArray(reply.argumentAt<2>());
    return result;
}

// Brings back no timestamps, only the code; they are read with GetAllTimestampInfo, which takes
// the machine's name as well.
ServiceResult CDataExchangeClient::RequestTimestampList(const std::u16string& machineGuid)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->RequestTimestampList(ToQString(machineGuid)));
}

ServiceResult CDataExchangeClient::GetAllTimestampInfo(const std::u16string& machineGuid,
                                                       const std::u16string& machineName,
                                                       Bytes& timestampList)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetAllTimestampInfo(ToQString(machineGuid), ToQString(machineName));
    ServiceResult result;
    // A clear bit 0 leaves timestampList untouched, so a caller that reuses one buffer for several
    // machines should empty it first.
    if (Await(reply, result) && (reply.argumentAt<1>() & 1u))
        timestampList = FromByteArray(reply.argumentAt<2>());
    return result;
}

// Despite the question in the name there is no output parameter: the answer can come only through
// the result code.
ServiceResult CDataExchangeClient::IsFolderListLoading(const std::u16string& machineGuid,
                                                       int64_t time, int32_t page, int32_t pageSize)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->IsFolderListLoading(ToQString(machineGuid), time, page, pageSize));
}

// Makes a full round trip like the other calls and can fail in the same ways, though only a code
// comes back.
ServiceResult CDataExchangeClient::NoOpTimestampCall(const std::u16string& machineGuid,
                                                     int64_t time, int32_t a1, int32_t a2,
                                                     int32_t a3)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->NoOpTimestampCall(ToQString(machineGuid), time, a1, a2, a3));
}

// Takes the same machine, time and page as GetFilesListForOneTimestamp, but that one alone hands
// back files.
ServiceResult
CDataExchangeClient::RequestFilesListForOneTimestamp(const std::u16string& machineGuid,
                                                     int64_t time, int32_t page, int32_t pageSize)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(
        m_proxy->RequestFilesListForOneTimestamp(ToQString(machineGuid), time, page, pageSize));
}

ServiceResult CDataExchangeClient::GetFilesListForOneTimestamp(const std::u16string& machineGuid,
                                                               int64_t time, int32_t page,
                                                               int32_t pageSize,
                                                               int32_t& totalFiles, Bytes& fileList)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetFilesListForOneTimestamp(ToQString(machineGuid), time, page, pageSize);
    ServiceResult result;
    if (Await(reply, result)) {
        // Bit 0 covers the total and bit 1 the list, each on its own. With a mask of 1 the total
        // is new while fileList still holds what it held before, perhaps another page.
        const uint mask = reply.argumentAt<1>();
        if (mask & 1u)
            totalFiles = reply.argumentAt<2>();
        if (mask & 2u)
            fileList = FromByteArray(reply.argumentAt<3>());
    }
    return result;
}

// The version query is addressed by machine and path; a1 and a2 are handed over as they come.
ServiceResult CDataExchangeClient::QueryFileVersion(const std::u16string& machineGuid,
                                                    const std::u16string& filePath, int32_t a1,
                                                    int32_t a2, int32_t& out)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->QueryFileVersion(ToQString(machineGuid), ToQString(filePath), a1, a2);
    ServiceResult result;
    if (Await(reply, result))
        out = reply.argumentAt<1>();
    return result;
}

ServiceResult CDataExchangeClient::StartRestoreJobsForLotOfFiles(const std::u16string& machineGuid,
                                                                 const std::u16string& machineName,
                                                                 int restoreListFd,
                                                                 int32_t& refused)
{
    VELMO_REQUIRE_PROXY();
    // The list travels as an open file descriptor instead of bytes in the message.
    // QDBusUnixFileDescriptor duplicates the one it is given, so the caller still owns
    // restoreListFd and has to close it.
    auto reply = m_proxy->StartRestoreJobsForLotOfFiles(
        ToQString(machineGuid), ToQString(machineName), QDBusUnixFileDescriptor(restoreListFd));
    ServiceResult result;
    if (Await(reply, result))
        refused = reply.argumentAt<1>();
    return result;
}

ServiceResult CDataExchangeClient::StartDownloadUpdate(const std::u16string& version,
                                                       std::u16string& installerPath,
                                                       int32_t& refused)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->StartDownloadUpdate(ToQString(version));
    ServiceResult result;
    // Path and refusal are copied from the same reply, so refused should be looked at before
    // installerPath is used.
    if (Await(reply, result)) {
        installerPath = FromQString(reply.argumentAt<1>());
        refused = reply.argumentAt<2>();
    }
    return result;
}

// pending comes from the service's reply to this answer; the client keeps no record of open
// questions itself.
ServiceResult CDataExchangeClient::AnswerPathTooLong(int32_t answer, int32_t& pending)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->AnswerPathTooLong(answer);
    ServiceResult result;
    if (Await(reply, result))
        pending = reply.argumentAt<1>();
    return result;
}

ServiceResult CDataExchangeClient::GetAccountLevel(int32_t& level, int32_t& second, int32_t& third)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetAccountLevel();
    ServiceResult result;
    // All three values come from one reply, so they belong together and never mix old and new.
    if (Await(reply, result)) {
        level = reply.argumentAt<1>();
        second = reply.argumentAt<2>();
        third = reply.argumentAt<3>();
    }
    return result;
}

// The second parameter is sent along despite its name, because the remote method takes two
// arguments.
ServiceResult CDataExchangeClient::StopDownloadUpdate(int32_t request, int32_t unused)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->StopDownloadUpdate(request, unused));
}

ServiceResult CDataExchangeClient::GetRestoreResultCode(int32_t& code)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetRestoreResultCode();
    ServiceResult result;
    // When bit 0 is clear, code stays as it was while the result can still be a success. A caller
    // that must tell the two apart should preset code to a value of its own.
    if (Await(reply, result) && (reply.argumentAt<1>() & 1u))
        code = reply.argumentAt<2>();
    return result;
}

ServiceResult CDataExchangeClient::StartRestoreCmd(int32_t command)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->StartRestoreCmd(command));
}

// Named like a notification, yet it reads: type goes out, and a list with three numbers comes
// back.
ServiceResult CDataExchangeClient::NotifyProgressCartInfo(int32_t type, Bytes& progressList,
                                                          int32_t& o1, int32_t& o2, int32_t& o3)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->NotifyProgressCartInfo(type);
    ServiceResult result;
    if (Await(reply, result)) {
        // No mask guards this reply, so an empty list replaces the caller's old one.
        progressList = FromByteArray(reply.argumentAt<1>());
        o1 = reply.argumentAt<2>();
        o2 = reply.argumentAt<3>();
        o3 = reply.argumentAt<4>();
    }
    return result;
}

// kind is the only thing sent; the list and the four numbers are taken from reply positions 1 to 5
// and overwritten together, without a mask.
ServiceResult CDataExchangeClient::GetQueryResult(int32_t kind, Bytes& list, int32_t& o1,
                                                  int32_t& o2, int32_t& o3, int32_t& o4)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetQueryResult(kind);
    ServiceResult result;
    if (Await(reply, result)) {
        list = FromByteArray(reply.argumentAt<1>());
        o1 = reply.argumentAt<2>();
        o2 = reply.argumentAt<3>();
        o3 = reply.argumentAt<4>();
        o4 = reply.argumentAt<5>();
    }
    return result;
}

// Returns once the service has answered the request; whatever the answer says beyond the result
// code is in out.
ServiceResult CDataExchangeClient::StopBackup(int32_t type, int32_t& out)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->StopBackup(type);
    ServiceResult result;
    if (Await(reply, result))
        out = reply.argumentAt<1>();
    return result;
}

// Used and total space arrive as text and are handed on as text, so a caller that wants to
// calculate with them has to parse them.
ServiceResult CDataExchangeClient::GetAccountSpace(const std::u16string& email,
                                                   std::u16string& used, std::u16string& total,
                                                   std::u16string& serverName, int32_t& out)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetAccountSpace(ToQString(email));
    ServiceResult result;
    if (Await(reply, result)) {
        used = FromQString(reply.argumentAt<1>());
        total = FromQString(reply.argumentAt<2>());
        serverName = FromQString(reply.argumentAt<3>());
        out = reply.argumentAt<4>();
    }
    return result;
}

// All three texts are replaced together, an empty one included, since the reply has no mask to
// mark absent values.
ServiceResult CDataExchangeClient::GetVersionInfo(std::u16string& displayVersion,
                                                  std::u16string& serverName,
                                                  std::u16string& webServerName)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetVersionInfo();
    ServiceResult result;
    if (Await(reply, result)) {
        displayVersion = FromQString(reply.argumentAt<1>());
        serverName = FromQString(reply.argumentAt<2>());
        webServerName = FromQString(reply.argumentAt<3>());
    }
    return result;
}

// The value is unsigned here and on the bus, so the highest bit passes through without turning
// negative.
ServiceResult CDataExchangeClient::SetCurrentStatus(uint32_t value)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->SetCurrentStatus(value));
}

ServiceResult CDataExchangeClient::ReadSummaryHisData(int32_t& count,
                                                      std::vector<CSummaryFileData>& summaries)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->ReadSummaryHisData();
    ServiceResult result;
    if (Await(reply, result)) {
        count = reply.argumentAt<1>();
        // Cleared only after a valid reply, so a failed call keeps the summaries already loaded.
        // Without the clear, a second read would append to the first. count is the service's own
        // figure and isn't compared with the number of records.
        summaries.clear();
        for (const HistorySummaryRecord& record : reply.argumentAt<2>())
            summaries.push_back(FromRecord(record));
    }
    return result;
}

ServiceResult CDataExchangeClient::QueryHistoryDetail(const std::u16string& runKey,
                                                      int32_t backupFlag, int32_t& count,
                                                      std::vector<CHistoryFileData>& details)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->QueryHistoryDetail(ToQString(runKey), backupFlag);
    ServiceResult result;
    if (Await(reply, result)) {
        // Bit 0 announces the count and bit 1 the records. With only bit 0 set, count changes and
        // details keeps its earlier content.
        const uint mask = reply.argumentAt<1>();
        if (mask & 1u)
            count = reply.argumentAt<2>();
        if (mask & 2u) {
            // Straight into the records, one at a time: a run can list a hundred thousand
            // files.
            details.clear();
            // argumentAt(3) without a template type returns the argument still packed. The typed
            // form would first build the complete list of records, and converting it would need a
            // second one beside it.
            const QDBusArgument records = qvariant_cast<QDBusArgument>(reply.argumentAt(3));
            records.beginArray();
            while (!records.atEnd()) {
                HistoryDetailRecord record;
                // Each read moves on to the next record, which is what brings atEnd() closer. The
                // reads have to stay between beginArray() and endArray(), in the order the records
                // were packed.
                records >> record;
                details.push_back(FromRecord(record));
            }
            records.endArray();
        }
    }
    return result;
}

// Clears nothing on the client side: summaries and details read earlier stay with the caller until
// read again.
ServiceResult CDataExchangeClient::ClearHistory()
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->ClearHistory());
}

// The text parameter has no name and isn't sent, so its value makes no difference to the call. The
// same holds for the five option methods that follow.
ServiceResult CDataExchangeClient::ReadOptionSchedulingData(const std::u16string&,
                                                            SchedulingOptionsData& data)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->ReadOptionSchedulingData();
    ServiceResult result;
    if (Await(reply, result))
        data = FromRecord(reply.argumentAt<1>());
    return result;
}

ServiceResult CDataExchangeClient::ReadOptionPerformanceData(const std::u16string&,
                                                             PerformanceOptionsData& data)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->ReadOptionPerformanceData();
    ServiceResult result;
    // The whole struct is replaced, so edits the caller has made in data but not yet written are
    // lost.
    if (Await(reply, result))
        data = FromRecord(reply.argumentAt<1>());
    return result;
}

// Like its two neighbours, it has no mask: a valid reply always carries a full record.
ServiceResult CDataExchangeClient::ReadOptionAdvancedData(const std::u16string&,
                                                          AdvancedOptionsData& data)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->ReadOptionAdvancedData();
    ServiceResult result;
    if (Await(reply, result))
        data = FromRecord(reply.argumentAt<1>());
    return result;
}

// The complete record goes out with no mark on what changed, so fields the caller never filled are
// sent as well. To change one setting, start from a struct that has been read.
ServiceResult CDataExchangeClient::WriteOptionSchedulingData(const std::u16string&,
                                                             const SchedulingOptionsData& data)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->WriteOptionSchedulingData(ToRecord(data)));
}

// Only the performance record is sent, so options edited on several pages need one call for each
// group.
ServiceResult CDataExchangeClient::WriteOptionPerformanceData(const std::u16string&,
                                                              const PerformanceOptionsData& data)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->WriteOptionPerformanceData(ToRecord(data)));
}

// Success means that the service answered with a success code; the caller's data isn't read back
// or refreshed.
ServiceResult CDataExchangeClient::WriteOptionAdvancedData(const std::u16string&,
                                                           const AdvancedOptionsData& data)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->WriteOptionAdvancedData(ToRecord(data)));
}

// Whatever its name suggests, both texts and the value are overwritten with what the reply holds.
ServiceResult CDataExchangeClient::GetEmptyText(std::u16string& text1, std::u16string& text2,
                                                int32_t& value)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetEmptyText();
    ServiceResult result;
    if (Await(reply, result)) {
        text1 = FromQString(reply.argumentAt<1>());
        text2 = FromQString(reply.argumentAt<2>());
        value = reply.argumentAt<3>();
    }
    return result;
}

// The flag is passed through unread; no other method here depends on it.
ServiceResult CDataExchangeClient::GetReservedFlag(int32_t& flag)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetReservedFlag();
    ServiceResult result;
    if (Await(reply, result))
        flag = reply.argumentAt<1>();
    return result;
}

ServiceResult CDataExchangeClient::GetCurrentApaterInfo(int32_t& offline)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetCurrentApaterInfo();
    ServiceResult result;
    // The number is handed on as it arrives and isn't reduced to 0 or 1.
    if (Await(reply, result))
        offline = reply.argumentAt<1>();
    return result;
}

// Key and name go to the service, which does the lookup; this process opens no store itself. text
// is overwritten by any valid reply, even one with a failure code.
ServiceResult CDataExchangeClient::ReadRegString(const std::u16string& key,
                                                 const std::u16string& name, std::u16string& text)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->ReadRegString(ToQString(key), ToQString(name));
    ServiceResult result;
    if (Await(reply, result))
        text = FromQString(reply.argumentAt<1>());
    return result;
}

// The three texts share one type, so swapped arguments would compile; the order is key, name,
// text.
ServiceResult CDataExchangeClient::WriteRegString(const std::u16string& key,
                                                  const std::u16string& name,
                                                  const std::u16string& text)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->WriteRegString(ToQString(key), ToQString(name), ToQString(text)));
}

// A value of 0 can be a stored number or simply the caller's own preset, so the result decides
// whether value counts.
ServiceResult CDataExchangeClient::ReadRegDword(const std::u16string& key,
                                                const std::u16string& name, uint32_t& value)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->ReadRegDword(ToQString(key), ToQString(name));
    ServiceResult result;
    if (Await(reply, result))
        value = reply.argumentAt<1>();
    return result;
}

// The type is fixed by the method, not by the data: a text value needs WriteRegString instead.
ServiceResult CDataExchangeClient::WriteRegDword(const std::u16string& key,
                                                 const std::u16string& name, uint32_t value)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->WriteRegDword(ToQString(key), ToQString(name), value));
}

// Sends the bytes as given, an empty array included, and gets only the code back.
ServiceResult CDataExchangeClient::TestInterface(const Bytes& data)
{
    VELMO_REQUIRE_PROXY();
    return HrOnly(m_proxy->TestInterface(ToByteArray(data)));
}

// The counterpart that fetches bytes; any valid reply replaces the old content of data.
ServiceResult CDataExchangeClient::TestGetData(Bytes& data)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->TestGetData();
    ServiceResult result;
    if (Await(reply, result))
        data = FromByteArray(reply.argumentAt<1>());
    return result;
}

// Asks the service each time, since the client caches no state, so a frequent caller pays for a
// round trip per call.
ServiceResult CDataExchangeClient::GetScheduleState(int32_t& state)
{
    VELMO_REQUIRE_PROXY();
    auto reply = m_proxy->GetScheduleState();
    ServiceResult result;
    if (Await(reply, result))
        state = reply.argumentAt<1>();
    return result;
}

} // namespace velmo::desktop
