#include "server/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// A caller joins a look-up of its name started this recently; after that it asks afresh, as a
// resolver that was away may answer a new query at once while the old one waits for its
// time-out. Past kMostUnderWay look-ups of one name it joins the newest whatever its age.
constexpr auto kJoinWithin = std::chrono::milliseconds(1000);
constexpr size_t kMostUnderWay = 8;

// One look-up under way, shared by its thread and every caller waiting for it: whichever lets
// go last frees it.
struct Pending {
    Clock::time_point started;
    std::condition_variable done;
    bool ended = false;
    bool found = false;
    in_addr address{};
};

// The look-ups under way by host name, oldest first: a resolver that is away holds a few
// threads per name, however often it is asked. Never destroyed: a thread left to its look-up
// may end while the process exits.
struct UnderWay {
    std::mutex lock;
    std::map<std::string, std::vector<std::shared_ptr<Pending>>> byHost;
};
UnderWay& Lookups()
{
    static UnderWay* lookups = new UnderWay;
    return *lookups;
}

} // namespace

bool HostLookup::SystemResolve(const std::string& host, in_addr& out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

HostLookup::Result HostLookup::IPv4(const std::string& host, in_addr& out, uint32_t boundMs,
                                    const std::function<bool()>& stopped)
{
    return IPv4(host, out, boundMs, stopped, SystemResolve);
}

HostLookup::Result HostLookup::IPv4(const std::string& host, in_addr& out, uint32_t boundMs,
                                    const std::function<bool()>& stopped,
                                    const Resolver& resolver)
{
    if (inet_pton(AF_INET, host.c_str(), &out) == 1)
        return Result::Found;
    if (host.empty())
        return Result::NotFound;
    if (stopped && stopped())
        return Result::Stopped;

    UnderWay& lookups = Lookups();
    std::unique_lock<std::mutex> guard(lookups.lock);
    std::vector<std::shared_ptr<Pending>>& underWay = lookups.byHost[host];
    std::shared_ptr<Pending> pending;
    if (!underWay.empty() && (Clock::now() - underWay.back()->started < kJoinWithin ||
                              underWay.size() >= kMostUnderWay)) {
        pending = underWay.back();
    } else {
        pending = std::make_shared<Pending>();
        pending->started = Clock::now();
        try {
            std::thread([pending, host, resolver, &lookups] {
                in_addr address{};
                const bool found = resolver(host, address);
                std::lock_guard<std::mutex> ended(lookups.lock);
                pending->found = found;
                pending->address = address;
                pending->ended = true;
                if (const auto it = lookups.byHost.find(host); it != lookups.byHost.end()) {
                    std::erase(it->second, pending);
                    if (it->second.empty())
                        lookups.byHost.erase(it);
                }
                pending->done.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the look-up blocks here, as it always could.
            if (underWay.empty())
                lookups.byHost.erase(host);
            guard.unlock();
            return resolver(host, out) ? Result::Found : Result::NotFound;
        }
        underWay.push_back(pending);
    }

    const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        if (pending->ended) {
            if (!pending->found)
                return Result::NotFound;
            out = pending->address;
            return Result::Found;
        }
        std::chrono::milliseconds slice(kStopLookMs);
        if (boundMs != 0) {
            const auto now = Clock::now();
            if (now >= end)
                return Result::TimedOut;
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(end - now));
        }
        pending->done.wait_for(guard, slice);
        if (!pending->ended && stopped) {
            guard.unlock();
            const bool stop = stopped();
            guard.lock();
            if (stop && !pending->ended)
                return Result::Stopped;
        }
    }
}
