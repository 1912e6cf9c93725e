#include "foundation/request_service.h"

#include <algorithm>
#include <chrono>

namespace
{

// Message values between the threads of a service.
constexpr int kValueRequest = 1;    // a request record (clients, front desk to workers)
constexpr int kValueWork = 2;       // a worker asks for work; in a reply: end now
constexpr int kValueWorkerLost = 3; // a worker ends because its handler threw

bool HasWorkers(int model)
{
    return model >= 1 && model <= 4;
}
bool HasPendingList(int model)
{
    return model >= 2 && model <= 4;
}
bool HasPool(int model)
{
    return model == 3 || model == 4;
}

const char16_t* FrontDeskName(int model)
{
    switch (model) {
    case 0:
        return u"Service::FrontDesk_SingleThreaded_ThreadFunc()";
    case 1:
    case 4:
        return u"Service::FrontDesk_MultiUnboundedNonpool_ThreadFunc()";
    case 2:
        return u"Service::FrontDesk_MultiBoundedNonpool_ThreadFunc()";
    case 3:
        return u"Service::FrontDesk_MultiStaticPool_ThreadFunc";
    default:
        return nullptr;
    }
}

CByteBufferArray WorkerRecord(std::uint32_t id)
{
    CByteBufferArray record(4);
    record.SetAt(0, U32Buffer(id));
    return record;
}

int Answer(std::uint32_t sender, int value, void* data = nullptr)
{
    ThreadMessage reply;
    reply.m_nValue = value;
    reply.m_pData = data;
    return ThreadLib::Reply(&reply, sender);
}

} // namespace

Service::Service(std::u16string name, std::uint32_t workers, int model)
    : m_strName(std::move(name)), m_nModel(model),
      m_nWorkers(model == 0 || model == 1 ? 0 : (workers == 0 ? 20 : workers))
{
}

Service::~Service()
{
    // Derived parts are gone already; this only makes sure no thread of ours is left waiting.
    if (m_dwFrontDesk.load() != 0)
        Service::Stop();
}

int Service::Service_Handler(std::uint32_t, const ServiceRequest&)
{
    return 1;
}

// ---- client side ----

int Service::Submit(ServiceRequest request)
{
    if (m_bPaused.load() != 0 && request.command != CommandStop)
        return 0;
    int answer = 0;
    return SendToFrontDesk(std::move(request), answer) ? answer : 0;
}

bool Service::SendToFrontDesk(ServiceRequest request, int& answer)
{
    const std::uint32_t frontDesk = m_dwFrontDesk.load();
    const std::uint32_t self = ThreadLib::CurrentThreadId();
    if (frontDesk == 0 || self == 0)
        return false;
    auto record = std::make_shared<ServiceRequest>(std::move(request));
    record->requester = self;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_inFlight[record.get()] = record;
    }
    ThreadMessage message;
    message.m_nValue = kValueRequest;
    message.m_pData = record.get();
    const std::uint32_t replier = ThreadLib::Send(&message, frontDesk);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_inFlight.erase(record.get());
    }
    // Released without an answer: the front desk ended, or this thread is being stopped.
    if (replier == 0 || replier == self)
        return false;
    answer = message.m_nValue;
    return true;
}

// The record behind a message, while its requester still waits for the answer.
Service::Record Service::InFlight(void* data, std::uint32_t sender)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_inFlight.find(data);
    if (it == m_inFlight.end() || it->second->requester != sender)
        return nullptr;
    return it->second;
}

void Service::Assign(std::uint32_t worker, Record record)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_assigned[worker] = std::move(record);
}

Service::Record Service::TakeAssigned(std::uint32_t worker)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_assigned.find(worker);
    if (it == m_assigned.end())
        return nullptr;
    Record record = std::move(it->second);
    m_assigned.erase(it);
    return record;
}

