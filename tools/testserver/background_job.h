#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Runs a job on a thread of its own each time it is woken; wakes that come while the job runs
// make one more run. Stop (or the destructor) waits for a running job to end.
namespace testserver
{

class BackgroundJob
{
  public:
    explicit BackgroundJob(std::function<void()> job);
    ~BackgroundJob();
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    void Wake();
    void Stop();

  private:
    void Run();

    std::function<void()> job_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace testserver
