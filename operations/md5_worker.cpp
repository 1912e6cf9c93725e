#include "operations/md5_worker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <openssl/evp.h>
#include <thread>

#include "foundation/thread_lib.h"
#include "operations/file_access.h"
#include "platform/utf16.h"

using velmo::platform::ToUtf8;

CMD5::CMD5() : m_read(::read) {}

CMD5::~CMD5()
{
    ShutDown();
}

void CMD5::SetReadFunction(ReadFunction read)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_read = read ? std::move(read) : ReadFunction(::read);
}

bool CMD5::StartUp(unsigned workers)
{
    if (workers == 0)
        workers = std::max(1u, std::thread::hardware_concurrency());
    bool all = true;
    for (unsigned i = 0; i < workers; ++i) {
        const uint32_t id = ThreadLib::Create(MD5ThreadFunc, this, [this] {
            std::lock_guard<std::mutex> guard(m_lock);
            m_quit = true;
            m_wake.notify_all();
        });
        if (id == 0) {
            all = false;
            break;
        }
        ThreadLib::SetName(u"CMD5::MD5 Thread", id);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_running;
            m_threads.push_back(id);
        }
        if (!ThreadLib::Resume(id)) {
            // Still at its start gate: it never runs, so it is no longer counted.
            ThreadLib::Kill(id, 0);
            std::lock_guard<std::mutex> guard(m_lock);
            --m_running;
            m_threads.pop_back();
            all = false;
            break;
        }
    }
    return all;
}

uint64_t CMD5::RequestMD5(const std::u16string& path, CompletionRoutine routine,
                          const std::u16string& topFolder, uint64_t sizeHint)
{
    Request request;
    request.path = path;
    request.topFolder = topFolder;
    request.routine = std::move(routine);
    request.sizeHint = sizeHint;
    uint64_t sequence;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_quit)
            return 0;
        request.sequence = sequence = m_nextSequence++;
        request.abortEpoch = m_abortEpoch;
        const bool large = sizeHint > kSmallFileBytes;
        m_requests.push_back(std::move(request));
        // A sleeping worker is woken for the first request queued (or any large file); the
        // worker that takes a run wakes the next one for whatever it left, and a worker awake
        // looks at the queue before it sleeps.
        wake = m_waiting > 0 && (large || m_requests.size() == 1);
    }
    // Outside the lock: the woken worker takes it at once instead of blocking on it.
    if (wake)
        m_wake.notify_one();
    return sequence;
}

void CMD5::Abort()
{
    // Under the lock: a request queued after this call must carry the new epoch.
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_abortEpoch;
}

int CMD5::ShutDown()
{
    std::vector<uint32_t> threads;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_quit = true;
        m_wake.notify_all();
        // Workers answer what is queued as aborted and leave.
        m_exited.wait_for(guard, std::chrono::milliseconds(kShutDownWaitMs),
                          [this] { return m_running == 0; });
        threads.swap(m_threads);
    }
    for (uint32_t id : threads)
        ThreadLib::Kill(id, kShutDownWaitMs);
    // A worker that outlived the bound still uses this object; wait for it before it goes.
    std::unique_lock<std::mutex> guard(m_lock);
    m_exited.wait(guard, [this] { return m_running == 0; });
    return 1;
}

unsigned CMD5::MD5ThreadFunc(void* argument)
{
    static_cast<CMD5*>(argument)->Run();
    return 0;
}

void CMD5::TakeBatch(std::vector<Request>& batch)
{
    uint64_t bytes = 0;
    while (!m_requests.empty() && batch.size() < kBatchFiles) {
        const Request& next = m_requests.front();
        const bool small = next.sizeHint <= kSmallFileBytes;
        if (!batch.empty() && (!small || bytes + next.sizeHint > kBatchBytes))
            break;
        bytes += small ? next.sizeHint : kBatchBytes;
        batch.push_back(std::move(m_requests.front()));
        m_requests.pop_front();
        if (!small)
            break; // a large file alone: its answer is not held back by others
    }
}

void CMD5::Run()
{
    std::vector<Request> batch;
    std::vector<std::u16string> digests;
    std::vector<char> abortedFlags;
    for (;;) {
        batch.clear();
        {
            std::unique_lock<std::mutex> guard(m_lock);
            ++m_waiting;
            m_wake.wait(guard, [this] { return m_quit || !m_requests.empty(); });
            --m_waiting;
            if (m_requests.empty())
                break;
            TakeBatch(batch);
            // More left than this worker took: another sleeping worker takes the rest.
            if (!m_requests.empty() && m_waiting > 0)
                m_wake.notify_one();
        }
        digests.assign(batch.size(), std::u16string());
        abortedFlags.assign(batch.size(), 0);
        for (size_t i = 0; i < batch.size(); ++i) {
            bool aborted = false;
            digests[i] = Digest(batch[i].path, batch[i].topFolder, batch[i].abortEpoch, &aborted);
            abortedFlags[i] = aborted ? 1 : 0;
        }
        // The run's answers go together: the requester wakes once for them.
        for (size_t i = 0; i < batch.size(); ++i) {
            if (batch[i].routine)
                batch[i].routine(batch[i].sequence, digests[i], abortedFlags[i] != 0);
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    --m_running;
    m_exited.notify_all();
}

bool CMD5::ShouldEnd(uint64_t abortEpoch)
{
    return m_quit || m_abortEpoch != abortEpoch;
}

std::u16string CMD5::GetFileMD5(const std::u16string& path, const std::u16string& topFolder)
{
    const uint64_t epoch = m_abortEpoch;
    bool aborted = false;
    return Digest(path, topFolder, epoch, &aborted);
}

std::u16string CMD5::Digest(const std::u16string& path, const std::u16string& topFolder,
                            uint64_t abortEpoch, bool* aborted)
{
    *aborted = false;
    const int fd = OpenRegularFileForRead(ToUtf8(path), ToUtf8(topFolder));
    if (fd < 0)
        return {};
    ReadFunction read;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        read = m_read;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
    // One buffer per thread for every file it digests.
    thread_local std::vector<unsigned char> buffer(kReadSize);
    while (ok) {
        if (ShouldEnd(abortEpoch)) {
            *aborted = true;
            ok = false;
            break;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // A read error gives no digest: the bytes before it are not the file.
            ok = false;
            break;
        }
        if (got == 0)
            break;
        ok = EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(got)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (ok)
        ok = EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    ::close(fd);
    return ok ? Util_DigestText(digest, length) : std::u16string();
}