int Service::Start(std::uint32_t buckets)
{
    if (m_bRunning.load() != 0)
        return 0;
    const char16_t* name = FrontDeskName(m_nModel);
    if ((HasPendingList(m_nModel) || m_nModel == NoFrontDesk) && m_nWorkers == 0)
        return 0;
    if ((HasWorkers(m_nModel) || m_nModel == NoFrontDesk) && !m_pWorkers)
        m_pWorkers = std::make_unique<CMultiKeyIndex>(buckets);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pPending.clear();
        m_pIdle.clear();
        m_assigned.clear();
    }
    if (name == nullptr) {
        m_bRunning = 0;
        return 0;
    }
    const std::uint32_t frontDesk = ThreadLib::Create(&Service::FrontDeskThreadFunc, this);
    if (frontDesk == 0) {
        m_bRunning = 0;
        return 0;
    }
    m_dwFrontDesk = frontDesk;
    ThreadLib::SetName(name, frontDesk);
    ThreadLib::Resume(frontDesk);
    if (m_nModel == MultiStaticPool)
        for (std::uint32_t i = 0; i < m_nWorkers; ++i)
            StartWorker();

    ServiceRequest start;
    start.command = CommandStart;
    int answer = 0;
    SendToFrontDesk(std::move(start), answer);
    m_bRunning = answer;
    if (answer == 0) {
        // The front desk ends by itself when OnStart refused; make sure it does.
        KillWorkers();
        ThreadLib::Kill(frontDesk);
        m_dwFrontDesk = 0;
    }
    return answer;
}

int Service::Pause()
{
    if (m_bPaused.load() != 0)
        return 0;
    ServiceRequest pause;
    pause.command = CommandPause;
    int answer = 0;
    return SendToFrontDesk(std::move(pause), answer) ? 1 : 0;
}

int Service::Stop()
{
    const std::uint32_t frontDesk = m_dwFrontDesk.load();
    ServiceRequest stop;
    stop.command = CommandStop;
    int answer = 0;
    const bool answered = SendToFrontDesk(std::move(stop), answer);
    if (answered) // the front desk ends right after its answer; let it leave this object first
        ThreadLib::Join(frontDesk, kWorkerStopWaitMs);
    else if (frontDesk != 0)
        ThreadLib::Kill(frontDesk);
    m_dwFrontDesk = 0;
    m_bRunning = 0;
    m_bPaused = 0;
    if (answered)
        return 1;
    KillWorkers();
    return 0;
}

// ---- front desk ----

unsigned Service::FrontDeskThreadFunc(void* self)
{
    static_cast<Service*>(self)->FrontDesk();
    return 0;
}

void Service::FrontDesk()
{
    OnFrontDeskBegin();
    ThreadMessage in;
    while (!ThreadLib::StopRequested()) {
        const std::uint32_t sender = ThreadLib::Receive(&in);
        if (sender == 0)
            continue;
        if (in.m_nValue == kValueWork && HasPendingList(m_nModel)) {
            HandleWorkerAsk(sender);
            continue;
        }
        if (in.m_nValue == kValueWorkerLost && HasPendingList(m_nModel)) {
            HandleWorkerLost(sender);
            continue;
        }
        Record record = in.m_nValue == kValueRequest ? InFlight(in.m_pData, sender) : nullptr;
        if (!record) {
            Answer(sender, 0);
            continue;
        }
        if (record->command <= CommandPause) {
            if (!HandleControl(sender, *record))
                return; // stopped, or the start was refused
            continue;
        }
        Dispatch(sender, record);
    }
    // Stopped from outside: nobody will answer the waiting requesters but the thread table.
    KillWorkers();
    OnFrontDeskEnd();
}

// Start, stop and pause; false when the front desk ends.
bool Service::HandleControl(std::uint32_t sender, const ServiceRequest& request)
{
    switch (request.command) {
    case CommandStart: {
        m_bPaused = 0;
        if (m_nModel == SingleThreaded || m_nModel == MultiUnboundedNonPool)
            ThreadLib::SetName(m_strName, ThreadLib::CurrentThreadId());
        const int started = OnStart();
        if (started == 0)
            OnFrontDeskEnd();
        Answer(sender, started);
        return started != 0;
    }
    case CommandStop: {
        int stopped;
        if (m_nModel == SingleThreaded) {
            stopped = OnStop();
        } else {
            const int killed = KillWorkers();
            const int s = OnStop();
            stopped = killed != 0 && s != 0 ? 1 : 0;
        }
        OnFrontDeskEnd();
        Answer(sender, stopped);
        return false;
    }
    default: { // pause
        m_bPaused = 1;
        if (m_nModel == SingleThreaded) {
            OnPause();
            Answer(sender, 1);
        } else {
            const int k = SuspendWorkers();
            const int p = OnPause();
            Answer(sender, k != 0 && p != 0 ? 1 : 0);
        }
        return true;
    }
    }
}

