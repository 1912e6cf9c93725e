/*
 * Exercises ThreadLib from the outside: threads held at a gate until Resume, blocking Send,
 * Receive and Reply between thread ids, and the ways a thread can end. Structs such as Sender and
 * Receiver hold a thread function plus the atomics through which it reports back; the thread gets
 * their bare address, so they have to outlive it. The fixture registers the test's own thread
 * first and requires Shutdown to succeed afterwards. Where order matters, a test polls StateOf
 * with Eventually until a thread is blocked and then takes the next step.
 */
#include "foundation/thread_lib.h"

#include "foundation/thread_lib_test_support.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace
{

using namespace std::chrono_literals;

int StateOf(std::uint32_t id)
{
    auto info = ThreadLib::FindThread(id);
    return info ? info->state : -1;
}

using ThreadLibTest = ThreadTableTest;

// A thread that sends one message and keeps what came back.
struct Sender {
    std::uint32_t target = 0;
    int value = 0;
    // Starts at a value none of the tests expect from Send, so a Send that has not returned cannot
    // pass for a failed (0) or an answered one.
    std::atomic<std::uint32_t> result{0xFFFFFFFF};
    std::atomic<int> reply{0};

    static unsigned Run(void* arg)
    {
        auto* self = static_cast<Sender*>(arg);
        ThreadMessage m;
        m.m_nValue = self->value;
        std::uint32_t r = ThreadLib::Send(&m, self->target);
        // The answer comes back in the same message that was sent. The reply is stored before the
        // result, so whoever sees the result also sees its reply.
        self->reply = m.m_nValue;
        self->result = r;
        return 0;
    }
    std::uint32_t Start()
    {
        std::uint32_t id = ThreadLib::Create(&Sender::Run, this);
        EXPECT_TRUE(ThreadLib::Resume(id));
        return id;
    }
};

// A thread that waits, without receiving, until it is asked to stop.
unsigned WaitForStop(void*)
{
    // As it never calls Receive, whoever sends to this thread stays SendBlocked until the thread
    // ends.
    while (!ThreadLib::StopRequested())
        std::this_thread::sleep_for(1ms);
    return 0;
}

TEST_F(ThreadLibTest, CreatedThreadWaitsAtGateUntilResumedAndKeepsItsWholeName)
{
    static std::atomic<int> runs{0};
    runs = 0;
    auto count = [](void*) -> unsigned {
        ++runs;
        return 0;
    };
    std::uint32_t id = ThreadLib::Create(count, nullptr);
    ASSERT_NE(id, 0u);
    const std::u16string name = u"BackupManager::BackupManager Thread";
    EXPECT_TRUE(ThreadLib::SetName(name, id));
    EXPECT_EQ(StateOf(id), ThreadLib::Created);
    EXPECT_EQ(ThreadLib::FindThread(id)->name, name);
    // That nothing happens cannot be polled for, so the thread gets 50 ms in which a run past the
    // gate would show in the counter.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 0);

    EXPECT_TRUE(ThreadLib::Resume(id));
    EXPECT_TRUE(ThreadLib::Join(id, kTestLongMs));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(ThreadLib::FindThread(id).has_value());

    // A thread that is never resumed and then killed never runs its function.
    std::uint32_t idle = ThreadLib::Create(count, nullptr);
    EXPECT_TRUE(ThreadLib::Kill(idle, kTestLongMs));
    EXPECT_EQ(runs.load(), 1);

    // Unknown ids.
    EXPECT_FALSE(ThreadLib::Resume(id));
    EXPECT_FALSE(ThreadLib::Suspend(id));
    EXPECT_FALSE(ThreadLib::SetName(u"x", id));
    EXPECT_FALSE(ThreadLib::Kill(id, 10));
    EXPECT_FALSE(ThreadLib::LowerPriority(id));
}

TEST_F(ThreadLibTest, ResumeAndSuspendOfARunningThreadChangeNothing)
{
    std::uint32_t id = ThreadLib::Create(WaitForStop, nullptr);
    ASSERT_TRUE(ThreadLib::Resume(id));
    // Only the first Resume opens the gate, so the second reports false. Suspend reports true, yet
    // the state below is still Running.
    EXPECT_FALSE(ThreadLib::Resume(id));
    EXPECT_TRUE(ThreadLib::Suspend(id));
    EXPECT_TRUE(ThreadLib::LowerPriority(id));
    EXPECT_EQ(StateOf(id), ThreadLib::Running);
    EXPECT_TRUE(ThreadLib::Kill(id, kTestLongMs));
    EXPECT_EQ(EventLog(), "");
}

// Receives two messages and answers each with its value times ten.
struct Receiver {
    std::atomic<bool> go{false};
    std::atomic<std::uint32_t> from[2] = {0, 0};

    static unsigned Run(void* arg)
    {
        auto* self = static_cast<Receiver*>(arg);
        while (!self->go)
            std::this_thread::sleep_for(1ms);
        ThreadMessage m;
        for (int i = 0; i < 2; ++i) {
            std::uint32_t sender = ThreadLib::Receive(&m);
            // Stored before Reply lets the sender go on, so a test that has joined the sender
            // finds its id here.
            self->from[i] = sender;
            ThreadMessage answer;
            answer.m_nValue = m.m_nValue * 10;
            ThreadLib::Reply(&answer, sender);
        }
        return 0;
    }
};

TEST_F(ThreadLibTest, TwoSendersToOneReceiverAreServedInTurnAndAnsweredById)
{
    Receiver receiver;
    std::uint32_t rid = ThreadLib::Create(&Receiver::Run, &receiver);
    ASSERT_TRUE(ThreadLib::Resume(rid));

    // The first sender queues before the receiver receives; the second arrives while the
    // receiver is already blocked in its second Receive (delivered directly).
    Sender first{rid, 1};
    std::uint32_t firstId = first.Start();
    ASSERT_TRUE(Eventually([&] { return StateOf(firstId) == ThreadLib::SendBlocked; }));
    receiver.go = true;
    // The order of these two waits matters: once from[0] is set the first Receive is over, so
    // ReceiveBlocked can only mean the second one.
    ASSERT_TRUE(Eventually([&] { return receiver.from[0] != 0; }));
    ASSERT_TRUE(Eventually([&] { return StateOf(rid) == ThreadLib::ReceiveBlocked; }));
    Sender second{rid, 2};
    std::uint32_t secondId = second.Start();

    ASSERT_TRUE(ThreadLib::Join(firstId, kTestLongMs));
    ASSERT_TRUE(ThreadLib::Join(secondId, kTestLongMs));
    EXPECT_EQ(receiver.from[0].load(), firstId);
    EXPECT_EQ(receiver.from[1].load(), secondId);
    // An answered Send returns the id of its target, and the reply is the sent value times ten: 1
    // gives 10 and 2 gives 20.
    EXPECT_EQ(first.result.load(), rid);
    EXPECT_EQ(first.reply.load(), 10);
    EXPECT_EQ(second.result.load(), rid);
    EXPECT_EQ(second.reply.load(), 20);
    EXPECT_TRUE(ThreadLib::Join(rid, kTestLongMs));
}

TEST_F(ThreadLibTest, ASenderIsReleasedWithItsOwnIdWhenTheTargetEnds)
{
    std::uint32_t target = ThreadLib::Create(WaitForStop, nullptr);
    ASSERT_TRUE(ThreadLib::Resume(target));
    Sender queued{target, 7};
    std::uint32_t senderId = queued.Start();
    ASSERT_TRUE(Eventually([&] { return StateOf(senderId) == ThreadLib::SendBlocked; }));

    // The stop request ends WaitForStop while the message is still queued. The sender's Send then
    // returns the sender's own id, which tells this case from an answer (the target's id) and from
    // a failure (0).
    EXPECT_TRUE(ThreadLib::Kill(target, kTestLongMs));
    ASSERT_TRUE(ThreadLib::Join(senderId, kTestLongMs));
    EXPECT_EQ(queued.result.load(), senderId);
    EXPECT_EQ(queued.reply.load(), 7); // untouched
}

// A thread blocked in Send is stopped by Kill: its Send fails, it leaves the target's queue,
// and the target's next Receive serves the next sender instead of the freed one.
struct QueueOwner {
    // Keeps the owner from receiving until the first sender has been killed and the second one is
    // queued.
    std::atomic<bool> go{false};
    std::atomic<std::uint32_t> served{0};
    static unsigned Run(void* arg)
    {
        auto* self = static_cast<QueueOwner*>(arg);
        while (!self->go)
            std::this_thread::sleep_for(1ms);
        ThreadMessage m;
        std::uint32_t s = ThreadLib::Receive(&m);
        self->served = s;
        ThreadMessage answer;
        ThreadLib::Reply(&answer, s);
        return 0;
    }
};

TEST_F(ThreadLibTest, KillOfAThreadBlockedInSendUnlinksIt)
{
    QueueOwner owner;
    std::uint32_t ownerId = ThreadLib::Create(&QueueOwner::Run, &owner);
    ASSERT_TRUE(ThreadLib::Resume(ownerId));

    Sender doomed{ownerId, 1};
    std::uint32_t doomedId = doomed.Start();
    ASSERT_TRUE(Eventually([&] { return StateOf(doomedId) == ThreadLib::SendBlocked; }));
    EXPECT_TRUE(ThreadLib::Kill(doomedId, kTestLongMs));
    // The killed thread still returns from Send and stores its result, so 0 here is Send's own
    // answer and not the starting value.
    EXPECT_EQ(doomed.result.load(), 0u);
    EXPECT_FALSE(ThreadLib::FindThread(doomedId).has_value());

    Sender next{ownerId, 2};
    std::uint32_t nextId = next.Start();
    ASSERT_TRUE(Eventually([&] { return StateOf(nextId) == ThreadLib::SendBlocked; }));
    owner.go = true;
    ASSERT_TRUE(ThreadLib::Join(nextId, kTestLongMs));
    EXPECT_EQ(owner.served.load(), nextId);
    EXPECT_EQ(next.result.load(), ownerId);
    EXPECT_TRUE(ThreadLib::Join(ownerId, kTestLongMs));
}

TEST_F(ThreadLibTest, KillRunsTheOwnersStopHandlerAndAStuckThreadIsLoggedAndLeftDetached)
{
    struct Owner {
        std::mutex lock;
        std::condition_variable wake;
        bool stop = false;
        std::atomic<bool> waiting{false};
        static unsigned Run(void* arg)
        {
            auto* self = static_cast<Owner*>(arg);
            std::unique_lock<std::mutex> l(self->lock);
            // Set while the lock is held: the stop handler cannot take the lock until wait has
            // released it, so its notification cannot come too early and be lost.
            self->waiting = true;
            self->wake.wait(l, [&] { return self->stop; }); // no limit: woken by the handler
            return 0;
        }
    } owner;
    // Kill runs this third argument; the wait above has no time limit and does not look at
    // StopRequested, so without the handler the thread would not end.
    std::uint32_t id = ThreadLib::Create(&Owner::Run, &owner, [&owner] {
        std::lock_guard<std::mutex> l(owner.lock);
        owner.stop = true;
        owner.wake.notify_all();
    });
    ASSERT_TRUE(ThreadLib::Resume(id));
    ASSERT_TRUE(Eventually([&] { return owner.waiting.load(); }));
    EXPECT_TRUE(ThreadLib::Kill(id, kTestLongMs));
    EXPECT_TRUE(owner.stop);
    EXPECT_EQ(EventLog(), "");

    static std::atomic<bool> release{false};
    static std::atomic<bool> running{false};
    release = false;
    running = false;
    std::uint32_t stuck = ThreadLib::Create(
        [](void*) -> unsigned {
            running = true;
            while (!release) // ignores the stop request
                std::this_thread::sleep_for(1ms);
            return 0;
        },
        nullptr);
    ThreadLib::SetName(u"Stuck Thread", stuck);
    ASSERT_TRUE(ThreadLib::Resume(stuck));
    ASSERT_TRUE(Eventually([] { return running.load(); }));
    // The thread ignores the stop request, so Kill gives up after 50 ms, returns false and leaves
    // the entry in the table, where Join can still find it.
    EXPECT_FALSE(ThreadLib::Kill(stuck, 50));
    EXPECT_NE(EventLog().find("ThreadLib\tWARNING\tThreadLib::Kill: thread \"Stuck Thread\""),
              std::string::npos);
    EXPECT_TRUE(ThreadLib::FindThread(stuck).has_value());
    // Lets the thread finish, since TearDown expects Shutdown to find that every thread has ended.
    release = true;
    EXPECT_TRUE(ThreadLib::Join(stuck, kTestLongMs));
}

// The process may end as soon as Shutdown returns; a thread still in its thread-local clean-up
// then (OpenSSL's per-thread state, for one) loses what it frees, a leak under LeakSanitizer.
TEST_F(ThreadLibTest, ShutdownReturnsOnlyAfterTheThreadLocalCleanUpOfEndedThreads)
{
    static std::atomic<bool> cleanedUp{false};
    static pthread_key_t key;
    cleanedUp = false;
    ASSERT_EQ(pthread_key_create(&key,
                                 [](void*) {
                                     // The delay makes a Shutdown that does not wait return with
                                     // cleanedUp still false.
                                     std::this_thread::sleep_for(300ms);
                                     cleanedUp = true;
                                 }),
              0);
    std::uint32_t id = ThreadLib::Create(
        [](void*) -> unsigned {
            // A key's destructor runs at thread exit only for a non-null value; the address serves
            // just as such a value.
            pthread_setspecific(key, &cleanedUp);
            return 0;
        },
        nullptr);
    ASSERT_TRUE(ThreadLib::Resume(id));
    ASSERT_TRUE(ThreadLib::Join(id, kTestLongMs));
    // TearDown calls Shutdown again and expects true, so a second call has to succeed as well.
    EXPECT_TRUE(ThreadLib::Shutdown());
    EXPECT_TRUE(cleanedUp);
    pthread_key_delete(key);
}

TEST_F(ThreadLibTest, AThrowingThreadWritesOneEventAndReleasesItsWaiters)
{
    static std::atomic<bool> go{false};
    go = false;
    std::uint32_t id = ThreadLib::Create(
        [](void*) -> unsigned {
            while (!go)
                std::this_thread::sleep_for(1ms);
            throw std::runtime_error("boom");
        },
        nullptr);
    ASSERT_TRUE(ThreadLib::SetName(u"SpeedDetector::SpeedDetector Thread", id));
    ASSERT_TRUE(ThreadLib::Resume(id));
    Sender waiting{id, 3};
    std::uint32_t senderId = waiting.Start();
    ASSERT_TRUE(Eventually([&] { return StateOf(senderId) == ThreadLib::SendBlocked; }));
    go = true;
    ASSERT_TRUE(ThreadLib::Join(id, kTestLongMs));
    ASSERT_TRUE(ThreadLib::Join(senderId, kTestLongMs));
    EXPECT_EQ(waiting.result.load(), senderId);
    // Compares the whole log, so a second event, or one without the thread's name, fails the test.
    EXPECT_EQ(EventLog(),
              "ThreadLib\tERROR\tThreadLib::Thread Exception::SpeedDetector::SpeedDetector "
              "Thread\n");
}

TEST_F(ThreadLibTest, MisdirectedMessagesFail)
{
    ThreadMessage m;
    EXPECT_EQ(ThreadLib::Send(&m, mainId_), 0u);  // to oneself
    EXPECT_EQ(ThreadLib::Send(&m, 0xFFFFFF), 0u); // unknown target
    EXPECT_EQ(ThreadLib::Send(nullptr, mainId_), 0u);
    EXPECT_EQ(ThreadLib::Receive(nullptr), 0u);

    // A reply to a sender whose message the caller did not receive wakes nobody.
    std::uint32_t target = ThreadLib::Create(WaitForStop, nullptr);
    ASSERT_TRUE(ThreadLib::Resume(target));
    Sender s{target, 5};
    std::uint32_t senderId = s.Start();
    ASSERT_TRUE(Eventually([&] { return StateOf(senderId) == ThreadLib::SendBlocked; }));
    ThreadMessage answer;
    answer.m_nValue = 99;
    // Neither form of reply may reach the sender: this thread is not its target, and the target
    // has not received the message. The 5 checked at the end shows that the 99 was not copied in.
    EXPECT_EQ(ThreadLib::Reply(&answer, senderId), 0);
    EXPECT_EQ(ThreadLib::ReplyFor(&answer, senderId, target), 0); // not received yet
    EXPECT_EQ(StateOf(senderId), ThreadLib::SendBlocked);

    // An unregistered thread can neither send nor receive.
    std::uint32_t fromStranger = 1;
    // A plain std::thread has no entry in the thread table. The variable starts at 1, so the 0
    // below must come from Send.
    std::thread([&] { fromStranger = ThreadLib::Send(&m, target); }).join();
    EXPECT_EQ(fromStranger, 0u);

    EXPECT_TRUE(ThreadLib::Kill(target, kTestLongMs));
    EXPECT_TRUE(ThreadLib::Join(senderId, kTestLongMs));
    EXPECT_EQ(s.reply.load(), 5);
}

} // namespace
