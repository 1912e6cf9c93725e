/*
 * Keeps one process-wide hook that WriteStep loads once, tests for null and then calls.
 */
#include "catalogue/write_steps.h"

#include <atomic>

namespace
{

std::atomic<WriteStepHook> g_hook{nullptr};

} // namespace

void SetWriteStepHook(WriteStepHook hook)
{
    g_hook.store(hook);
}

void WriteStep(const char* step)
{
    if (WriteStepHook hook = g_hook.load())
        hook(step);
}