void Service::Dispatch(std::uint32_t sender, const Record& record)
{
    switch (m_nModel) {
    case SingleThreaded: {
        int result = 0;
        try {
            result = Service_Handler(sender, *record);
        } catch (...) {
            result = 0; // the requester gets 0; the front desk goes on serving
        }
        Answer(sender, result);
        return;
    }
    case MultiUnboundedNonPool: {
        const std::uint32_t worker = StartWorker();
        if (worker == 0) {
            Answer(sender, 0);
            return;
        }
        Assign(worker, record);
        ThreadMessage hand;
        hand.m_nValue = kValueRequest;
        hand.m_pData = record.get();
        const std::uint32_t replier = ThreadLib::Send(&hand, worker);
        if (replier != worker || hand.m_nValue == 0) {
            TakeAssigned(worker);
            Answer(sender, 0);
        }
        return;
    }
    case MultiBoundedNonPool: {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_pPending.push_back(record);
        }
        if (HasWorkerRoom())
            StartWorker();
        return;
    }
    default: { // pools
        while (const std::uint32_t idle = TakeIdle()) {
            Assign(idle, record);
            if (Answer(idle, kValueRequest, record.get()) != 0)
                return;
            TakeAssigned(idle); // that worker is gone; try the next
        }
        if (m_nModel == MultiBoundedDynamicPool && HasWorkerRoom())
            StartWorker();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pPending.push_back(record);
        return;
    }
    }
}

void Service::HandleWorkerAsk(std::uint32_t worker)
{
    for (;;) {
        Record next;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_pPending.empty())
                break;
            next = m_pPending.front();
            m_pPending.pop_front();
        }
        Assign(worker, next);
        if (Answer(worker, kValueRequest, next.get()) != 0)
            return;
        // The worker is gone: keep the request for the next one.
        TakeAssigned(worker);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pPending.push_front(next);
        return;
    }
    if (m_nModel == MultiBoundedNonPool) {
        RemoveWorker(worker);
        Answer(worker, kValueWork);
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pIdle.push_back(worker);
}

// Requests may be queued with no other worker left to ask for them, and a static pool would
// shrink for good: start the lost worker's successor now rather than at the next request.
void Service::HandleWorkerLost(std::uint32_t worker)
{
    Answer(worker, 0);
    bool wanted = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        wanted = !m_pPending.empty() || (m_nModel == MultiStaticPool && m_bPaused.load() == 0);
    }
    if (wanted && HasWorkerRoom())
        StartWorker();
}

bool Service::HasWorkerRoom() const
{
    return m_pWorkers && static_cast<std::uint32_t>(m_pWorkers->GetCount()) < m_nWorkers;
}

std::uint32_t Service::StartWorker()
{
    const std::uint32_t id = ThreadLib::Create(&Service::WorkerThreadFunc, this);
    if (id == 0)
        return 0;
    if (m_nModel == MultiUnboundedNonPool)
        ThreadLib::SetName(m_strName + u"::Worker_MultiUnBoundedNonPool_ThreadFunc()", id);
    else if (m_nModel == MultiBoundedNonPool)
        ThreadLib::SetName(u"Service::Worker_MultiBoundedNonPool_ThreadFunc", id);
    else
        ThreadLib::SetName(u"Service::Worker_MultiPool_ThreadFunc", id);
    if (m_pWorkers)
        m_pWorkers->Insert(WorkerRecord(id));
    {
        // Forget the threads that have left the thread table; they no longer touch this object.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_started.erase(
            std::remove_if(m_started.begin(), m_started.end(),
                           [](std::uint32_t w) { return !ThreadLib::FindThread(w).has_value(); }),
            m_started.end());
        m_started.push_back(id);
    }
    ThreadLib::Resume(id);
    return id;
}

void Service::RemoveWorker(std::uint32_t worker)
{
    if (m_pWorkers)
        m_pWorkers->Remove(U32Buffer(worker));
}

