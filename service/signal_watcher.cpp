/*
 * Turns stop signals into readable data on a descriptor, so the handler runs as ordinary code on a
 * thread and not in signal context. The signals must be blocked before Start, or they take their
 * default action instead of waiting for the signalfd. Run polls that descriptor together with an
 * eventfd, which Stop writes to when the thread has to end.
 */
#include "service/signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {

// Used for both the mask and the signalfd, which must name the same signals.
sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

bool SignalWatcher::BlockStopSignals()
{
    sigset_t set = StopSignals();
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool SignalWatcher::Start(Handler handler)
{
    // Assigning to a std::thread that is still joinable would terminate the process, so an earlier
    // run is ended first.
    Stop();
    sigset_t set = StopSignals();
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_signalFd < 0 || m_wakeFd < 0) {
        Stop();
        return false;
    }
    // Set before the thread starts, so Run can read it without a lock.
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Must not be called from the handler, because the thread would then join itself.
void SignalWatcher::Stop()
{
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    // Closed only after the join, as Run polls both descriptors until it returns.
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_signalFd = -1;
    m_wakeFd = -1;
}

void SignalWatcher::Run()
{
    ::pthread_setname_np(::pthread_self(), "Service Signals");
    for (;;) {
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        signalfd_siginfo info{};
        const ssize_t got = ::read(m_signalFd, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info) && m_handler)
            m_handler(static_cast<int>(info.ssi_signo));
    }
}
