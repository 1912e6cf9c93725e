/*
 * Builds two network namespaces joined through a pair of tun devices and a LinePump, and moves
 * threads between them. Start makes the far side, then the near one; its helpers act on whichever
 * namespace the calling thread is in, so the order of the switches decides what gets configured.
 * The descriptors it keeps are what OnFarSide and EnterNearSide switch to later, with -1 for one
 * not held. Stop undoes however much Start reached, so failed starts and the destructor use it
 * too.
 */
#include "tools/farnet/delay_line.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/farnet/system_command.h"

namespace farnet
{
namespace
{

// Both sides can use this one name because each device lives in its own namespace.
constexpr char kDevice[] = "velmo-line";

// A namespace belongs to a thread, so this asks for thread-self; /proc/self would give the main
// thread's. The open descriptor also keeps the namespace alive once no thread is in it.
int ThreadNamespace()
{
    return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// Reads errno, so it has to run before any call that could change it.
std::string Why(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The tun device of the calling thread's namespace.
int OpenTun(std::string* why)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = Why("/dev/net/tun");
        return -1;
    }
    ifreq request{};
    // Without IFF_NO_PI each packet would carry an extra header before its IP header.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        *why = Why("a tun device");
        ::close(fd);
        return -1;
    }
    return fd;
}

// One side's loopback, its end of the line and its route to the other end. The long queue
// keeps a line that falls a little behind (a loaded machine) from losing packets before it.
bool SetUpSide(const char* own, const char* peer, const DelayLineOptions& options, std::string* why)
{
    const std::string device = kDevice;
    const std::string self = own;
    const std::string other = peer;
    std::string commands = "link set lo up\n";
    commands +=
        "link set " + device + " mtu " + std::to_string(options.mtu) + " txqueuelen 10000 up\n";
    commands += "address add " + self + " peer " + other + "/32 dev " + device + "\n";
    // The kernel adds its own route to the peer along with the address, hence replace, which puts
    // in one that carries the congestion control.
    commands += "route replace " + other + "/32 dev " + device + " src " + self + " congctl " +
                options.congestion + "\n";
    return RunSystemCommand("ip", {"-batch", "-"}, commands, why);
}

// The far side forwards its line address to its loopback, where the servers of the tests
// listen: the kernel takes loopback addresses from the line only when told to.
bool ForwardToLoopback(std::string* why)
{
    // This path exists only once the device does, so OpenTun comes first.
    const std::string path = std::string("/proc/sys/net/ipv4/conf/") + kDevice + "/route_localnet";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "1", 1) != 1) {
        *why = Why(path);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    const std::string device = kDevice;
    const std::string far = DelayLine::kFarAddress;
    std::string rules = "table ip velmo_line {\n";
    rules += "  chain prerouting {\n";
    rules += "    type nat hook prerouting priority dstnat; policy accept;\n";
    rules += "    iifname \"" + device + "\" ip daddr " + far + " dnat to 127.0.0.1\n";
    rules += "  }\n}\n";
    return RunSystemCommand("nft", {"-f", "-"}, rules, why);
}

} // namespace

std::string DelayLine::Unavailable()
{
    if (::geteuid() != 0)
        return "a delay line needs root (network namespaces and tun devices)";
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return Why("a delay line needs /dev/net/tun");
    ::close(fd);
    return {};
}

DelayLine::~DelayLine()
{
    Stop();
}

bool DelayLine::Start(const DelayLineOptions& options, std::string* error)
{
    // A running line keeps its old options; Stop first to start with others.
    if (m_pump)
        return true;
    std::string why;
    // Callers build the message before Stop runs, so its closes cannot spoil the errno in it.
    auto fail = [&](const std::string& what) {
        Stop();
        if (error != nullptr)
            *error = what;
        return false;
    };
    m_before = ThreadNamespace();
    if (m_before < 0)
        return fail(Why("the thread's network namespace"));
    // The far side first; the thread ends on the near side.
    if (::unshare(CLONE_NEWNET) != 0)
        return fail(Why("the kernel refused a network namespace (root is needed)"));
    m_farSide = ThreadNamespace();
    m_farTun = OpenTun(&why);
    if (m_farSide < 0 || m_farTun < 0)
        return fail("the far side: " + why);
    if (!SetUpSide(kFarAddress, kNearAddress, options, &why) || !ForwardToLoopback(&why))
        return fail("the far side: " + why);
    // The thread leaves the far side here, and m_farSide holds that namespace open from now on.
    if (::setns(m_before, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNET) != 0)
        return fail(Why("the near side"));
    m_nearSide = ThreadNamespace();
    m_nearTun = OpenTun(&why);
    if (m_nearSide < 0 || m_nearTun < 0)
        return fail("the near side: " + why);
    if (!SetUpSide(kNearAddress, kFarAddress, options, &why))
        return fail("the near side: " + why);
    m_pump = std::make_unique<LinePump>(m_nearTun, m_farTun);
    if (!m_pump->Start(options.line, &why))
        return fail(why);
    return true;
}

bool DelayLine::OnFarSide(const std::function<void()>& work, std::string* error)
{
    // The way back is opened before leaving, and per call, so a thread on either side returns to
    // its own place.
    const int here = ThreadNamespace();
    if (here < 0 || m_farSide < 0 || ::setns(m_farSide, CLONE_NEWNET) != 0) {
        if (error != nullptr)
            *error = Why("the far side");
        if (here >= 0)
            ::close(here);
        return false;
    }
    work();
    ::setns(here, CLONE_NEWNET);
    ::close(here);
    return true;
}

bool DelayLine::EnterNearSide(std::string* error)
{
    if (m_nearSide >= 0 && ::setns(m_nearSide, CLONE_NEWNET) == 0)
        return true;
    if (error != nullptr)
        *error = Why("the near side");
    return false;
}

void DelayLine::Set(const LineSettings& settings)
{
    if (m_pump)
        m_pump->Set(settings);
}

LineCounts DelayLine::Counts() const
{
    return m_pump ? m_pump->Counts() : LineCounts{};
}

void DelayLine::Stop()
{
    // The pump goes first, as it works on the tun descriptors closed below.
    m_pump.reset();
    // setns moves only the calling thread, so this belongs on the thread that called Start.
    if (m_before >= 0)
        ::setns(m_before, CLONE_NEWNET);
    for (int* fd : {&m_nearTun, &m_farTun, &m_nearSide, &m_farSide, &m_before}) {
        // Resetting to -1 makes a second Stop harmless and lets Start run again.
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

} // namespace farnet
