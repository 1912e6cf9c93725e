#include "foundation/request_service.h"

#include "foundation/thread_lib_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Answers command 101 with its integer argument plus the length of its text argument. Counts
// the handlers that run at once; with `hold` set, a handler waits until it is cleared, or gives
// up without answering when its worker is asked to stop.
class EchoService : public Service
{
  public:
    EchoService(int model, std::uint32_t workers) : Service(u"EchoService", workers, model) {}

    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<int> handled{0};
    std::atomic<bool> hold{false};

  protected:
    int Service_Handler(std::uint32_t requester, const ServiceRequest& request) override
    {
        int now = ++active;
        int seen = maxActive.load();
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        while (hold && !ThreadLib::StopRequested())
            std::this_thread::sleep_for(1ms);
        if (ThreadLib::StopRequested()) { // abandoned: the requester is released with 0
            --active;
            return 0;
        }
        const int* number = request.Arg<int>(0);
        const std::u16string* text = request.Arg<std::u16string>(1);
        if (request.command == 999)
            throw std::runtime_error("handler failure");
        int result = number && text ? *number + static_cast<int>(text->size()) : -1;
        ++handled;
        --active;
        if (GetModel() == SingleThreaded)
            return result;
        ThreadMessage answer;
        answer.m_nValue = result;
        ThreadLib::ReplyFor(&answer, requester, GetFrontDesk());
        return 1;
    }
};

// A registered thread that makes one request.
struct Requester {
    Service* service = nullptr;
    std::uint32_t command = 101;
    int number = 0;
    std::atomic<int> result{-100};
    std::uint32_t id = 0;

    static unsigned Run(void* arg)
    {
        auto* self = static_cast<Requester*>(arg);
        std::u16string text = u"abc";
        // Passed as a C string; the request keeps a copy, which the handler reads as a string.
        self->result = self->service->Request(self->command, self->number, text.c_str());
        return 0;
    }
    void Start()
    {
        id = ThreadLib::Create(&Requester::Run, this);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(ThreadLib::Resume(id));
    }
};

using ServiceTest = ThreadTableTest;

TEST_F(ServiceTest, BoundedModelRunsAtMostItsWorkersAndAnswersEveryRequest)
{
    EchoService service(Service::MultiBoundedNonPool, 10);
    ASSERT_EQ(service.Start(4999), 1);
    service.hold = true;
    std::vector<Requester> requesters(15);
    for (int i = 0; i < 15; ++i) {
        requesters[i].service = &service;
        requesters[i].number = 100 * i;
        requesters[i].Start();
    }
    ASSERT_TRUE(Eventually([&] { return service.active.load() == 10; }));
    std::this_thread::sleep_for(50ms); // room for an eleventh handler, if one could start
    EXPECT_EQ(service.active.load(), 10);
    service.hold = false;
    for (auto& r : requesters)
        ASSERT_TRUE(ThreadLib::Join(r.id, kTestLongMs));
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(requesters[i].result.load(), 100 * i + 3) << i;
    EXPECT_EQ(service.maxActive.load(), 10);
    EXPECT_EQ(service.handled.load(), 15);
    EXPECT_EQ(service.Stop(), 1);
    EXPECT_EQ(service.IsRunning(), 0);
}

TEST_F(ServiceTest, StopWithQueuedWorkGivesTheWaitingRequestersZero)
{
    EchoService service(Service::MultiBoundedNonPool, 1);
    ASSERT_EQ(service.Start(31), 1);
    service.hold = true;
    std::vector<Requester> requesters(3);
    for (auto& r : requesters) {
        r.service = &service;
        r.Start();
    }
    ASSERT_TRUE(Eventually([&] { return service.active.load() == 1; }));
    ASSERT_TRUE(Eventually([&] {
        for (auto& r : requesters) {
            auto info = ThreadLib::FindThread(r.id);
            if (!info || info->state != ThreadLib::ReplyBlocked)
                return false;
        }
        return true;
    }));
    EXPECT_EQ(service.Stop(), 1);
    for (auto& r : requesters) {
        ASSERT_TRUE(ThreadLib::Join(r.id, kTestLongMs));
        EXPECT_EQ(r.result.load(), 0);
    }
    EXPECT_EQ(service.handled.load(), 0);
    EXPECT_EQ(service.IsRunning(), 0);
    EXPECT_EQ(service.Stop(), 0); // already stopped

    // The service can be started again and serves as before.
    service.hold = false;
    ASSERT_EQ(service.Start(31), 1);
    Requester again;
    again.service = &service;
    again.number = 5;
    again.Start();
    ASSERT_TRUE(ThreadLib::Join(again.id, kTestLongMs));
    EXPECT_EQ(again.result.load(), 8);
    EXPECT_EQ(service.Stop(), 1);
}

TEST_F(ServiceTest, TextViewsAreCopiedIntoTheRequest)
{
    // A view would point into the requester's memory, which a handler may outlive.
    EchoService service(Service::SingleThreaded, 0);
    ASSERT_EQ(service.Start(7), 1);
    std::u16string text = u"abcd";
    EXPECT_EQ(service.Request(101, 2, std::u16string_view(text)), 6);
    EXPECT_EQ(service.Stop(), 1);
}

