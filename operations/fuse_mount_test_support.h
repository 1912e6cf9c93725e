#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The tests' own FUSE file system (tools/testfs) over a folder, mounted for the life of the
// object; run in a mount namespace of the test's own. Options refuse what some FUSE file
// systems lack: "--no-rename-flags", "--no-chown", "--no-link", "--owner=UID:GID".

// Why FUSE tests cannot run here; empty when they can.
inline std::string FuseMissing()
{
#ifndef VELMO_TESTFS_EXE
    return "the tests' FUSE file system was not built (libfuse3-dev is missing)";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is missing or cannot be opened here";
    return {};
#endif
}

class TestFsMount
{
  public:
    TestFsMount(const std::string& folder, const std::string& point,
                const std::vector<std::string>& options)
        : m_point(point)
    {
#ifdef VELMO_TESTFS_EXE
        std::vector<std::string> arguments{VELMO_TESTFS_EXE};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(folder);
        arguments.push_back(point);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        constexpr long kFuseMagic = 0x65735546;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_pid > 0 && std::chrono::steady_clock::now() < end) {
            struct statfs info {
            };
            if (statfs(point.c_str(), &info) == 0 && info.f_type == kFuseMagic) {
                m_mounted = true;
                break;
            }
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
#else
        (void)folder;
        (void)options;
#endif
    }
    ~TestFsMount()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_mounted)
            umount2(m_point.c_str(), MNT_DETACH);
    }
    TestFsMount(const TestFsMount&) = delete;
    TestFsMount& operator=(const TestFsMount&) = delete;
    bool Mounted() const { return m_mounted; }

  private:
    std::string m_point;
    pid_t m_pid = -1;
    bool m_mounted = false;
};
