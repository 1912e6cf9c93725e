#pragma once

// Runs a test's body in a process of its own with namespaces of its own (mounts, network): what
// it changes there is seen by no other process and goes with it.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// How a body run in namespaces of its own ended.
enum class NamespaceRun { Passed, Failed, Refused };

// The exit status of a process that found its namespaces refused.
constexpr int kNamespacesRefusedExit = 77;

// Runs body in a process of its own that enter() took into namespaces of its own first (between
// fork and exec, so system calls only; false: the kernel refused them). That process runs the
// current test again from its start, and there body runs (a fork alone would carry the test
// program's threads over half copied); its failed checks are printed there. mark names the
// environment variable that tells the two runs apart. The caller fails or skips the test by the
// outcome.
inline NamespaceRun InOwnNamespaces(const char* mark, bool (*enter)(),
                                    const std::function<void()>& body)
{
    if (std::getenv(mark) != nullptr) {
        body();
        return ::testing::Test::HasFailure() ? NamespaceRun::Failed : NamespaceRun::Passed;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string brief = "--gtest_brief=1";
    std::vector<std::string> environment{std::string(mark) + "=1"};
    for (char** variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    std::vector<char*> arguments{const_cast<char*>(program.c_str()),
                                 const_cast<char*>(filter.c_str()),
                                 const_cast<char*>(brief.c_str()), nullptr};
    std::vector<char*> variables;
    for (std::string& variable : environment)
        variables.push_back(variable.data());
    variables.push_back(nullptr);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return NamespaceRun::Failed;
    if (child == 0) {
        if (!enter())
            _exit(kNamespacesRefusedExit);
        execve(program.c_str(), arguments.data(), variables.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return NamespaceRun::Failed;
    if (WEXITSTATUS(status) == kNamespacesRefusedExit)
        return NamespaceRun::Refused;
    return WEXITSTATUS(status) == 0 ? NamespaceRun::Passed : NamespaceRun::Failed;
}

// A network namespace of the process's own with its loopback up: its packet rules (nftables)
// touch nothing outside. Needs root.
inline bool EnterOwnNetwork()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = fd >= 0 && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

// Runs a test's body (its fixture made again) in a network namespace of its own: the test fails
// with the checks that failed there, or is skipped where the kernel refuses the namespace.
#define RUN_IN_OWN_NETWORK_NAMESPACE(...)                                                          \
    do {                                                                                           \
        const NamespaceRun run_ =                                                                  \
            InOwnNamespaces("VELMO_TEST_IN_OWN_NETWORK_NAMESPACE", EnterOwnNetwork, __VA_ARGS__);  \
        if (run_ == NamespaceRun::Refused)                                                         \
            GTEST_SKIP() << "the kernel refuses a network namespace of the test's own (root is "   \
                            "needed)";                                                             \
        EXPECT_EQ(run_, NamespaceRun::Passed) << "checks failed in the namespace's process above"; \
    } while (false)
