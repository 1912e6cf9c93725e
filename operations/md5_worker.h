#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sync.h"

// File signatures: the MD5 of a file's content as 32 lower-case hexadecimal digits, or the
// empty text when the file cannot be read to its end.
//
// The scan owns one CMD5 with a pool of worker threads ("CMD5::MD5 Thread", one per core by
// default) that digest the requested files in parallel; every completion carries the sequence
// number of its request, so the scan can consume them in its own order. The restore check owns
// one without threads and calls GetFileMD5.
//
// Lock order: the request lock is held only to queue, take or flag; never across a read or a
// completion routine.
class CMD5
{
  public:
    // Bytes per read: a stop is seen between two reads. Larger reads cost a system call and a
    // look at the stop flags per 64 KiB rather than per 4 KiB of every file a scan digests.
    static constexpr size_t kReadSize = 64 * 1024;
    static constexpr uint32_t kShutDownWaitMs = 3000;
    // Files of at most this many bytes (as the request says) are taken several at a time: one
    // worker wakes for a run of small files rather than one wake-up and one answer per file.
    static constexpr uint64_t kSmallFileBytes = 256 * 1024;
    // A worker's run of small files: at most this many files and bytes.
    static constexpr size_t kBatchFiles = 8;
    static constexpr uint64_t kBatchBytes = 1024 * 1024;

    // Called on a worker thread with the request's sequence number and its digest. A request
    // that was aborted or shut down gets the empty text and aborted = true.
    using CompletionRoutine =
        std::function<int(uint64_t sequence, const std::u16string& digest, bool aborted)>;
    // Reads like read(2); tests replace it to inject errors and watch the reads.
    using ReadFunction = std::function<ssize_t(int fd, void* buffer, size_t count)>;

    CMD5();
    ~CMD5();
    CMD5(const CMD5&) = delete;
    CMD5& operator=(const CMD5&) = delete;

    // Starts the workers (0: one per core). False when a thread could not be started (those
    // that did keep running until ShutDown).
    bool StartUp(unsigned workers = 0);
    // Queues a request and returns its sequence number (never 0); 0 after ShutDown. The file
    // is reached from topFolder, the selected folder it was found under, without following a
    // link below it ("/": no link at all). sizeHint is the file's size as listed (unknown: the
    // largest): a worker takes small files in runs and answers a run once it is digested whole.
    uint64_t RequestMD5(const std::u16string& path, CompletionRoutine routine,
                        const std::u16string& topFolder = u"/", uint64_t sizeHint = UINT64_MAX);
    // Ends every computation requested before this call at its next read; later requests run.
    void Abort();
    // Ends the workers: running computations stop at their next read and queued requests are
    // answered as aborted. 1.
    int ShutDown();

    // The digest of one file, on the calling thread. Ends early (with "") on ShutDown.
    std::u16string GetFileMD5(const std::u16string& path, const std::u16string& topFolder = u"/");

    void SetReadFunction(ReadFunction read);

    static unsigned MD5ThreadFunc(void* argument);

  private:
    struct Request {
        uint64_t sequence = 0;
        uint64_t abortEpoch = 0;
        std::u16string path;
        std::u16string topFolder;
        CompletionRoutine routine;
        uint64_t sizeHint = UINT64_MAX;
    };

    void Run();
    // Under the lock: moves the next request, and after it a run of small ones, into batch.
    void TakeBatch(std::vector<Request>& batch);
    // The digest, or "" when unreadable; *aborted tells an early end.
    std::u16string Digest(const std::u16string& path, const std::u16string& topFolder,
                          uint64_t abortEpoch, bool* aborted);
    bool ShouldEnd(uint64_t abortEpoch);

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Request> m_requests;
    uint64_t m_nextSequence = 1;
    // Read without the lock between two reads of every file: the workers would contend for it.
    std::atomic<uint64_t> m_abortEpoch{0}; // raised by Abort
    std::atomic<bool> m_quit{false};       // written under the lock
    unsigned m_running = 0;                // workers still inside Run
    unsigned m_waiting = 0;                // workers asleep for want of requests
    std::condition_variable m_exited;
    std::vector<uint32_t> m_threads;
    ReadFunction m_read;
};
