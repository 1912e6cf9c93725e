/*
 * Runs a backup server for tests on loopback, with sign-in on a TLS listener and the network,
 * transfer and control requests on a plain one. A network or transfer request takes one path
 * whether the library or a direct route received it: the session id gives a secret, the secret
 * opens the body, the parsed protocol id is checked against the endpoint's range, and the answer
 * is sealed with the same secret. Injected faults can replace, damage or cut that answer at set
 * points on the way. Worker threads share the store, the fault injector and a few atomic switches
 * that control requests change while the server runs.
 */
#include "tools/testserver/test_server.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "tools/testserver/keep_alive_server.h"
#include "tools/testserver/payload_cipher.h"
#include "tools/testserver/port_sharing.h"
#include "tools/testserver/protocol_handlers.h"
#include "tools/testserver/protocol_names.h"
#include "tools/testserver/request_parser.h"
#include "tools/testserver/transfer_body.h"

namespace testserver
{
namespace
{

// Both listeners bind to this address, and ServeControl compares the peer's address with it.
constexpr const char* kLoopback = "127.0.0.1";
// The client's buffers hold at most this much of one transfer-manager message.
constexpr size_t kMaxTransferBody = 102400;
// Any other request body.
constexpr size_t kMaxBody = 4u << 20;
// Connections served at once on each listener.
constexpr size_t kWorkers = 64;

std::optional<int32_t> SessionIdOf(std::string_view text)
{
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number: "12x" stops early, and a value past 32 bits sets an
    // error. Both give no id, as empty text does.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<int32_t> ReadSessionId(const httplib::Request& request)
{
    // A missing parameter reads as empty text and so becomes no id, which the answer functions
    // turn into a 403.
    return SessionIdOf(request.get_param_value("sid"));
}

void Refuse(httplib::Response& response, int status, const std::string& why)
{
    response.status = status;
    response.set_content(why + "\n", "text/plain");
}

// Refuses a request whose announced body is past its endpoint's limit, before any of the body
// is read (the library would read and discard all of it first); true when it did.
bool RefusedByAnnouncedLength(const httplib::Request& request, httplib::Response& response)
{
    // A chunked body announces no length and passes here. The library's payload limit and the size
    // test in TransferAnswer apply to it later.
    if (!request.has_header("Content-Length"))
        return false;
    const std::string text = request.get_header_value("Content-Length");
    uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    const size_t limit =
        request.path == "/client/transfermanager.php" ? kMaxTransferBody : kMaxBody;
    // Text that is no number is not refused here, but one too large for 64 bits counts as over the
    // limit. On the transfer path 102400 passes and 102401 is refused.
    if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument ||
        (ec != std::errc::result_out_of_range && length <= limit))
        return false;
    // Shared with the provider below, which runs after this function has returned.
    const auto why =
        std::make_shared<std::string>("body larger than " + std::to_string(limit) + " bytes\n");
    response.status = 413;
    response.set_header("Connection", "close");
    // The whole reply goes out, then the provider's "false" ends the connection: the unread
    // body would otherwise be taken for the next request.
    response.set_content_provider(why->size(), "text/plain",
                                  [why](size_t offset, size_t length, httplib::DataSink& sink) {
                                      sink.write(why->data() + offset, length);
                                      return false;
                                  });
    return true;
}

} // namespace

class TestServer::Impl
{
  public:
    explicit Impl(ServerOptions options) : options_(std::move(options)), store_(options_.dataFolder)
    {
        // Copied out of the options because a control request can switch both while the server
        // runs.
        chunked_ = options_.chunkedReplies;
        blocksInData_ = options_.blocksInDataPart;
        for (const auto& rule : options_.faults)
            faults_.Add(rule);
        faults_.SetBlockDelayMs(options_.blockDelayMs);
    }

