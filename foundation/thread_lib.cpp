#include "foundation/thread_lib.h"

#include "platform/event_log.h"
#include "platform/utf16.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{

// Why a blocked thread was woken.
enum class Wake { None, Delivered, Replied, PartnerGone, Dropped, Stopped };

struct ThreadRecord {
    std::uint32_t id = 0;
    int state = ThreadLib::Created;
    std::u16string name;
    ThreadLib::ThreadFunction function = nullptr;
    void* argument = nullptr;
    ThreadLib::StopHandler onStop;
    // Shared with the thread itself so StopRequested() needs no lock.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    bool ownsThread = false; // false for a thread registered by Init
    bool atGate = false;     // the thread has started and filled handle and tid
    pthread_t handle{};
    pid_t tid = 0;
    std::thread thread; // joined once the thread has left the table

    // Message passing; everything below is guarded by the table lock.
    std::condition_variable wake; // start gate and every Send / Receive wait
    Wake reason = Wake::None;
    std::deque<ThreadRecord*> sendQueue;  // senders waiting for this thread to receive
    std::vector<ThreadRecord*> replyList; // senders waiting for this thread's reply
    ThreadMessage* message = nullptr;
    ThreadRecord* partner = nullptr; // while sending: the target (it lists this record)
};

struct Table {
    std::mutex lock;
    std::condition_variable changed; // a thread reached its gate or a record left the table
    std::unordered_map<std::uint32_t, std::unique_ptr<ThreadRecord>> records;
    std::uint32_t nextId = 1;
    std::uint32_t mainId = 0;
    // Threads that left the table but may still be running their thread-local clean-up
    // (OpenSSL's per-thread state, for one); joined so that nothing of them outlives Shutdown.
    std::vector<std::thread> leftTable;
};

// Never destroyed: a detached thread may still end after static destruction began.
void JoinThreadsThatLeftAtExit();

Table& TheTable()
{
    static Table* table = [] {
        // Ended threads not yet joined by Shutdown or Create are joined at exit, so none is
        // left unjoined when the process ends.
        std::atexit(JoinThreadsThatLeftAtExit);
        return new Table;
    }();
    return *table;
}

thread_local std::uint32_t t_selfId = 0;
thread_local std::shared_ptr<std::atomic<bool>> t_stop;

ThreadRecord* Find(Table& t, std::uint32_t id)
{
    auto it = t.records.find(id);
    return it == t.records.end() ? nullptr : it->second.get();
}

ThreadRecord* Self(Table& t)
{
    return t_selfId == 0 ? nullptr : Find(t, t_selfId);
}

std::uint32_t NextId(Table& t)
{
    while (t.nextId == 0 || t.records.count(t.nextId) != 0)
        ++t.nextId;
    return t.nextId++;
}

// Wakes a blocked sender or receiver once, unlinking a sender from its target's lists so that
// no record ever points at a thread that is no longer waiting.
void Release(ThreadRecord* r, Wake reason)
{
    if (r->reason != Wake::None)
        return;
    if (ThreadRecord* p = r->partner) {
        auto& q = p->sendQueue;
        q.erase(std::remove(q.begin(), q.end(), r), q.end());
        auto& l = p->replyList;
        l.erase(std::remove(l.begin(), l.end(), r), l.end());
        r->partner = nullptr;
    }
    r->reason = reason;
    r->wake.notify_all();
}

// Releases every thread queued at or waiting for a reply from r.
void ReleaseWaiters(ThreadRecord* r)
{
    std::vector<ThreadRecord*> waiting(r->sendQueue.begin(), r->sendQueue.end());
    waiting.insert(waiting.end(), r->replyList.begin(), r->replyList.end());
    for (ThreadRecord* s : waiting) {
        s->partner = nullptr;
        Release(s, Wake::PartnerGone);
    }
    r->sendQueue.clear();
    r->replyList.clear();
}

