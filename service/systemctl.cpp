/*
 * Runs a tool as a child process and blocks until it ends. RunSystemctl only chooses the program;
 * RunTool builds the argument list, spawns the child and turns its wait status into a result. No
 * shell takes part, so spaces and quotes in an argument reach the tool unchanged.
 */
#include "service/systemctl.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "platform/locations.h"

extern char** environ;

SystemctlResult RunSystemctl(const std::vector<std::string>& arguments)
{
    return RunTool(velmo::platform::SystemctlProgram(), arguments);
}

SystemctlResult RunTool(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // The list points into the caller's strings, which must stay unchanged until the spawn.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SystemctlResult result;
    pid_t pid = 0;
    // The service blocks its stop signals; the tool gets the ordinary mask back.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int spawned =
        ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    if (spawned != 0) {
        result.error = spawned;
        return result;
    }
    result.launched = true;
    int status = 0;
    // A signal handled during the wait interrupts it with EINTR, and the wait is simply repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