    // Builds, binds and starts everything in order. A false return can come after the listener
    // threads have started, so Stop is still needed then; the destructor of TestServer calls it.
    bool Start(std::string* error)
    {
        if (!store_.Load(error, options_.accountsFile))
            return false;
        {
            // Code in this class that calls the store directly holds its mutex; the Handle
            // functions are called without it.
            std::scoped_lock lock(store_.Mutex());
            for (const auto& account : options_.seedAccounts)
                store_.PutAccount(account);
        }
        https_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(),
                                                      options_.keyFile.c_str());
        if (!https_->is_valid()) {
            *error = "cannot load the server certificate or key";
            return false;
        }
        http_ = std::make_unique<KeepAliveServer>();
        // Settings and routes are complete before the listener threads start, so those threads
        // never see them change.
        Configure(*http_);
        Configure(*https_);
        https_->Post("/client/loginmanager.php",
                     [this](const auto& q, auto& r) { Guard(q, r, &Impl::ServeLogin); });
        http_->Post("/client/networkmanager.php",
                    [this](const auto& q, auto& r) { Guard(q, r, &Impl::ServeNetwork); });
        http_->Post("/client/transfermanager.php",
                    [this](const auto& q, auto& r) { Guard(q, r, &Impl::ServeTransfer); });
        // The client's own requests to these two are served without the library's parsing
        // (about a tenth of the server's work per request).
        http_->SetDirectRoute("/client/networkmanager.php", kMaxBody,
                              [this](std::string_view sid, std::string& body, DirectReply& reply) {
                                  Reply(reply, NetworkAnswer(SessionIdOf(sid), body, false));
                              });
        http_->SetDirectRoute("/client/transfermanager.php", kMaxTransferBody,
                              [this](std::string_view sid, std::string& body, DirectReply& reply) {
                                  Reply(reply, TransferAnswer(SessionIdOf(sid), body, false));
                              });
        // The direct reply can neither be chunked nor carry a fault, so while either is wanted the
        // requests have to take the library routes registered above.
        http_->SetDirectGate([this] { return !chunked_ && faults_.Empty(); });
        http_->Post("/control",
                    [this](const auto& q, auto& r) { Guard(q, r, &Impl::ServeControl); });

        // With port 0 the system picks a free one, and the number kept here is the one actually
        // bound.
        httpPort_ = Bind(*http_, options_.httpPort);
        httpsPort_ = Bind(*https_, options_.httpsPort);
        if (httpPort_ <= 0 || httpsPort_ <= 0) {
            *error = "cannot bind the requested ports on 127.0.0.1";
            return false;
        }
        httpThread_ = std::thread([this] { http_->listen_after_bind(); });
        httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
        // A stop before the listen loops run would be lost (the server only stops a running
        // loop), so Start returns once both run.
        for (int waited = 0; !(http_->is_running() && https_->is_running()); ++waited) {
            // Sleeps of 1 ms each make this a limit of at least 10 seconds.
            if (waited == 10000) {
                *error = "the listeners did not start";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A negative port turns sharing off. It starts last because it hands connections to the
        // running plain listener and needs the bound TLS port.
        if (options_.sharedPort >= 0) {
            sharing_ = std::make_unique<PortSharing>([this](int fd) { http_->ServeConnection(fd); },
                                                     httpsPort_);
            sharedPort_ = sharing_->Start(options_.sharedPort, error);
            if (sharedPort_ < 0)
                return false;
        }
        return true;
    }

    // Usable after a Start that failed early, as the null and joinable tests show, and run again
    // by the destructor after an explicit stop.
    void Stop()
    {
        // Kept-alive connections end at once instead of at their idle time limit.
        if (http_)
            http_->EndConnections();
        // Ends before the plain listener does, since its callback passes connections to that
        // listener.
        if (sharing_)
            sharing_->Stop();
        if (http_)
            http_->stop();
        if (https_)
            https_->stop();
        // Joined only after the stop calls, because each thread stays in its listen loop until
        // then.
        if (httpThread_.joinable())
            httpThread_.join();
        if (httpsThread_.joinable())
            httpsThread_.join();
    }

    int httpPort_ = 0;
    int httpsPort_ = 0;
    int sharedPort_ = -1;
    FaultInjector faults_;
    BackupStore& Store() { return store_; }

  private:
    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);

    static void Configure(httplib::Server& server)
    {
        // Every kept-alive connection holds a worker while it is idle, and the client keeps one
        // per upload task, download task and network worker; the library's default of a few
        // workers would leave a further connection waiting for an idle one to time out. The
        // server owns and deletes the queue it gets.
        server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
        // Requests one connection may carry before the library closes it, set high so that a long
        // transfer keeps its connection.
        server.set_keep_alive_max_count(100000);
        server.set_tcp_nodelay(true);
        server.set_keep_alive_timeout(60);
        server.set_read_timeout(120, 0);
        server.set_write_timeout(120, 0);
        server.set_payload_max_length(kMaxBody);
        // Handled ends the routing with the reply already filled in, so no endpoint sees a refused
        // request.
        server.set_pre_routing_handler([](const auto& request, auto& response) {
            return RefusedByAnnouncedLength(request, response)
                       ? httplib::Server::HandlerResponse::Handled
                       : httplib::Server::HandlerResponse::Unhandled;
        });
        // A client that waits for "100 Continue" gets the refusal instead.
        server.set_expect_100_continue_handler([](const auto& request, auto& response) {
            return RefusedByAnnouncedLength(request, response) ? 413 : 100;
        });
        // Header and body go out in separate writes: without this, Nagle's algorithm and the
        // peer's delayed acknowledgement stall every reply by tens of milliseconds.
        server.set_tcp_nodelay(true);
    }