// Unregisters and frees a record; the caller holds the table lock.
void Unregister(Table& t, ThreadRecord* r)
{
    r->state = ThreadLib::Ended;
    ReleaseWaiters(r);
    if (r->thread.joinable())
        t.leftTable.push_back(std::move(r->thread));
    t.records.erase(r->id);
    t.changed.notify_all();
}

// The kernel keeps 15 bytes of a thread's name; cut at a character boundary.
std::string OsName(const std::u16string& name)
{
    std::string utf8 = velmo::platform::ToUtf8(name);
    if (utf8.size() <= 15)
        return utf8;
    std::size_t n = 15;
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
        --n;
    return utf8.substr(0, n);
}

void ReportException(std::u16string name)
{
    constexpr std::size_t kMaxUnits = 1024;
    std::u16string text = u"ThreadLib::Thread Exception::" + name;
    if (text.size() > kMaxUnits) {
        std::size_t n = kMaxUnits;
        if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) // do not split a surrogate pair
            --n;
        text.resize(n);
    }
    velmo::platform::ReportEvent("ThreadLib", velmo::platform::EventType::Error,
                                 velmo::platform::ToUtf8(text));
}

void ThreadEntry(ThreadRecord* r)
{
    Table& t = TheTable();
    ThreadLib::ThreadFunction function = nullptr;
    void* argument = nullptr;
    {
        std::unique_lock<std::mutex> guard(t.lock);
        t_selfId = r->id;
        t_stop = r->stop;
        r->handle = pthread_self();
        r->tid = gettid();
        r->atGate = true;
        t.changed.notify_all();
        r->wake.wait(guard, [&] { return r->state != ThreadLib::Created || r->stop->load(); });
        function = r->function;
        argument = r->argument;
    }
    if (!t_stop->load()) {
        try {
            function(argument);
        } catch (...) {
            std::u16string name;
            {
                std::lock_guard<std::mutex> guard(t.lock);
                name = r->name;
            }
            ReportException(std::move(name));
        }
    }
    std::lock_guard<std::mutex> guard(t.lock);
    Unregister(t, r);
    t_selfId = 0;
    t_stop.reset();
}

// Waits until the threads that left the table have fully ended; the caller holds the lock.
void JoinThreadsThatLeft(Table& t, std::unique_lock<std::mutex>& guard)
{
    std::vector<std::thread> threads;
    threads.swap(t.leftTable);
    guard.unlock();
    for (std::thread& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach(); // only from a thread's own exit clean-up
        else
            thread.join();
    }
    guard.lock();
}

void JoinThreadsThatLeftAtExit()
{
    Table& t = TheTable();
    std::unique_lock<std::mutex> guard(t.lock);
    JoinThreadsThatLeft(t, guard);
}

} // namespace

std::uint32_t ThreadLib::Init()
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    if (ThreadRecord* self = Self(t))
        return self->id;
    auto record = std::make_unique<ThreadRecord>();
    record->id = NextId(t);
    record->state = Running;
    record->atGate = true;
    record->handle = pthread_self();
    record->tid = gettid();
    t_selfId = record->id;
    t_stop = record->stop;
    t.mainId = record->id;
    t.records.emplace(record->id, std::move(record));
    return t_selfId;
}

bool ThreadLib::Shutdown()
{
    Table& t = TheTable();
    std::unique_lock<std::mutex> guard(t.lock);
    bool allEnded = t.changed.wait_for(guard, std::chrono::milliseconds(kShutdownWaitMs), [&] {
        return std::none_of(t.records.begin(), t.records.end(),
                            [](const auto& entry) { return entry.second->ownsThread; });
    });
    if (ThreadRecord* main = Find(t, t.mainId))
        Unregister(t, main);
    if (t_selfId == t.mainId) {
        t_selfId = 0;
        t_stop.reset();
    }
    t.mainId = 0;
    JoinThreadsThatLeft(t, guard);
    return allEnded;
}