std::uint32_t Service::TakeIdle()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_pIdle.empty())
        return 0;
    const std::uint32_t idle = m_pIdle.front();
    m_pIdle.pop_front();
    return idle;
}

int Service::SuspendWorkers()
{
    int result = 1;
    if (HasPool(m_nModel) || m_nModel == NoFrontDesk) {
        while (const std::uint32_t idle = TakeIdle()) {
            Answer(idle, kValueWork);
            result = m_pWorkers && m_pWorkers->Remove(U32Buffer(idle)).GetCount() != 0 ? 1 : 0;
        }
    }
    return result;
}

int Service::KillWorkers()
{
    std::vector<CByteBufferArray> workers;
    if (m_pWorkers)
        m_pWorkers->RemoveAll(workers);
    // Also every worker that was told to end but may still be on its way out: once this
    // returns, no worker thread touches the service any more (or it was reported as stuck).
    std::vector<std::uint32_t> ids;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ids.swap(m_started);
    }
    for (const auto& record : workers) {
        std::uint32_t id = 0;
        if (ReadU32(record.GetAt(0), id) && id != 0 &&
            std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    // Ask every worker first, then wait for all of them within one bound.
    for (std::uint32_t id : ids)
        ThreadLib::RequestStop(id);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerStopWaitMs);
    for (std::uint32_t id : ids) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ThreadLib::Kill(id, static_cast<int>(std::max<long long>(left.count(), 0)));
    }
    if (HasPendingList(m_nModel) || m_nModel == NoFrontDesk) {
        // Their requesters are released when the front desk ends.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pPending.clear();
        m_pIdle.clear();
    }
    return 1;
}

// ---- workers ----

unsigned Service::WorkerThreadFunc(void* self)
{
    auto* service = static_cast<Service*>(self);
    const std::uint32_t id = ThreadLib::CurrentThreadId();
    if (service->m_nModel == MultiUnboundedNonPool)
        return service->RunSingleRequestWorker(id);
    service->RunWorker();
    return 0;
}

int Service::RunHandler(std::uint32_t self, const ServiceRequest& request)
{
    try {
        return Service_Handler(request.requester, request);
    } catch (...) {
        // The requester gets 0 and the worker ends; the thread table reports the exception.
        ThreadMessage refusal;
        ThreadLib::ReplyFor(&refusal, request.requester, m_dwFrontDesk.load());
        RemoveWorker(self);
        if (HasPendingList(m_nModel)) {
            // Out of the index first, so the front desk has room for a successor.
            ThreadMessage lost;
            lost.m_nValue = kValueWorkerLost;
            ThreadLib::Send(&lost, m_dwFrontDesk.load());
        }
        OnWorkerEnd();
        throw;
    }
}

void Service::RunWorker()
{
    const std::uint32_t self = ThreadLib::CurrentThreadId();
    OnWorkerBegin();
    ThreadMessage message;
    for (;;) {
        message.m_nValue = kValueWork;
        message.m_pData = nullptr;
        const std::uint32_t replier = ThreadLib::Send(&message, m_dwFrontDesk.load());
        // Released without an answer (front desk ended) leaves the value 2: end as told.
        if (replier == 0 || message.m_nValue == kValueWork)
            break;
        if (message.m_nValue != kValueRequest)
            continue;
        if (Record record = TakeAssigned(self))
            RunHandler(self, *record);
    }
    RemoveWorker(self);
    OnWorkerEnd();
}

unsigned Service::RunSingleRequestWorker(std::uint32_t self)
{
    OnWorkerBegin();
    ThreadMessage message;
    const std::uint32_t sender = ThreadLib::Receive(&message);
    Record record;
    if (sender != 0 && sender == m_dwFrontDesk.load() && message.m_nValue == kValueRequest)
        record = TakeAssigned(self);
    if (!record) {
        RemoveWorker(self);
        if (sender != 0)
            Answer(sender, 0);
        OnWorkerEnd();
        return 0;
    }
    Answer(sender, 1);
    const int result = RunHandler(self, *record);
    RemoveWorker(self);
    OnWorkerEnd();
    return static_cast<unsigned>(result);
}
