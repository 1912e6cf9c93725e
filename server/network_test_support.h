/*
 * Gives network tests something to talk to and a place to collect what comes back.
 * SignedInServer::Start has to succeed before its accessors are used, since they go through
 * pointers that it fills. SilentListener and CountingRelay each run one thread whose poll ends
 * after at most 10 ms, so that it notices the stop flag; their destructors join that thread before
 * touching its descriptors. Outcomes copies each result inside the callback and hands it to the
 * test thread under a mutex.
 */
#pragma once

// Test support for the network manager and proxy: a signed-in session against the loopback
// test server, a listener that takes connections and never answers, and a recorder of the
// results that come back through the callbacks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/utf16.h"
#include "server/login_manager.h"
#include "server/login_test_server.h"
#include "server/network_records.h"

namespace network_test
{

inline constexpr char kEmail[] = "ann@example.com";
inline constexpr char kPassword[] = "right horse";
inline constexpr int32_t kSignInTimeOutMs = 20000;

// The loopback server with two accounts and a sign-in manager signed in to it as ann, through
// the one shared port that serves the sign-in and the network endpoint.
class SignedInServer
{
  public:
    // Runs in a fixed order: the server comes first because the login settings need its host name,
    // and the machine GUID is read last, after the sign-in has succeeded. The first step that
    // fails ends it.
    bool Start(std::string& error)
    {
        if (!signin_test::SharedCas().ok) {
            error = "the test CA could not be made";
            return false;
        }
        testserver::AccountConfig ann = signin_test::Account(kEmail, kPassword);
        // The quota is read only here, so a test has to set it before calling Start.
        if (quota)
            ann.quota = *quota;
        server = std::make_unique<signin_test::LoopbackServer>(
            std::vector{ann, signin_test::Account("bob@example.com", "other horse")});
        if (!server->Started()) {
            error = server->Error();
            return false;
        }
        LoginManagerSettings settings;
        settings.serverName = server->SharedHost();
        settings.computerName = u"Rechner-\u00e4";
        settings.installedVersion = u"1.0.0";
        settings.registryPath = registry.File("registry");
        settings.caFile = signin_test::SharedCas().serverCa;
        settings.retryPauseMs = 5;
        settings.proxySettings = [] { return CProxyInfo(); };
        login = std::make_unique<COnlineLoginManager>(std::move(settings), LoginManagerLinks{});
        login->Start();
        environment = std::make_unique<SignInProtocolEnvironment>(*login, u"");

        // The callback shares ownership of both objects, so one that arrives after Start gave up
        // waiting still finds a promise to set. The flag is there because a second set_value on
        // the same promise would throw.
        auto signedIn = std::make_shared<std::promise<int32_t>>();
        auto answered = std::make_shared<std::once_flag>();
        std::future<int32_t> code = signedIn->get_future();
        // The order of the three tests matters: the wait runs only if the request was taken, and
        // get() only once the code is ready, as it would otherwise block without a limit.
        if (login->UserSignIn(velmo::platform::ToUtf16(kEmail), u"right horse", kSignInTimeOutMs,
                              [signedIn, answered](const COLMResult& result) {
                                  std::call_once(*answered, [&] {
                                      signedIn->set_value(result.m_nSignInCode);
                                  });
                                  return 0;
                              }) != 1 ||
            code.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
            code.get() != OLM_CODE_SUCCESS) {
            error = "the sign-in failed";
            return false;
        }
        machineGuid = environment->LocalMachineGuid();
        return !machineGuid.empty();
    }

    ~SignedInServer()
    {
        // login is still null when Start failed early or was never called. Shutting down here
        // happens while the server and the registry folder still exist, since members are
        // destroyed after this body.
        if (login)
            login->ShutDown();
    }

    // Valid only once Start has created the server, as are Faults and AddFault.
    testserver::BackupStore& Store() { return server->Server().Store(); }
    testserver::FaultInjector& Faults() { return server->Server().Faults(); }
    void AddFault(const std::string& spec)
    {
        auto rule = testserver::ParseFaultRule(spec, nullptr);
        // ASSERT_TRUE leaves only this function, which is why it returns void; the test itself
        // runs on unless it checks for a fatal failure. It also keeps an empty rule from being
        // dereferenced below.
        ASSERT_TRUE(rule.has_value()) << spec;
        Faults().Add(*rule);
    }
    std::string MachineGuidUtf8() const { return velmo::platform::ToUtf8(machineGuid); }

