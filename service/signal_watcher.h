#pragma once

#include <functional>
#include <thread>

// SIGTERM and SIGINT stop the service. They are blocked in every thread (BlockStopSignals runs
// first in main, so every later thread inherits the mask) and read from a signalfd by one
// thread of their own, which hands each to the owner's handler.
class SignalWatcher
{
  public:
    using Handler = std::function<void(int signal)>;

    // Blocks SIGTERM and SIGINT in the calling thread. True on success.
    static bool BlockStopSignals();

    SignalWatcher() = default;
    ~SignalWatcher() { Stop(); }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Starts the thread "Service Signals". False when it could not be set up.
    bool Start(Handler handler);
    // Ends the thread and waits for it.
    void Stop();

  private:
    void Run();

    Handler m_handler;
    int m_signalFd = -1;
    int m_wakeFd = -1; // an eventfd that ends the thread
    std::thread m_thread;
};
