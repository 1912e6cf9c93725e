#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/request_service.h"
#include "server/file_list_reader.h"
#include "server/network_records.h"

class COnlineLoginManager;
class CTCPSocket;
class ProtocolEnvironment;

// A requester's result routine. Its value is ignored.
using NetworkCallback = std::function<int(CONAccessResults*)>;

// The numbered messages of the network manager.
enum NetworkMessage : std::uint32_t {
    MESSAGE_CREATEBUS = 101,
    MESSAGE_RENAMEBUS = 102,
    MESSAGE_REQBUSTIMESTAMP = 104,
    MESSAGE_REQFILEVERSION = 105,
    MESSAGE_UPLOADUNCHANGEDLIST = 106,
    MESSAGE_UPLOADFOLDERLIST = 107,
    MESSAGE_REQMACHINELIST = 108,
    MESSAGE_REQTIMESTAMP = 109,
    MESSAGE_REQFOLDERLIST = 110,
    MESSAGE_REQFILELIST = 111,
    MESSAGE_FILEVERSIONS = 112,
    MESSAGE_REQONEPAGEFILELIST = 113,
    MESSAGE_REQSIGNATUREOFFILE = 114,
};

// A requester's routine with a once-flag: whichever of a refusal and the handler reports first
// is the only report, so every message is called back exactly once.
class NetworkCallbackOnce
{
  public:
    NetworkCallbackOnce() = default;
    NetworkCallbackOnce(const NetworkCallbackOnce&) = delete;
    NetworkCallbackOnce& operator=(const NetworkCallbackOnce&) = delete;

    // Both set by the requester before the message is sent, never later.
    void SetCallback(NetworkCallback callback) { m_callback = std::move(callback); }
    void SetArgument(std::uint32_t argument) { m_argument = argument; }
    std::uint32_t Argument() const { return m_argument; }

    // Calls the routine with results unless it was called before. True when this call did.
    bool Report(CONAccessResults& results);
    // Reports result code 0 with nothing else.
    bool Refuse(std::uint32_t handle = 0);
    bool Reported() const { return m_reported.load(); }

  private:
    NetworkCallback m_callback;
    std::uint32_t m_argument = 0;
    std::atomic<bool> m_reported{false};
};

// Where the manager sends its requests and how it paces its retries.
struct NetworkManagerSettings {
    std::u16string serverName; // the API server host, "host" or "host:port"
    // Repeated messages (108, 109, 113): attempts the server refused, and the pause between
    // attempts that doubles from the first value up to the second. An attempt that did not
    // reach the server is not counted: those messages, and the signature, folder-list and
    // version queries, are asked again until the server answers or a stop comes.
    int repeatAttempts = 10;
    std::uint32_t firstRetryPauseMs = 1000;
    std::uint32_t maxRetryPauseMs = 30000;
    // The unchanged-file list: failed block sends allowed over the whole list, and the pause
    // after each failure.
    int unchangedListBudget = 10;
    std::uint32_t unchangedListRetryPauseMs = 1000;
};

// Carries the service's requests to the network-manager endpoint "/client/networkmanager.php":
// backup sets, the lists of machines, restore points, folders, files and versions, a file's
// signature, and the folder and unchanged-file lists of a backup run. A Service of a pool of up
// to ten workers that stay for the next message (model 4); each message runs on one worker,
// which answers the requester with a request handle and later calls the requester's routine
// exactly once with the outcome: 1 success, 0 failure or refusal, 3 the computer was deleted on
// the server.
//
// Requesters use RequestMessage (a thread of the thread table, as Service::Request needs):
//   108: callback, argument, time-out
//   101, 102: backup-set GUID, backup-set name, callback, argument, time-out
//   104: backup-set GUID, backup-set name, page, rows, callback, argument, time-out
//   105: backup-set GUID, file path, page, rows, callback, argument, time-out
//   106: unchanged-file list document (UTF-8 std::string, moved in to spare a copy), backup
//        time (u32), callback, argument, time-out
//   107: backup time, std::vector<CFolderItem>, callback, argument, time-out
//   109, 110, 111: machine GUID, backup-set GUID, time, callback, argument, time-out
//   112: machine GUID, backup-set GUID, file path, page, rows, callback, argument, time-out
//   113: machine GUID, backup-set GUID, time, page, rows, callback, argument, time-out
//   114: machine GUID, file path, callback, argument, time-out
// Texts may be any UTF-16 text type, numbers any integer type, the callback anything callable
// with a CONAccessResults*. The time-out is in milliseconds, -1 for the transport's default.
//
// The folder-list (107), signature (114) and unchanged-list (106) messages keep a connection of
// the manager between messages; a second concurrent message of a kind takes one of its own.
// Only the worker that owns a connection closes it; other threads only break it off.
//
// Lock order: the registry lock is taken alone and never held across an exchange, a wait or a
// requester's routine.
class COnlineNetworkManager : public Service
{
  public:
    static constexpr std::uint32_t kWorkers = 10;
    static constexpr std::uint32_t kIndexBuckets = 4999;
    static constexpr std::int32_t kDefaultTimeOutMs = 240000;
    // Session expired: a repeated message ends at once.
    static constexpr std::int32_t kSessionExpired = 22;

    COnlineNetworkManager(COnlineLoginManager& login, ProtocolEnvironment* environment,
                          NetworkManagerSettings settings);
    // Stops, then waits for every worker still inside a message.
    ~COnlineNetworkManager() override;