    static int Bind(httplib::Server& server, int port)
    {
        if (port == 0)
            return server.bind_to_any_port(kLoopback);
        // The library reports only success here, so the port is returned to give both branches the
        // same meaning: a port number, or a value of 0 or less on failure.
        return server.bind_to_port(kLoopback, port) ? port : -1;
    }

    // No exception leaves a handler: it becomes a 500 reply.
    void Guard(const httplib::Request& request, httplib::Response& response, Handler handler)
    {
        try {
            (this->*handler)(request, response);
        } catch (const std::exception& e) {
            // The exception's text goes to the client, so a failing test shows the reason.
            Refuse(response, 500, std::string("server error: ") + e.what());
        }
    }

    // Applies a refusal fault; true when the request was answered by it.
    bool RefusedByFault(const std::optional<FaultRule>& fault, httplib::Response& response)
    {
        if (!fault || fault->kind != FaultRule::Kind::Refuse)
            return false;
        // The rule's value is the status to send; the body stays empty.
        response.status = fault->value;
        return true;
    }

    // 216/223 and 222/224 share a name, so the parsed id is 216 or 222; a rule set for the id
    // the client sends (224 is the one-page list, told apart by its "page-number") or for its
    // twin must still fire.
    std::optional<FaultRule> TakeNetworkFault(const ProtocolRequest& request)
    {
        // At most one rule is used for a request, that of its own id first. A 222 with
        // "page-number" becomes 224 and tries 224, then 222; a 216 tries 216, then 223.
        int id = request.protocolId;
        if (id == 222 && request.Has("page-number"))
            id = 224;
        if (auto fault = faults_.Take(id))
            return fault;
        if (id == 216)
            return faults_.Take(223);
        if (id == 224)
            return faults_.Take(222);
        return std::nullopt;
    }

    // Sends the body in one of three ways: plain, cut short by a drop fault, or chunked. A drop
    // wins over chunking, because it needs an announced length to fall short of.
    void Send(httplib::Response& response, std::string body, const char* type,
              const std::optional<FaultRule>& fault)
    {
        const bool drop = fault && fault->kind == FaultRule::Kind::Drop;
        // Read once, so that a control request arriving meanwhile cannot change the choice
        // halfway.
        const bool chunked = chunked_;
        if (!drop && !chunked) {
            // What set_content does, without copying the body (a download block's is ~55 KB).
            response.body = std::move(body);
            response.set_header("Content-Type", type);
            return;
        }
        // The library calls the providers after Send has returned, so the body needs an owner that
        // their copies share.
        auto shared = std::make_shared<std::string>(std::move(body));
        if (drop) {
            // A value past the end is held to the body's size, and then the whole body goes out.
            const size_t limit = std::min(shared->size(), static_cast<size_t>(fault->value));
            // Announces the whole length, sends part of it, then closes the connection.
            response.set_content_provider(
                shared->size(), type,
                [shared, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                    // With a limit of 100 the first call writes bytes 0 to 99, and the next, at
                    // offset 100, returns false, which makes the library close the connection.
                    if (offset >= limit)
                        return false;
                    sink.write(shared->data() + offset, std::min(length, limit - offset));
                    return true;
                });
            return;
        }
        response.set_chunked_content_provider(
            type, [shared](size_t offset, httplib::DataSink& sink) {
                // A body of 10000 bytes goes out as 4096, 4096 and 1808, and the call after that
                // ends the reply.
                if (offset < shared->size())
                    sink.write(shared->data() + offset,
                               std::min<size_t>(4096, shared->size() - offset));
                else
                    sink.done();
                return true;
            });
    }

    // Returns a copy, because the session pointer may be used only while the lock is held. An
    // expired session still yields its secret; the flag is not looked at here.
    std::optional<std::string> SecretOf(int32_t sessionId)
    {
        std::scoped_lock lock(store_.Mutex());
        const Session* session = store_.FindSession(sessionId);
        if (session == nullptr)
            return std::nullopt;
        return session->secret;
    }