    // ann's storage space in bytes, when not the loopback accounts' own.
    std::optional<uint64_t> quota;
    signin_test::TempFolder registry{"network-registry"};
    // Members are destroyed from the bottom up, so environment goes before the login it was built
    // on, login before the server, and the registry folder after them. Keep this order when adding
    // members.
    std::unique_ptr<signin_test::LoopbackServer> server;
    std::unique_ptr<COnlineLoginManager> login;
    std::unique_ptr<SignInProtocolEnvironment> environment;
    std::u16string machineGuid;
};

inline sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Address and port are both stored in network byte order, hence the conversions.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A listening socket on a free loopback port, which goes to port.
inline int ListenOnLoopback(int& port)
{
    // The caller owns the returned descriptor and has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
    sockaddr_in address = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

// Takes every connection on a loopback port and either holds it open without answering or
// closes it at once; or hands it to serve, on the listener's thread, and closes it after.
class SilentListener
{
  public:
    enum class Mode { Hold, Close };

    explicit SilentListener(Mode mode = Mode::Hold) : m_mode(mode)
    {
        // The socket listens before the thread starts, so Host() is valid and clients can connect
        // as soon as the constructor returns; the backlog holds them until the thread accepts.
        m_fd = ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    // serve must not close the descriptor, since Run does so afterwards. While serve runs no other
    // connection is accepted, and the destructor waits for it to return.
    explicit SilentListener(std::function<void(int fd)> serve)
        : m_mode(Mode::Close), m_serve(std::move(serve))
    {
        m_fd = ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~SilentListener()
    {
        m_stop = true;
        // The join has to come first: until then Run may still add to m_held or poll m_fd.
        m_thread.join();
        for (int fd : m_held)
            ::close(fd);
        ::close(m_fd);
    }
    // The thread holds this object's address, so a copy could not take it over.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::u16string Host() const
    {
        return velmo::platform::ToUtf16("127.0.0.1:" + std::to_string(m_port));
    }
    int Accepted() const { return m_accepted.load(); }

  private:
    void Run()
    {
        while (!m_stop) {
            pollfd entry{m_fd, POLLIN, 0};
            // The 10 ms limit bounds how long an idle listener takes to see m_stop. A timeout and
            // an interrupted poll both just go round again.
            if (::poll(&entry, 1, 10) <= 0)
                continue;
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Counted before the connection is served or closed, so a client that has seen the
            // close also finds itself counted.
            ++m_accepted;
            if (m_serve)
                m_serve(fd);
            if (m_mode == Mode::Close)
                ::close(fd);
            else
                m_held.push_back(fd); // only this thread touches the list until the join
        }
    }

    Mode m_mode;
    std::function<void(int fd)> m_serve;
    int m_fd = -1;
    int m_port = 0;
    // Written by the test's thread and read by the listener's; m_accepted goes the other way. Both
    // are atomic because no lock guards them.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::vector<int> m_held;
    std::thread m_thread;
};

// Passes every connection on to a loopback port and counts them; Cut closes every connection
// it carries, as a server that drops its idle connections does.
class CountingRelay
{
  public:
    explicit CountingRelay(int targetPort) : m_target(targetPort)
    {
        m_fd = ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CountingRelay()
    {
        m_stop = true;
        // After the join no thread uses m_pairs any more, so the connections left over can be
        // closed from here.
        m_thread.join();
        for (const auto& [client, server] : m_pairs) {
            ::close(client);
            ::close(server);
        }
        ::close(m_fd);
    }
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    std::u16string Host() const
    {
        return velmo::platform::ToUtf16("127.0.0.1:" + std::to_string(m_port));
    }
    int Accepted() const { return m_accepted.load(); }
    // Returns once the relay has closed what it carried.
    void Cut()
    {
        // Only the relay's thread may touch m_pairs, so the cut is requested through a flag that
        // this thread clears once everything is closed. An idle relay may first sit out its 10 ms
        // poll.
        m_cut = true;
        while (m_cut)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

  private:
    // Copies what is waiting on from to to; false when from ended.
    static bool Pass(int from, int to)
    {
        char buffer[16384];
        // One read per wake-up is enough: with more than 16384 bytes waiting, the next poll
        // reports the socket again. A result of 0 means the peer closed and -1 an error; both end
        // the pair, as does a short send. MSG_NOSIGNAL turns writing to a closed peer into an
        // error instead of a SIGPIPE that would kill the test process.
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        return got > 0 && ::send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
    }
    void Run()
    {
        while (!m_stop) {
            // Done before the poll list is built, so that no closed descriptor gets into it. The
            // flag is cleared last because Cut returns as soon as it sees that.
            if (m_cut) {
                for (const auto& [client, server] : m_pairs) {
                    ::close(client);
                    ::close(server);
                }
                m_pairs.clear();
                m_cut = false;
            }
            // Entry 0 is the listener; pair i has its client at 1 + 2 * i and its server at 2 + 2
            // * i, so pair 1 is at 3 and 4. The loop after the poll relies on this layout.
            std::vector<pollfd> entries{{m_fd, POLLIN, 0}};
            for (const auto& [client, server] : m_pairs) {
                entries.push_back({client, POLLIN, 0});
                entries.push_back({server, POLLIN, 0});
            }
            if (::poll(entries.data(), entries.size(), 10) <= 0)
                continue;
            std::vector<std::pair<int, int>> alive;
            for (size_t i = 0; i < m_pairs.size(); ++i) {
                const auto [client, server] = m_pairs[i];
                bool open = true;
                // Any event counts, not just POLLIN: a hang-up or an error also has to reach recv,
                // which then reports the end. Bytes that came before a hang-up are still passed on
                // first.
                if (entries[1 + 2 * i].revents != 0)
                    open = Pass(client, server);
                // Skipped once the client side has ended, because the pair is closed as a whole; a
                // connection closed in one direction only is not kept half open.
                if (open && entries[2 + 2 * i].revents != 0)
                    open = Pass(server, client);
                if (open) {
                    alive.emplace_back(client, server);
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
            m_pairs.swap(alive);
            // Last: the entries above are those of the pairs polled.
            if (entries[0].revents & POLLIN) {
                const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in target = Loopback(m_target);
                // Only a connection that also reached the target is counted and kept. If accept
                // failed, client is -1 and closing it merely fails with EBADF.
                if (client >= 0 &&
                    ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) ==
                        0) {
                    ++m_accepted;
                    m_pairs.emplace_back(client, server);
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
        }
    }

    int m_target;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cut{false};
    std::atomic<int> m_accepted{0};
    std::vector<std::pair<int, int>> m_pairs; // client, server; the relay's thread only
    std::thread m_thread;
};

// What one callback saw, kept after the callback returned.
struct Outcome {
    // Stays -1 when the callback was given no results; none of the RESULT_ codes has that value.
    int32_t code = -1;
    bool unreached = false;
    uint32_t handle = 0;
    std::u16string machineGuid;
    uint64_t time = 0;
    int32_t total = 0;
    int32_t page = 0;
    // Held by value, because the lists in CONAccessResults belong to the handler and need not
    // outlive the callback.
    std::vector<CMachineItem> machines;
    std::vector<CTimeStampItem> timeStamps;
    std::vector<CFileItem> files;
};

// Records every callback; thread-safe.
class Outcomes
{
  public:
    std::function<int(CONAccessResults*)> Callback()
    {
        // The function keeps a plain pointer to this recorder, so the recorder must outlive every
        // request that was given it.
        return [this](CONAccessResults* results) {
            Outcome outcome;
            if (results != nullptr) {
                outcome.code = results->m_resultCode;
                outcome.unreached = results->m_unreached;
                outcome.handle = results->m_requestHandle;
                outcome.machineGuid = results->m_strMachineGuid;
                outcome.time = results->m_time;
                outcome.total = results->m_total;
                outcome.page = results->m_pageNumber;
                // A list pointer is null when the handler set up no such list; the outcome's own
                // list then stays empty, just as it does for a list without items.
                if (results->m_pMachineArray != nullptr)
                    for (const auto& item : *results->m_pMachineArray)
                        outcome.machines.push_back(*item);
                if (results->m_pTimeStampArray != nullptr)
                    for (const auto& item : *results->m_pTimeStampArray)
                        outcome.timeStamps.push_back(*item);
                if (results->m_pFileArray != nullptr)
                    for (const auto& item : *results->m_pFileArray)
                        outcome.files.push_back(*item);
            }
            // The copying above touches only local data, so the lock is held just for adding the
            // finished outcome.
            std::lock_guard<std::mutex> lock(m_lock);
            m_outcomes.push_back(std::move(outcome));
            m_changed.notify_all();
            return 1;
        };
    }

    // Waits (generously) until at least count outcomes arrived; false otherwise.
    bool WaitFor(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate is tested before waiting too, so outcomes that came earlier count. count
        // is the total since construction: after two outcomes, waiting for one more takes
        // WaitFor(3).
        return m_changed.wait_for(lock, bound, [&] { return m_outcomes.size() >= count; });
    }
    std::vector<Outcome> All()
    {
        // Returns a copy, which the test can read without the lock while further callbacks arrive.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_outcomes;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_outcomes.size();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Outcome> m_outcomes;
};

} // namespace network_test
