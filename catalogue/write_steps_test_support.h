#pragma once

// Ends a child process at a named write step, as kill -9 would, so tests can look at what a
// crash at that moment leaves on disk.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "catalogue/write_steps.h"

namespace writesteps
{

inline const char* g_fatalStep = nullptr;

inline void KillAtFatalStep(const char* step)
{
    if (g_fatalStep != nullptr && std::strcmp(step, g_fatalStep) == 0)
        ::raise(SIGKILL);
}

// Runs body in a child process that is killed when a store reaches step. True when the child
// died there; false when it got past the body or failed otherwise.
inline bool KilledAtStep(const char* step, const std::function<void()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        g_fatalStep = step;
        SetWriteStepHook(KillAtFatalStep);
        body();
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

} // namespace writesteps
