/*
 * One thread sleeps on the condition variable until Wake or Stop sets a flag, then runs the job
 * with the mutex released, so Wake need not wait for a run in progress.
 */
#include "tools/testserver/background_job.h"

namespace testserver
{

BackgroundJob::BackgroundJob(std::function<void()> job) : job_(std::move(job))
{
    thread_ = std::thread([this] { Run(); });
}

BackgroundJob::~BackgroundJob()
{
    Stop();
}

void BackgroundJob::Wake()
{
    {
        std::scoped_lock lock(mutex_);
        pending_ = true;
    }
    wake_.notify_one();
}

void BackgroundJob::Stop()
{
    {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void BackgroundJob::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        if (stopping_)
            return;
        // Cleared before the job runs, so a wake during the run is kept.
        pending_ = false;
        lock.unlock();
        job_();
        lock.lock();
    }
}

} // namespace testserver