    void ServeLogin(const httplib::Request& request, httplib::Response& response)
    {
        std::string error;
        const auto parsed = ParseProtocolRequest(request.body, PathEncoding::None, &error);
        // Sign-in comes before any session secret exists, so its body is plain XML, protected only
        // by the TLS listener.
        if (!parsed || parsed->protocolId < 201 || parsed->protocolId > 203)
            return Refuse(response, 400, parsed ? "not a sign-in request" : error);
        const auto fault = faults_.Take(parsed->protocolId);
        if (RefusedByFault(fault, response))
            return;
        // A code fault answers without calling the handler, so the store stays unchanged.
        std::string reply = fault && fault->kind == FaultRule::Kind::Code
                                ? ResultOnlyReply(*parsed, fault->value)
                                : HandleLoginRequest(store_, *parsed);
        Send(response, std::move(reply), "application/xml", fault);
    }

    // A network or transfer request's answer, before it becomes a reply.
    struct Answer {
        int status = 200;
        std::string body;
        const char* type = "text/plain";
        std::string cookie; // Set-Cookie value, none when empty
        // Travels with the answer because its kinds act at different points: a code before the
        // handler, a rekey at encryption, a refusal or drop when the reply is sent.
        std::optional<FaultRule> fault;
    };

    // The session's secret, or for a rekey fault another one: as a reply under another
    // session's key would come.
    static std::string KeyFor(const std::string& secret, const std::optional<FaultRule>& fault)
    {
        if (!fault || fault->kind != FaultRule::Kind::Rekey || secret.empty())
            return secret;
        std::string other = secret;
        // Changes the first character to one it surely is not: "abc" becomes "Zbc" and "Zbc"
        // becomes "Ybc". The length stays the same.
        other[0] = other[0] == 'Z' ? 'Y' : 'Z';
        return other;
    }

    static Answer Refusal(int status, const std::string& why)
    {
        // Carries no fault, so an error reply is neither cut nor damaged, even when a rule was
        // already taken for the request.
        return {status, why + "\n", "text/plain", {}, {}};
    }

    void Reply(httplib::Response& response, Answer answer)
    {
        // Comes first, because an answer refused by a fault still has status 200 and an empty
        // body.
        if (RefusedByFault(answer.fault, response))
            return;
        // Errors go out as plain text, outside the chunking and fault handling in Send.
        if (answer.status != 200) {
            response.status = answer.status;
            response.set_content(answer.body, answer.type);
            return;
        }
        if (!answer.cookie.empty())
            response.set_header("Set-Cookie", answer.cookie);
        Send(response, std::move(answer.body), answer.type, answer.fault);
    }

    // The answer served without the library, where no fault waits and replies are not chunked.
    static void Reply(DirectReply& reply, Answer answer)
    {
        reply.status = answer.status;
        reply.body = std::move(answer.body);
        reply.type = answer.type;
        reply.cookie = std::move(answer.cookie);
    }