std::uint32_t ThreadLib::Create(ThreadFunction function, void* argument, StopHandler onStop)
{
    if (function == nullptr)
        return 0;
    Table& t = TheTable();
    std::unique_lock<std::mutex> guard(t.lock);
    JoinThreadsThatLeft(t, guard); // so that ended threads do not pile up
    auto record = std::make_unique<ThreadRecord>();
    ThreadRecord* r = record.get();
    r->id = NextId(t);
    r->function = function;
    r->argument = argument;
    r->onStop = std::move(onStop);
    r->ownsThread = true;
    const std::uint32_t id = r->id;
    t.records.emplace(id, std::move(record));
    try {
        r->thread = std::thread(ThreadEntry, r);
    } catch (const std::system_error&) {
        t.records.erase(id);
        return 0;
    }
    // Wait until the thread sits at its gate, so that its handle is known to SetName and
    // LowerPriority. Look the record up again: a stop may already have ended it.
    t.changed.wait(guard, [&] {
        ThreadRecord* found = Find(t, id);
        return found == nullptr || found->atGate;
    });
    return id;
}

bool ThreadLib::Resume(std::uint32_t id)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    ThreadRecord* r = Find(t, id);
    if (r == nullptr || r->state != Created)
        return false;
    r->state = Running;
    r->wake.notify_all();
    return true;
}

bool ThreadLib::Suspend(std::uint32_t id)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    return Find(t, id) != nullptr;
}

bool ThreadLib::RequestStop(std::uint32_t id)
{
    Table& t = TheTable();
    StopHandler handler;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        ThreadRecord* r = Find(t, id);
        if (r == nullptr)
            return false;
        r->stop->store(true);
        handler = r->onStop;
        if (r->state == SendBlocked || r->state == ReplyBlocked || r->state == ReceiveBlocked)
            Release(r, Wake::Stopped);
        else if (r->state == Created)
            r->wake.notify_all();
    }
    if (handler) {
        try {
            handler();
        } catch (...) {
            // A stop handler only sets flags and signals; a failure there must not stop Kill.
        }
    }
    return true;
}

bool ThreadLib::Join(std::uint32_t id, int waitMs)
{
    Table& t = TheTable();
    std::unique_lock<std::mutex> guard(t.lock);
    if (id != 0 && id == t_selfId && Find(t, id) != nullptr)
        return false;
    return t.changed.wait_for(guard, std::chrono::milliseconds(std::max(waitMs, 0)),
                              [&] { return Find(t, id) == nullptr; });
}

bool ThreadLib::Kill(std::uint32_t id, int waitMs)
{
    if (!RequestStop(id))
        return false;
    if (Join(id, waitMs))
        return true;
    std::u16string name;
    if (auto info = FindThread(id))
        name = info->name;
    else
        return true; // it ended just now
    velmo::platform::ReportEvent("ThreadLib", velmo::platform::EventType::Warning,
                                 "ThreadLib::Kill: thread \"" + velmo::platform::ToUtf8(name) +
                                     "\" (" + std::to_string(id) + ") did not stop within " +
                                     std::to_string(waitMs) + " ms; left running detached");
    return false;
}

bool ThreadLib::StopRequested()
{
    return t_stop && t_stop->load();
}

bool ThreadLib::SetName(std::u16string_view name, std::uint32_t id)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    ThreadRecord* r = Find(t, id);
    if (r == nullptr)
        return false;
    r->name.assign(name);
    // The record is still registered, so its thread has not returned and the handle is valid.
    if (r->atGate)
        pthread_setname_np(r->handle, OsName(r->name).c_str());
    return true;
}

bool ThreadLib::SetName(std::string_view utf8Name, std::uint32_t id)
{
    return SetName(velmo::platform::ToUtf16(utf8Name), id);
}

bool ThreadLib::LowerPriority(std::uint32_t id)
{
    constexpr int kBelowNormalStep = 5;
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    ThreadRecord* r = Find(t, id);
    if (r == nullptr || r->tid == 0)
        return false;
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (base == -1 && errno != 0)
        return false;
    int nice = std::min(19, base + kBelowNormalStep);
    return setpriority(PRIO_PROCESS, static_cast<id_t>(r->tid), nice) == 0;
}

