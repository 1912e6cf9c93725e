/*
 * Relays packets between two descriptors on one thread, holding each until its release time. Run
 * reads a packet, has its way's LinkDirection work out the release, queues it, and writes it to
 * the other descriptor once that time has come; between turns it sleeps in ppoll until a side is
 * readable, the next packet is due or the eventfd is written. The queues and link timing live in
 * Run's own frame and need no lock; other threads reach it through the locked settings, the stop
 * flag and the atomic counters.
 */
#include "tools/farnet/line_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "tools/farnet/link_timing.h"

namespace farnet
{
namespace
{

// The read buffer must hold a whole packet: a datagram read into a shorter one loses its tail.
constexpr size_t kLargestPacket = 65536;
// Packets read from one side before the line looks at what is due: a steady stream from one
// side never holds the other's back for long.
constexpr int kReadsPerTurn = 256;

struct Held {
    Clock::time_point release;
    std::vector<unsigned char> bytes;
};

// One way along the line.
struct Way {
    int from = -1;
    int to = -1;
    LinkDirection link;
    uint64_t queueLimit = 0;
    std::deque<Held> held;
    // Release times never decrease within a way, so the front of held is its earliest packet.
    Clock::time_point lastRelease{};
    std::atomic<uint64_t>* packets = nullptr;
    std::atomic<uint64_t>* bytes = nullptr;
};

uint64_t QueueLimit(const LineSettings& settings)
{
    if (settings.queueBytes != 0)
        return settings.queueBytes;
    // At 1,000,000 bytes a second and 200 ms this gives 200,000 bytes; at 50,000 it would give
    // 10,000 and is raised to 65,536. With no rate nothing waits, and the largest read just fits
    // that floor.
    return std::max<uint64_t>(64 * 1024, settings.bytesPerSecond * settings.roundTripMs / 1000);
}

} // namespace

LinePump::LinePump(int nearFd, int farFd) : m_near(nearFd), m_far(farFd)
{
    // Run reads a side until read fails, so a blocking descriptor would hang the thread and hold
    // up the other way too.
    for (int fd : {m_near, m_far})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

LinePump::~LinePump()
{
    Stop();
}

bool LinePump::Start(const LineSettings& settings, std::string* error)
{
    // No eventfd exists yet on a first start, so this only stores the settings; Run picks them up
    // before its loop.
    Set(settings);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        if (error != nullptr)
            *error = std::string("an eventfd for the line: ") + std::strerror(errno);
        return false;
    }
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "delay line");
        Run();
    });
    return true;
}

void LinePump::Stop()
{
    // Lets the destructor follow an explicit Stop, or a Start that never ran, without harm.
    if (!m_thread.joinable())
        return;
    // Set before the wake, so the thread finds it when ppoll returns.
    m_stop = true;
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    // The thread polls m_wake, so it must have ended before the descriptor is closed.
    m_thread.join();
    ::close(m_wake);
    m_wake = -1;
}

void LinePump::Set(const LineSettings& settings)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_settings = settings;
        // Several changes made before the thread looks collapse into the latest one.
        m_changed = true;
    }
    if (m_wake >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
}

LineCounts LinePump::Counts() const
{
    LineCounts counts;
    counts.packetsOut = m_packetsOut;
    counts.packetsBack = m_packetsBack;
    counts.bytesOut = m_bytesOut;
    counts.bytesBack = m_bytesBack;
    counts.lost = m_lost;
    return counts;
}