    // Faults are taken only when `withFaults`: the direct routes run while none wait.
    Answer NetworkAnswer(std::optional<int32_t> sessionId, std::string_view body, bool withFaults)
    {
        // A missing, malformed or unknown id ends in the same 403, since without a secret the body
        // cannot be opened.
        const auto secret = sessionId ? SecretOf(*sessionId) : std::nullopt;
        if (!secret)
            return Refusal(403, "unknown session");
        const auto xml = DecodeTextBody(*secret, body);
        if (!xml)
            return Refusal(400, "body does not decode with the session key");
        std::string error;
        const auto parsed = ParseProtocolRequest(*xml, PathEncoding::AllPathElements, &error);
        if (!parsed)
            return Refusal(400, error);
        if (parsed->protocolId < 213 || parsed->protocolId > 225)
            return Refusal(400, "not a network-manager request");
        // Slept before the fault is taken and with no lock held here, so other workers go on
        // meanwhile.
        if (parsed->protocolId == 219) {
            const int delay = faults_.ListBlockDelayMs();
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        Answer answer;
        // Taken only once the request has parsed and its id is in range, so a malformed request
        // uses up no rule.
        answer.fault = withFaults ? TakeNetworkFault(*parsed) : std::nullopt;
        // A refusal returns before the handler and leaves the store alone. With a drop or a rekey
        // the handler does run, so its changes stay although the client gets no usable reply.
        if (answer.fault && answer.fault->kind == FaultRule::Kind::Refuse)
            return answer;
        const std::string reply = answer.fault && answer.fault->kind == FaultRule::Kind::Code
                                      ? ResultOnlyReply(*parsed, answer.fault->value)
                                      : HandleNetworkRequest(store_, *sessionId, *parsed);
        // Only the reply uses the altered key of a rekey fault; the request was opened with the
        // real one.
        auto wire = EncodeTextBody(KeyFor(*secret, answer.fault), reply);
        if (!wire)
            return Refusal(500, "reply does not encode");
        answer.body = std::move(*wire);
        answer.type = "application/octet-stream";
        // The unchanged-list upload carries a cookie from block to block.
        if (parsed->protocolId == 219)
            answer.cookie = "VELMOLIST=" + std::to_string(*sessionId) + "; path=/";
        return answer;
    }

    void ServeNetwork(const httplib::Request& request, httplib::Response& response)
    {
        Reply(response, NetworkAnswer(ReadSessionId(request), request.body, true));
    }

    // `body` is deciphered where it lies.
    Answer TransferAnswer(std::optional<int32_t> sessionId, std::string& body, bool withFaults)
    {
        const auto secret = sessionId ? SecretOf(*sessionId) : std::nullopt;
        if (!secret)
            return Refusal(403, "unknown session");
        // Needed besides the check on the announced length, which a chunked body gets past; the
        // library's own limit is the larger one of 4 MiB.
        if (body.size() > kMaxTransferBody)
            return Refusal(413, "body larger than 102400 bytes");
        // From here on `body` holds the plain text, so a second pass over the same string would
        // fail or give garbage.
        if (!BlowfishDecryptInPlace(*secret, body))
            return Refusal(400, "body does not decrypt with the session key");
        const auto framed = ParseTransferBody(body);
        if (!framed)
            return Refusal(400, "body framing is broken");
        std::string error;
        const auto parsed =
            ParseProtocolRequest(framed->xml, PathEncoding::FirstFileFullPath, &error);
        if (!parsed)
            return Refusal(400, error);
        if (parsed->protocolId < 204 || parsed->protocolId > 212)
            return Refusal(400, "not a transfer-manager request");
        const int id = parsed->protocolId;
        // The delay applies to these three ids only; other transfer requests are answered at once.
        if (id == 205 || id == 211 || id == 212) {
            const int delay = faults_.BlockDelayMs();
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            if (id == 211) {
                // Noted before the wait, so a test can see that the block was asked for while its
                // reply is still held back.
                faults_.NoteDownloadBlock(parsed->Get("filefullpath"), parsed->Get("blockindex"));
                faults_.WaitWhileHeld(parsed->Get("blockindex"));
            }
        }
        // Comes before the fault is taken, so a block that a fault then refuses is recorded as
        // well.
        if (id == 205 && recordBlocks_)
            NoteUploadBlock(*parsed);
        Answer answer;
        answer.fault = withFaults ? faults_.Take(id) : std::nullopt;
        if (answer.fault && answer.fault->kind == FaultRule::Kind::Refuse)
            return answer;
        TransferBody reply;
        // As for network requests, a code fault skips the handler, while a drop or rekey lets it
        // change the store first.
        if (answer.fault && answer.fault->kind == FaultRule::Kind::Code)
            reply.xml = ResultOnlyReply(*parsed, answer.fault->value);
        else
            reply = HandleTransferRequest(store_, *sessionId, *parsed, framed->data,
                                          TransferOptions{blocksInData_.load()});
        // Framed first and encrypted as a whole, the reverse of the steps taken on the request.
        answer.body = WrapInTransferBody(std::move(reply.xml), reply.data);
        if (!BlowfishEncryptInPlace(KeyFor(*secret, answer.fault), answer.body))
            return Refusal(500, "reply does not encrypt");
        answer.type = "application/octet-stream";
        answer.cookie = "VELMOUPLOAD=" + std::to_string(*sessionId) + "; path=/";
        return answer;
    }

    void NoteUploadBlock(const ProtocolRequest& request)
    {
        UploadBlockSeen seen;
        seen.uploadId = static_cast<int32_t>(ParamInt(request, "clientupload-id"));
        seen.index = static_cast<int32_t>(ParamInt(request, "blockindex"));
        // Filled in before the lock is taken, so waiting for it does not shift the time. Two
        // workers may therefore append in another order than their times.
        seen.behind = KeepAliveServer::RequestsBehind();
        // The steady clock has no fixed starting point, so only differences between these times
        // mean anything.
        seen.atUs = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
        std::scoped_lock lock(seenLock_);
        seen_.push_back(seen);
    }

  public:
    // Call it after Start, which creates the listener it configures. Nothing switches the
    // recording off again.
    void RecordUploadBlocks()
    {
        // Room for a window of blocks and more.
        http_->SetReceiveBuffer(4 << 20);
        recordBlocks_ = true;
    }
    std::vector<UploadBlockSeen> UploadBlocksSeen() const
    {
        // Returns a copy made under the lock, so the caller can walk it while workers go on
        // appending.
        std::scoped_lock lock(seenLock_);
        return seen_;
    }

  private:
    void ServeTransfer(const httplib::Request& request, httplib::Response& response)
    {
        // The request is const and the deciphering works in place, so this route needs its own
        // copy; a direct route passes a body it may change.
        std::string body = request.body;
        Reply(response, TransferAnswer(ReadSessionId(request), body, true));
    }

    void ServeControl(const httplib::Request& request, httplib::Response& response)
    {
        if (request.remote_addr != kLoopback)
            return Refuse(response, 403, "control requests only from loopback");
        std::string error;
        // The library keeps parameters sorted by key, so "clear" is applied before "fault"
        // whatever order they were sent in. Settings applied before a bad one stay in force
        // although the reply is 400.
        for (const auto& [key, value] : request.params) {
            if (key == "fault") {
                const auto rule = ParseFaultRule(value, &error);
                if (!rule)
                    return Refuse(response, 400, error);
                faults_.Add(*rule);
            } else if (key == "block-delay-ms") {
                // Text that does not start with a number reads as 0.
                faults_.SetBlockDelayMs(std::atoi(value.c_str()));
            } else if (key == "list-block-delay-ms") {
                faults_.SetListBlockDelayMs(std::atoi(value.c_str()));
            } else if (key == "expire-sessions") {
                std::scoped_lock lock(store_.Mutex());
                store_.ExpireAllSessions();
            } else if (key == "chunked") {
                // Any value but "1" switches it off. While it is on, the gate set in Start keeps
                // requests off the direct routes.
                chunked_ = value == "1";
            } else if (key == "blocks-in-data") {
                blocksInData_ = value == "1";
            } else if (key == "clear") {
                faults_.Clear();
            } else {
                return Refuse(response, 400, "unknown control " + key);
            }
        }
        response.set_content("ok\n", "text/plain");
    }

    // Declared before store_, whose initialiser reads the data folder from it; members are
    // initialised in the order of declaration.
    ServerOptions options_;
    BackupStore store_;
    // Atomic because control requests write these switches while other workers read them.
    std::atomic<bool> chunked_{false};
    std::atomic<bool> blocksInData_{false};
    std::atomic<bool> recordBlocks_{false};
    // Guards seen_; mutable so that the const reader can lock it.
    mutable std::mutex seenLock_;
    std::vector<UploadBlockSeen> seen_;
    // Null until Start creates it. It is declared after the store and the fault injector that its
    // routes use, and so is destroyed before them.
    std::unique_ptr<KeepAliveServer> http_;
    std::unique_ptr<httplib::SSLServer> https_;
    std::thread httpThread_;
    std::thread httpsThread_;
    std::unique_ptr<PortSharing> sharing_;
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestServer::~TestServer()
{
    // Has to happen before the members go: destroying a thread that is still joinable ends the
    // process, and workers use the store until they stop.
    impl_->Stop();
}

bool TestServer::Start(std::string* error)
{
    return impl_->Start(error);
}

void TestServer::Stop()
{
    impl_->Stop();
}

int TestServer::HttpPort() const
{
    // 0 until Start has bound the listener, and -1 when binding failed.
    return impl_->httpPort_;
}

int TestServer::HttpsPort() const
{
    return impl_->httpsPort_;
}

int TestServer::SharedPort() const
{
    // Stays -1 when sharing is off.
    return impl_->sharedPort_;
}

FaultInjector& TestServer::Faults()
{
    // The live object the workers use: a rule added here also moves requests from the direct
    // routes to the library ones while it waits.
    return impl_->faults_;
}

BackupStore& TestServer::Store()
{
    // Shared with the running handlers, so hold its Mutex() around direct calls, as the code above
    // does.
    return impl_->Store();
}

void TestServer::RecordUploadBlocks()
{
    impl_->RecordUploadBlocks();
}

std::vector<UploadBlockSeen> TestServer::UploadBlocksSeen() const
{
    return impl_->UploadBlocksSeen();
}

} // namespace testserver