    // Sends a message; the handle (non-zero) when a worker took it, else 0. A refused message
    // (not signed in, unknown, paused or stopped service) is called back with 0 before this
    // returns, unless its worker already did; so call it holding no lock its callback takes.
    template <typename... Args> int RequestMessage(std::uint32_t message, Args&&... args)
    {
        auto once = std::make_shared<NetworkCallbackOnce>();
        const std::size_t argumentAt = CallbackPosition(message) + 1;
        std::size_t index = 0;
        (NoteArgument(*once, index++, argumentAt, args), ...);
        const int handle = Request(message, Normalized(std::forward<Args>(args), once)...);
        if (handle == 0)
            once->Refuse();
        return handle;
    }

    // Breaks off every message in flight, then stops the service.
    int Stop() override;
    int Start(std::uint32_t buckets) override;

    // Breaks off a running unchanged-file list upload, which then ends with 0 (backup pause and
    // cancel).
    void Util_CloseSocket();
    // Breaks off running folder-list uploads and signature queries (the scanner's stop).
    void Util_CloseScanSockets();

    // Position of the callback among a message's arguments (after the message number).
    static std::size_t CallbackPosition(std::uint32_t message);
    // "COnlineNetworkManager::MESSAGE_..." or "COnlineNetworkManager::UNKNOWN".
    static std::u16string WorkerName(std::uint32_t message);

    // Messages running now.
    std::size_t InFlightCount();

  protected:
    int Service_Handler(std::uint32_t requester, const ServiceRequest& request) override;

  private:
    struct ActiveRequest;
    struct KeptSocket;
    class Exchanger;

    template <typename T>
    static void NoteArgument(NetworkCallbackOnce& once, std::size_t index, std::size_t argumentAt,
                             const T& value)
    {
        using D = std::decay_t<T>;
        if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
            if (index == argumentAt)
                once.SetArgument(static_cast<std::uint32_t>(value));
        }
    }
    // Callables become the shared once-routine, integers int64_t, texts std::u16string, a
    // UTF-8 document a shared one, a document written as it is sent its shared source.
    template <typename T>
    static auto Normalized(T&& value, const std::shared_ptr<NetworkCallbackOnce>& once)
    {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view>)
            return std::u16string(std::forward<T>(value)); // a handed-over text is moved
        else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
            if constexpr (std::is_array_v<std::remove_reference_t<T>>)
                return std::u16string(value); // a literal is never null
            else
                return std::u16string(value == nullptr ? u"" : value);
        }
        else if constexpr (std::is_same_v<D, std::string>)
            return UnchangedListDocument(std::make_shared<const std::string>(std::forward<T>(value)));
        else if constexpr (std::is_convertible_v<D, UnchangedListStream> &&
                           !std::is_same_v<D, std::nullptr_t>)
            return UnchangedListStream(std::forward<T>(value));
        else if constexpr (std::is_same_v<D, bool>)
            return static_cast<std::int64_t>(value ? 1 : 0);
        else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>)
            return static_cast<std::int64_t>(value);
        else if constexpr (std::is_invocable_v<D&, CONAccessResults*>) {
            once->SetCallback(NetworkCallback(std::forward<T>(value)));
            return once;
        } else
            return D(std::forward<T>(value));
    }

    uint32_t NextHandle();
    void Register(const std::shared_ptr<ActiveRequest>& request);
    void Unregister(std::uint32_t handle);
    // Sets the stop event and breaks off the connection of every running message that
    // matches (all when the predicate is empty).
    void BreakOff(const std::function<bool(std::uint32_t message)>& which);
    KeptSocket* ClaimKeptSocket(std::uint32_t message);
    void ReleaseKeptSocket(KeptSocket* kept);

    void RunMessage(ActiveRequest& request);
    void Handle_Single(ActiveRequest& request, std::uint32_t id, int connectFlag, bool copyReply);
    void Handle_Repeated(ActiveRequest& request, std::uint32_t id, bool copyReply);
    void Handle_UploadUnchangedList(ActiveRequest& request);
    void Handle_RequestFileList(ActiveRequest& request);
    // Waits up to ms; true when the message or the service is being stopped.
    bool PauseStopped(ActiveRequest& request, std::uint32_t ms);
    // Whether a single message that did not reach the server is asked again until it does.
    static bool WaitsOutAnOutage(std::uint32_t message);
    // The pause before asking again, doubled for the next time; false when a stop came (or a
    // message that may not connect while the backup is paused finds it paused).
    bool AskAgainLater(ActiveRequest& request, int connectFlag, std::uint32_t& pause);

    COnlineLoginManager& m_login;
    ProtocolEnvironment* m_environment;
    const NetworkManagerSettings m_settings;

    std::mutex m_registryLock; // guards the registry, the kept sockets' busy marks, m_inside
    std::condition_variable m_idle;
    std::map<std::uint32_t, std::shared_ptr<ActiveRequest>> m_registry;
    std::unique_ptr<KeptSocket> m_folderSocket;
    // One per worker: a scan keeps several signature queries in flight, each on a kept one.
    std::vector<std::unique_ptr<KeptSocket>> m_signatureSockets;
    std::unique_ptr<KeptSocket> m_unchangedSocket;
    std::size_t m_inside = 0; // workers inside Service_Handler
    std::uint32_t m_lastHandle = 0;
    std::atomic<bool> m_stopping{false};
};