class EveryModelTest : public ServiceTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(EveryModelTest, AnswersConcurrentRequests)
{
    EchoService service(GetParam(), 3);
    ASSERT_EQ(service.Start(7), 1);
    EXPECT_EQ(service.Start(7), 0); // already running
    EXPECT_EQ(service.IsRunning(), 1);
    std::vector<Requester> requesters(6);
    for (int i = 0; i < 6; ++i) {
        requesters[i].service = &service;
        requesters[i].number = i;
        requesters[i].Start();
    }
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(ThreadLib::Join(requesters[i].id, kTestLongMs));
        EXPECT_EQ(requesters[i].result.load(), i + 3) << i;
    }
    EXPECT_EQ(service.Stop(), 1);
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModelTest, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(ServiceTest, ControlEdgeCases)
{
    EchoService never(Service::MultiBoundedNonPool, 2);
    EXPECT_EQ(never.Stop(), 0);
    EXPECT_EQ(never.Request(101, 1, u"x"), 0);

    EchoService noFrontDesk(Service::NoFrontDesk, 2);
    EXPECT_EQ(noFrontDesk.Start(7), 0);
    EXPECT_EQ(noFrontDesk.IsRunning(), 0);

    // After a pause only the stop command reaches the front desk.
    EchoService paused(Service::MultiStaticPool, 2);
    ASSERT_EQ(paused.Start(7), 1);
    EXPECT_EQ(paused.Pause(), 1);
    EXPECT_EQ(paused.Pause(), 0);
    EXPECT_EQ(paused.Request(101, 1, u"x"), 0);
    EXPECT_EQ(paused.handled.load(), 0);
    EXPECT_EQ(paused.Request(Service::CommandStop), 1);
    EXPECT_EQ(paused.Stop(), 0); // the front desk ended with the stop request
}

TEST_F(ServiceTest, AThrowingHandlerAnswersZeroAndIsReportedOnce)
{
    EchoService service(Service::MultiBoundedNonPool, 2);
    ASSERT_EQ(service.Start(7), 1);
    Requester failing;
    failing.service = &service;
    failing.command = 999;
    failing.Start();
    ASSERT_TRUE(ThreadLib::Join(failing.id, kTestLongMs));
    EXPECT_EQ(failing.result.load(), 0);
    ASSERT_TRUE(Eventually([&] { return !EventLog().empty(); }));
    EXPECT_EQ(EventLog(), "ThreadLib\tERROR\tThreadLib::Thread Exception::"
                          "Service::Worker_MultiBoundedNonPool_ThreadFunc\n");

    // The worker's place is free again.
    Requester next;
    next.service = &service;
    next.number = 1;
    next.Start();
    ASSERT_TRUE(ThreadLib::Join(next.id, kTestLongMs));
    EXPECT_EQ(next.result.load(), 4);
    EXPECT_EQ(service.Stop(), 1);
}

// A handler that throws while requests wait behind it must not strand them: its requester gets
// 0, the waiting requests are answered, and the service keeps serving (a one-worker pool must
// not shrink to none).
class ThrowingHandlerTest : public ServiceTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ThrowingHandlerTest, RequestsQueuedBehindItAreStillAnswered)
{
    const int model = GetParam();
    EchoService service(model, 1);
    ASSERT_EQ(service.Start(7), 1);
    service.hold = true;
    std::vector<Requester> requesters(4);
    for (int i = 0; i < 4; ++i) {
        requesters[i].service = &service;
        requesters[i].number = 10 * i;
    }
    requesters[0].command = 999; // throws once released
    requesters[0].Start();
    ASSERT_TRUE(Eventually([&] { return service.active.load() == 1; }));
    requesters[1].Start();
    requesters[2].Start();
    ASSERT_TRUE(Eventually([&] {
        for (int i = 1; i <= 2; ++i) {
            auto info = ThreadLib::FindThread(requesters[i].id);
            if (!info ||
                (info->state != ThreadLib::SendBlocked && info->state != ThreadLib::ReplyBlocked))
                return false;
        }
        return true;
    }));
    service.hold = false;
    for (int i = 0; i <= 2; ++i)
        EXPECT_TRUE(ThreadLib::Join(requesters[i].id, kTestLongMs)) << "requester " << i;

    // Once nothing waits any more, a new request is still served.
    requesters[3].Start();
    EXPECT_TRUE(ThreadLib::Join(requesters[3].id, kTestLongMs)) << "requester 3";

    EXPECT_EQ(service.Stop(), 1); // releases any requester left waiting
    for (auto& r : requesters)
        ASSERT_TRUE(ThreadLib::Join(r.id, kTestLongMs));
    EXPECT_EQ(requesters[0].result.load(), 0);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(requesters[i].result.load(), 10 * i + 3) << "requester " << i;
    EXPECT_EQ(service.handled.load(), 3);
    // A worker that dies of the exception is reported once; the single-threaded front desk
    // answers 0 and goes on.
    const std::string lines = EventLog();
    const auto reports = std::count(lines.begin(), lines.end(), '\n');
    EXPECT_EQ(reports, model == Service::SingleThreaded ? 0 : 1) << lines;
}

INSTANTIATE_TEST_SUITE_P(Models, ThrowingHandlerTest, ::testing::Values(0, 1, 2, 3, 4));

} // namespace
