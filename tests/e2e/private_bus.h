/*
 * Runs a private dbus-daemon for the lifetime of one object. The constructor creates the folders,
 * writes the configuration and starts the daemon, returning once its socket accepts a connection
 * or the wait runs out. A failed start throws nothing, so Running() tells whether Address() can be
 * used. Start sets the pid, and Stop, which the destructor also calls, clears it.
 */
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/service_test_support.h"

namespace e2e {

// A dbus-daemon of the test's own with a system-type configuration: its socket in a folder of
// mode 0711, activation files in a service folder, the system bus's message limit, and a policy
// that lets every user call, so that the service's own caller check is what refuses (rules the
// test adds follow it).
class PrivateBus
{
  public:
    // The umask can narrow mkdir's mode, so chmod sets 0711 exactly; folder gets it too, since a
    // caller running as another user needs search permission on the way to the socket.
    explicit PrivateBus(const std::string& folder, const std::string& moreRules = "")
        : m_socketFolder(folder + "/bus"), m_serviceFolder(folder + "/bus-services"),
          m_config(folder + "/bus.conf")
    {
        ::mkdir(m_socketFolder.c_str(), 0711);
        ::chmod(m_socketFolder.c_str(), 0711);
        ::chmod(folder.c_str(), 0711);
        ::mkdir(m_serviceFolder.c_str(), 0755);
        // The temporary stream closes the file at the end of this statement, before Start()
        // launches the daemon that reads it. moreRules come last because a later matching policy
        // rule overrides an earlier one.
        std::ofstream(m_config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << SocketPath() << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" << m_serviceFolder << R"(</servicedir>
  <limit name="max_message_size">33554432</limit>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    )" << moreRules << R"(
  </policy>
</busconfig>
)";
        Start();
    }
    ~PrivateBus() { Stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    std::string SocketPath() const { return m_socketFolder + "/system_bus_socket"; }
    std::string Address() const { return "unix:path=" + SocketPath(); }
    const std::string& ServiceFolder() const { return m_serviceFolder; }
    bool Running() const { return m_pid > 0; }

    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            // Makes a second Stop a no-op, so the destructor can't signal a pid already reaped.
            m_pid = -1;
        }
    }

  private:
    void Start()
    {
        std::string program = "/usr/bin/dbus-daemon";
        std::string configArgument = "--config-file=" + m_config;
        // Without forking, the spawned pid stays the daemon's own, which Stop signals and waits
        // for.
        std::string noFork = "--nofork";
        m_pid = SpawnTiedChild(program, {configArgument, noFork}, {"PATH=/usr/bin:/bin"});
        if (m_pid < 0)
            return;
        const auto end = std::chrono::steady_clock::now() + kWaitBound;
        while (std::chrono::steady_clock::now() < end) {
            if (Connectable())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
    }

    bool Connectable() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = SocketPath();
        // Copying one byte less than the array keeps the zeroed terminator.
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        const bool ok =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    std::string m_socketFolder;
    std::string m_serviceFolder;
    std::string m_config;
    pid_t m_pid = -1;
};

} // namespace e2e