std::optional<ThreadInfo> ThreadLib::FindThread(std::uint32_t id)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    ThreadRecord* r = Find(t, id);
    if (r == nullptr)
        return std::nullopt;
    return ThreadInfo{r->id, r->state, r->name};
}

std::uint32_t ThreadLib::CurrentThreadId()
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    ThreadRecord* self = Self(t);
    return self == nullptr ? 0 : self->id;
}

std::uint32_t ThreadLib::Send(ThreadMessage* message, std::uint32_t target)
{
    if (message == nullptr)
        return 0;
    Table& t = TheTable();
    std::unique_lock<std::mutex> guard(t.lock);
    ThreadRecord* c = Self(t);
    if (c == nullptr)
        return 0;
    message->m_dwThreadId = c->id;
    if (target == c->id || c->stop->load())
        return 0;
    ThreadRecord* s = Find(t, target);
    if (s == nullptr || s->state == Ended)
        return 0;
    c->message = message;
    c->partner = s;
    c->reason = Wake::None;
    if (s->state == ReceiveBlocked && s->message != nullptr && s->reason == Wake::None) {
        *s->message = ThreadMessage{c->id, message->m_nValue, message->m_pData};
        s->replyList.push_back(c);
        s->reason = Wake::Delivered;
        s->wake.notify_all();
        c->state = ReplyBlocked;
    } else {
        s->sendQueue.push_back(c);
        c->state = SendBlocked;
    }
    c->wake.wait(guard, [&] { return c->reason != Wake::None; });
    const Wake reason = c->reason;
    c->reason = Wake::None;
    c->state = Running;
    c->message = nullptr;
    if (reason == Wake::Stopped || reason == Wake::Dropped)
        return 0;
    // Replied: the replier's id; target gone: the caller's own id, message as it was left.
    return message->m_dwThreadId;
}

std::uint32_t ThreadLib::Receive(ThreadMessage* buffer)
{
    if (buffer == nullptr)
        return 0;
    Table& t = TheTable();
    std::unique_lock<std::mutex> guard(t.lock);
    *buffer = ThreadMessage{};
    ThreadRecord* r = Self(t);
    if (r == nullptr || r->stop->load())
        return 0;
    if (!r->sendQueue.empty()) {
        ThreadRecord* s = r->sendQueue.front();
        r->sendQueue.pop_front();
        if (s->state != SendBlocked || s->partner != r || s->message == nullptr) {
            s->partner = nullptr;
            Release(s, Wake::Dropped);
            return 0;
        }
        *buffer = *s->message;
        r->replyList.push_back(s);
        s->state = ReplyBlocked;
        return s->id;
    }
    r->message = buffer;
    r->reason = Wake::None;
    r->state = ReceiveBlocked;
    r->wake.wait(guard, [&] { return r->reason != Wake::None; });
    const Wake reason = r->reason;
    r->reason = Wake::None;
    r->state = Running;
    r->message = nullptr;
    return reason == Wake::Delivered ? buffer->m_dwThreadId : 0;
}

int ThreadLib::ReplyFor(ThreadMessage* message, std::uint32_t sender, std::uint32_t receiver)
{
    if (message == nullptr)
        return 0;
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    ThreadRecord* self = Self(t);
    message->m_dwThreadId = self == nullptr ? 0 : self->id;
    ThreadRecord* s = Find(t, sender);
    ThreadRecord* r = Find(t, receiver);
    if (s == nullptr || r == nullptr || s->partner != r || s->state != ReplyBlocked ||
        s->message == nullptr || s->reason != Wake::None)
        return 0;
    if (std::find(r->replyList.begin(), r->replyList.end(), s) == r->replyList.end())
        return 0;
    *s->message = *message;
    Release(s, Wake::Replied);
    return 1;
}

int ThreadLib::Reply(ThreadMessage* message, std::uint32_t sender)
{
    std::uint32_t self = CurrentThreadId();
    if (self == 0)
        return 0;
    return ReplyFor(message, sender, self);
}