void LinePump::Run()
{
    Way ways[2];
    ways[0].from = m_near;
    ways[0].to = m_far;
    ways[0].packets = &m_packetsOut;
    ways[0].bytes = &m_bytesOut;
    ways[1].from = m_far;
    ways[1].to = m_near;
    ways[1].packets = &m_packetsBack;
    ways[1].bytes = &m_bytesBack;
    bool down = false;
    std::vector<std::vector<unsigned char>> spare; // buffers of packets gone, for new ones
    std::vector<unsigned char> buffer(kLargestPacket);
    bool open[2] = {true, true}; // a side that hung up is no longer read

    // Settings changed: they hold from the next packet read.
    auto applyChanges = [&] {
        bool changed = false;
        LineSettings settings;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Takes the flag and clears it under the same lock as the copy, so a change made later
            // raises it afresh.
            std::swap(changed, m_changed);
            settings = m_settings;
        }
        if (!changed)
            return;
        down = settings.down;
        for (Way& way : ways) {
            // Half of each millisecond is 500 microseconds: a round trip of 200 ms gives 100,000
            // one way. The widening keeps the product from overflowing 32 bits.
            way.link.Set(std::chrono::microseconds(uint64_t{settings.roundTripMs} * 500),
                         settings.bytesPerSecond);
            way.queueLimit = QueueLimit(settings);
            if (down) {
                m_lost += way.held.size();
                way.held.clear();
            }
        }
    };
    applyChanges();

    while (!m_stop) {
        // Waits for a packet, a change, or the next packet due.
        timespec wait{};
        // Stays null while nothing is held: ppoll then waits without limit.
        timespec* timeout = nullptr;
        Clock::time_point due = Clock::time_point::max();
        for (const Way& way : ways)
            if (!way.held.empty())
                due = std::min(due, way.held.front().release);
        if (due != Clock::time_point::max()) {
            // A packet already due gives zero, as ppoll refuses a negative timeout and that error
            // would end the loop.
            const auto left = std::max(Clock::duration::zero(), due - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &wait;
        }
        // poll ignores a negative descriptor and leaves its revents zero, which keeps a side that
        // hung up from waking the loop again and again.
        pollfd fds[3] = {{open[0] ? m_near : -1, POLLIN, 0},
                         {open[1] ? m_far : -1, POLLIN, 0},
                         {m_wake, POLLIN, 0}};
        if (::ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR)
            break;
        // Reading resets the eventfd's counter; left unread, it would make every later ppoll
        // return at once.
        if (fds[2].revents != 0) {
            uint64_t value = 0;
            (void)!::read(m_wake, &value, sizeof value);
        }
        applyChanges();

        for (int side = 0; side < 2; ++side) {
            if (fds[side].revents == 0)
                continue;
            Way& way = ways[side];
            const Clock::time_point now = Clock::now();
            int reads = 0;
            for (; reads < kReadsPerTurn; ++reads) {
                const ssize_t got = ::read(way.from, buffer.data(), buffer.size());
                if (got <= 0)
                    break;
                const auto size = static_cast<size_t>(got);
                // With 50,000 bytes a second and a limit of 30,000, three packets of 10,000
                // arriving together fit; the fourth finds 30,000 waiting and is lost. A lost
                // packet never reaches Deliver, so it takes up no line time.
                if (down || way.link.Waiting(now) + size > way.queueLimit) {
                    ++m_lost;
                    continue;
                }
                Held packet;
                // After the delay drops from 100 ms to none, Deliver may answer now while an
                // earlier packet is still held; the newer one then waits for that one's release.
                packet.release = std::max(way.link.Deliver(now, size), way.lastRelease);
                way.lastRelease = packet.release;
                if (!spare.empty()) {
                    packet.bytes = std::move(spare.back());
                    spare.pop_back();
                }
                packet.bytes.assign(buffer.data(), buffer.data() + size);
                way.held.push_back(std::move(packet));
            }
            // A hang-up counts only once a turn reads nothing, so packets still queued at that
            // side are drained first.
            if (reads == 0 && (fds[side].revents & (POLLHUP | POLLERR)) != 0)
                open[side] = false;
        }

        // Taken again after the reads, so a packet with no delay goes out in the same turn.
        const Clock::time_point now = Clock::now();
        for (Way& way : ways)
            while (!way.held.empty() && way.held.front().release <= now) {
                Held& packet = way.held.front();
                // Counted before the write: whoever reads the packet may ask for the counts at once.
                ++*way.packets;
                *way.bytes += packet.bytes.size();
                const ssize_t put = ::write(way.to, packet.bytes.data(), packet.bytes.size());
                // The descriptors do not block, so a full receiver refuses the packet; it is not
                // retried, and its counts are taken back.
                if (put != static_cast<ssize_t>(packet.bytes.size())) {
                    --*way.packets;
                    *way.bytes -= packet.bytes.size();
                    ++m_lost;
                }
                spare.push_back(std::move(packet.bytes));
                way.held.pop_front();
            }
    }
}

} // namespace farnet
