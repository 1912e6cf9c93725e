#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "desktop/shell/service_api.h"

namespace velmo::desktop
{

// A timer's call through the thread, on the main thread: the timer asks again only once the
// answer is in, and an answer asked for before the last Renew is stale.
struct CallGate {
    bool pending = false;
    bool askAgain = false;
    uint64_t round = 0;

    // The round of a new call; none while one is pending, which then asks again when answered.
    std::optional<uint64_t> Open()
    {
        if (pending) {
            askAgain = true;
            return std::nullopt;
        }
        pending = true;
        return round;
    }
    // The answer of the call of round asked came: whether it is current. again tells whether
    // the caller was asked meanwhile and must ask again now.
    bool Close(uint64_t asked, bool& again)
    {
        pending = false;
        again = std::exchange(askAgain, false);
        return asked == round;
    }
    // Answers still pending are stale from now on.
    void Renew()
    {
        ++round;
        askAgain = false;
    }
};

// The calls that timers and polls of the main thread make: a slow or stopped service must not
// hold the window, so each runs here, on a connection of this thread's own, in the order
// posted. What a call hands back runs on the main thread, unless the object it was made for is
// gone by then. The caller keeps at most one call of its own pending.
class ServiceCallThread : public QObject
{
    Q_OBJECT

  public:
    using Connect = std::function<std::shared_ptr<ServiceApi>()>;
    // On the thread: the call, with the thread's connection (null when none could be opened);
    // answers what then runs on the main thread.
    using Work = std::function<std::function<void()>(ServiceApi*)>;

    explicit ServiceCallThread(Connect connect, QObject* parent = nullptr);
    // Drops the calls not started and waits for the one running (the bus bounds it).
    ~ServiceCallThread() override;

    void Post(QObject* owner, Work work);
    // Drops the calls not started yet; Busy tells whether one still runs.
    void DropQueued();
    bool Busy() const;

    // work(ServiceApi&) runs on the thread; done(answer) then runs on the main thread. Without
    // a connection work does not run and done gets a default answer.
    template <typename WorkFn, typename DoneFn> void Call(QObject* owner, WorkFn work, DoneFn done)
    {
        using Answer = std::invoke_result_t<WorkFn&, ServiceApi&>;
        Post(owner, [work = std::move(work), done = std::move(done)](ServiceApi* api) mutable {
            auto answer = std::make_shared<Answer>(api != nullptr ? work(*api) : Answer{});
            return std::function<void()>([done, answer] { done(std::move(*answer)); });
        });
    }

    // Call through gate: nothing is asked while the gate's call is pending; done gets only a
    // current answer, and askAgain runs when a stale one comes after the caller asked again.
    template <typename WorkFn, typename DoneFn, typename AgainFn>
    void CallGated(CallGate& gate, QObject* owner, WorkFn work, DoneFn done, AgainFn askAgain)
    {
        const std::optional<uint64_t> round = gate.Open();
        if (!round)
            return;
        Call(owner, std::move(work),
             [&gate, asked = *round, done = std::move(done),
              askAgain = std::move(askAgain)](auto answer) {
                 bool again = false;
                 if (gate.Close(asked, again))
                     done(std::move(answer));
                 else if (again)
                     askAgain();
             });
    }

  private:
    struct Job {
        QPointer<QObject> owner;
        Work work;
    };

    void Run();

    Connect m_connect;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace velmo::desktop
