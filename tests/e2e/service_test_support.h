#pragma once

// Helpers of the whole-service tests (header only, test code): a private folder with its own
// VELMO_* locations, a fake service-manager notify socket, and the real VelmoService started
// as a child process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e
{

// Generous: the machine is shared and the sanitizer builds are slow.
inline constexpr std::chrono::seconds kWaitBound{20};
// The service's start and stop: on a machine starved by other work they took longer than
// kWaitBound.
inline constexpr std::chrono::seconds kServiceBound{120};

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline mode_t ModeOf(const std::string& path)
{
    struct stat st {
    };
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A temporary folder, removed with everything in it.
class TempFolder
{
  public:
    TempFolder()
    {
        char pattern[] = "/tmp/velmo-e2e-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// The service manager's side of NOTIFY_SOCKET: a datagram socket that keeps every report.
class NotifySocket
{
  public:
    explicit NotifySocket(std::string path) : m_path(std::move(path))
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~NotifySocket() { ::close(m_fd); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Path() const { return m_path; }

    // Takes every report that arrived, waiting up to waitMs for the first.
    void Drain(int waitMs)
    {
        pollfd fd{m_fd, POLLIN, 0};
        while (::poll(&fd, 1, waitMs) > 0) {
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got < 0)
                break;
            m_reports.emplace_back(buffer, static_cast<size_t>(got));
            waitMs = 0;
        }
    }
    // Waits until a report equal to text arrived; false after kServiceBound.
    bool WaitFor(const std::string& text)
    {
        const auto end = std::chrono::steady_clock::now() + kServiceBound;
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& report : m_reports)
                if (report == text)
                    return true;
            Drain(100);
        }
        return false;
    }
    const std::vector<std::string>& Reports() const { return m_reports; }
    void Forget() { m_reports.clear(); }

  private:
    std::string m_path;
    int m_fd = -1;
    std::vector<std::string> m_reports;
};

// A file put over another in a child's own mount namespace (a resolver's configuration, say),
// so that the child sees it and nothing else on the machine does.
struct BindMount {
    std::string source;
    std::string target;
};

// Starts program as a child that dies with the thread that started it (this process's test
// thread): a test ended at once by a sanitizer report or a signal leaves no service, bus or
// server running. Standard output goes to outputPath when one is given. Bind mounts, when
// given, are made in a mount namespace of the child's own (root is needed). The child's pid,
// or -1.
inline pid_t SpawnTiedChild(const std::string& program, std::vector<std::string> arguments,
                            std::vector<std::string> environment,
                            const std::string& outputPath = "",
                            const std::vector<BindMount>& binds = {})
{
    // Everything the child needs is made before the fork: after it, only system calls.
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    int output = -1;
    if (!outputPath.empty()) {
        output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (output < 0)
            return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) // the test ended before the line above
            ::_exit(127);
        // The test runner may block signals; the child sets its own mask.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (output >= 0 && ::dup2(output, STDOUT_FILENO) < 0)
            ::_exit(127);
        if (!binds.empty()) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(126);
            for (const BindMount& bind : binds)
                if (::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND,
                            nullptr) != 0)
                    ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (output >= 0)
        ::close(output);
    return pid;
}

// VelmoService as a child process with its own environment; its standard output goes to a
// file.
class ServiceProcess
{
  public:
    ServiceProcess(std::vector<std::string> arguments,
                   const std::map<std::string, std::string>& env, const std::string& outputPath,
                   const std::vector<BindMount>& binds = {})
    {
        std::vector<std::string> environment;
        for (const auto& [name, value] : env)
            environment.push_back(name + "=" + value);
        environment.push_back("PATH=/usr/bin:/bin");
        environment.push_back("TZ=UTC");
        // Sanitizer settings of the test run reach the child too.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = ::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        m_pid = SpawnTiedChild(VELMO_SERVICE_EXE, std::move(arguments), std::move(environment),
                               outputPath, binds);
    }
    ~ServiceProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signal) { ::kill(m_pid, signal); }
    // The exit code; nullopt when it did not end within kServiceBound or ended by a signal.
    std::optional<int> Wait()
    {
        if (!m_status) {
            const auto end = std::chrono::steady_clock::now() + kServiceBound;
            int status = 0;
            while (::waitpid(m_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end)
                    return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            m_status = status;
        }
        if (!WIFEXITED(*m_status))
            return std::nullopt;
        return WEXITSTATUS(*m_status);
    }

  private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// The private locations of one service run in folder, its notify socket and its system bus.
inline std::map<std::string, std::string> ServiceEnvironment(const TempFolder& folder,
                                                             const std::string& notifyPath,
                                                             const std::string& busAddress)
{
    return {
        {"VELMO_DATA_DIR", folder / "data"},
        {"VELMO_PROGRAM_DIR", folder / "program"},
        {"VELMO_REGISTRY", folder / "registry"},
        {"VELMO_EVENTLOG", folder / "events"},
        {"VELMO_SYSTEM_ROOT", folder / "root"},
        {"VELMO_SYSTEMCTL", folder / "systemctl"},
        {"VELMO_TRASH_HOME", folder.Path()},
        {"VELMO_GROUPADD", folder / "groupadd"},
        {"NOTIFY_SOCKET", notifyPath},
        {"DBUS_SYSTEM_BUS_ADDRESS", busAddress},
    };
}

// Runs VelmoService to its end; the exit code (nullopt: it hung or crashed) and its output.
inline std::pair<std::optional<int>, std::string>
RunToEnd(std::vector<std::string> arguments, const std::map<std::string, std::string>& env,
         const std::string& outputPath)
{
    ServiceProcess process(std::move(arguments), env, outputPath);
    std::optional<int> code = process.Wait();
    return {code, ReadText(outputPath)};
}

} // namespace e2e
