#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The threads the transfer tasks of one kind run on (the engine keeps one set for uploads,
// "UploadTaskThreadFunc", one for downloads, "DownloadTaskThreadFunc"): a thread that finished
// a task waits for the next one instead of ending, so a backup or restore of many small files
// starts no thread per file. A task handed over while no thread is idle or ending its task gets
// a new thread, so a task that is slow to stop never holds up the next; a thread idle for longer
// than the idle bound, or beyond the number kept idle, ends.
//
// Threads: Run from any thread; the lock guards only the hand-over, never a task.
class TaskRunners
{
  public:
    static constexpr uint32_t kIdleMs = 30000;

    // name: the threads' name in the thread table. afterTask, when set, runs on a thread after
    // each of its tasks, outside the lock (what the task left behind can go there).
    TaskRunners(std::u16string name, size_t maxIdle, uint32_t idleMs = kIdleMs,
                std::function<void()> afterTask = nullptr);
    // Closes and waits for every thread without limit.
    ~TaskRunners();
    TaskRunners(const TaskRunners&) = delete;
    TaskRunners& operator=(const TaskRunners&) = delete;

    // Accepts tasks again after a Close.
    void Open();
    // Runs task on an idle thread or a new one. False when closed or no thread could start:
    // the task is then not run.
    bool Run(std::function<void()> task);
    // Refuses new tasks, ends the idle threads and waits up to waitMs for the busy ones to
    // finish their tasks and end. True when every thread ended.
    bool Close(uint32_t waitMs);
    size_t ThreadCount();
    size_t IdleCount();

    // On a runner's thread: its task has only its last report left (which hands out the next
    // job), so a task handed over meanwhile waits for this thread rather than starting one.
    // Nothing on other threads.
    static void CurrentTaskEnding();
    // True on one of these runners' threads whose task called CurrentTaskEnding: the first task
    // it hands over is run next by this very thread, with no other woken for it.
    bool OnEndingThread() const;
    // True on a thread of any runners.
    static bool OnRunnerThread();

  private:
    static unsigned ThreadFunc(void* runners);
    void Loop();

    const std::u16string m_name;
    const size_t m_maxIdle;
    const uint32_t m_idleMs;
    const std::function<void()> m_afterTask;
    std::mutex m_lock;
    // Idle threads wait here: a task wakes one of them, a close every one.
    std::condition_variable m_workReady;
    std::condition_variable m_changed; // the runners closed, or a thread ended
    std::deque<std::function<void()>> m_work;
    size_t m_idle = 0;
    size_t m_ending = 0; // threads whose task called CurrentTaskEnding
    size_t m_threads = 0; // started and not yet ended
    bool m_open = true;
    std::vector<uint32_t> m_ids; // thread-table ids of the threads not yet joined
};
