/*
 * Runs the MD5 worker against real files in a fresh temporary folder and takes the md5sum
 * program's output as the truth. Direct calls to GetFileMD5 cover read sizes, refused paths and
 * read errors, while requests through StartUp and RequestMD5 cover worker threads, runs of small
 * files and aborts. An injected read function lets a test fail, count or hold reads at a chosen
 * point. Answers arrive on worker threads, so each threaded test shares its results under a mutex
 * and waits on a condition variable for at most 20 seconds.
 */
#include "operations/md5_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "operations/operations_test_support.h"
#include "platform/utf16.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

// Gives each test its own folder, so files, links and fifos left by one test cannot meet those of
// another.
class Md5Test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/velmo-md5-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Byte i is (i * 131 + 7) mod 256: 7, 138, 13 and so on, repeating after 256 bytes. The
    // content is fixed by the size alone, and the stream is flushed and closed on return, before a
    // caller reads the file.
    std::string Write(const std::string& name, size_t size)
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>((i * 131 + 7) & 0xff));
        return path;
    }

    std::string m_dir;
};

TEST_F(Md5Test, DigestsMatchMd5sumAcrossReadBoundaries)
{
    CMD5 md5;
    // An empty file, one byte either side of 4096 and of kReadSize, the exact sizes, and 1048576
    // bytes. A chunk lost or counted twice at a boundary changes the digest.
    for (size_t size : {size_t{0}, size_t{4095}, size_t{4096}, size_t{4097}, CMD5::kReadSize - 1,
                        CMD5::kReadSize, CMD5::kReadSize + 1, size_t{1} << 20}) {
        const std::string path = Write("f" + std::to_string(size), size);
        EXPECT_EQ(ToUtf8(md5.GetFileMD5(ToUtf16(path))), Md5sum(path)) << size;
    }
}

TEST_F(Md5Test, UnreadableMissingAndNonRegularFilesGiveNoDigest)
{
    CMD5 md5;
    EXPECT_EQ(md5.GetFileMD5(ToUtf16(m_dir + "/missing")), u"");
    // The target is readable, so the empty digest for the link comes from the link itself being
    // refused.
    const std::string target = Write("target", 10);
    ASSERT_EQ(symlink(target.c_str(), (m_dir + "/link").c_str()), 0);
    EXPECT_EQ(md5.GetFileMD5(ToUtf16(m_dir + "/link")), u"");
    ASSERT_EQ(mkfifo((m_dir + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(md5.GetFileMD5(ToUtf16(m_dir + "/fifo")), u""); // neither read nor waited on
    EXPECT_EQ(md5.GetFileMD5(ToUtf16(m_dir)), u"");
    // A link in a middle folder is not followed below the selected folder; the selected
    // folder itself may be a link.
    std::filesystem::create_directories(m_dir + "/real/sub");
    // One file reached by two paths: directly through real, and through the link dlink. The checks
    // below differ only in the path used and in the folder given as selected.
    const std::string inner = m_dir + "/real/sub/f";
    std::ofstream(inner) << "x";
    ASSERT_EQ(symlink((m_dir + "/real").c_str(), (m_dir + "/dlink").c_str()), 0);
    // With no folder given, and with m_dir given, dlink lies on the way to the file and is
    // refused. With dlink itself given, only sub and f lie below it, and the digest comes out.
    EXPECT_EQ(md5.GetFileMD5(ToUtf16(m_dir + "/dlink/sub/f")), u"");
    EXPECT_EQ(md5.GetFileMD5(ToUtf16(m_dir + "/dlink/sub/f"), ToUtf16(m_dir)), u"");
    EXPECT_EQ(ToUtf8(md5.GetFileMD5(ToUtf16(m_dir + "/dlink/sub/f"), ToUtf16(m_dir + "/dlink"))),
              Md5sum(inner));
    // The path goes through real, so it does not lie under the dlink folder as named, even though
    // both lead to the same file.
    EXPECT_EQ(md5.GetFileMD5(ToUtf16(inner), ToUtf16(m_dir + "/dlink")), u"") << "not below";
    // Root reads a file whatever its mode bits, so this check means something only for other
    // users.
    if (geteuid() != 0) {
        const std::string locked = Write("locked", 10);
        chmod(locked.c_str(), 0);
        EXPECT_EQ(md5.GetFileMD5(ToUtf16(locked)), u"");
    }
}

TEST_F(Md5Test, AReadErrorGivesNoDigestRatherThanThatOfTheBytesBeforeIt)
{
    // 12288 bytes, so the first read has data to deliver before the second one fails.
    const std::string path = Write("big", 3 * 4096);
    CMD5 md5;
    int reads = 0;
    md5.SetReadFunction([&](int fd, void* buffer, size_t count) -> ssize_t {
        // Were the failure taken for the end of the file, the digest of the first read's bytes
        // would come back and look valid.
        if (++reads == 2) {
            errno = EIO;
            return -1;
        }
        return ::read(fd, buffer, count);
    });
    EXPECT_EQ(md5.GetFileMD5(ToUtf16(path)), u"");
}

TEST_F(Md5Test, WorkersAnswerEveryRequestWithItsSequenceNumber)
{
    std::vector<std::string> paths;
    // Sizes run from 0 to 39000 bytes, so the four workers finish at different times and answers
    // may arrive out of request order.
    for (int i = 0; i < 40; ++i)
        paths.push_back(Write("w" + std::to_string(i), static_cast<size_t>(i) * 1000));
    CMD5 md5;
    ASSERT_TRUE(md5.StartUp(4));
    std::mutex lock;
    std::condition_variable done;
    std::map<uint64_t, std::u16string> answers;
    std::map<uint64_t, std::string> asked;
    for (const std::string& path : paths) {
        // The callback may run before RequestMD5 has returned the number. It therefore files the
        // digest under the number it is handed, and the two maps are matched only at the end. The
        // mutex must not be held across this call.
        const uint64_t sequence =
            md5.RequestMD5(ToUtf16(path), [&](uint64_t s, const std::u16string& digest, bool) {
                std::lock_guard<std::mutex> guard(lock);
                answers[s] = digest;
                done.notify_all();
                return 1;
            });
        ASSERT_NE(sequence, 0u);
        std::lock_guard<std::mutex> guard(lock);
        asked[sequence] = path;
    }
    std::unique_lock<std::mutex> guard(lock);
    // The map counts distinct sequence numbers, so a number used twice leaves it short of 40 and
    // the wait times out.
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(20),
                              [&] { return answers.size() == paths.size(); }));
    for (const auto& [sequence, path] : asked)
        EXPECT_EQ(ToUtf8(answers[sequence]), Md5sum(path));
    guard.unlock();
    md5.ShutDown();
    // After ShutDown a request is turned away with 0, the value that the loop above rules out for
    // accepted requests.
    EXPECT_EQ(md5.RequestMD5(u"/x", {}), 0u);
}

TEST_F(Md5Test, AbortSetDuringAComputationEndsItAfterOneMoreRead)
{
    const std::string path = Write("long", 100 * 4096);
    CMD5 md5;
    ASSERT_TRUE(md5.StartUp(1));
    // Atomic because the hook counts on the worker thread while the test thread reads the totals.
    std::atomic<int> reads{0};
    std::atomic<int> readsAtAbort{0};
    md5.SetReadFunction([&](int fd, void* buffer, size_t count) -> ssize_t {
        // Abort is called from inside the third read, on the worker itself, so the moment is
        // exact: readsAtAbort is 3 and a fourth read would make the later comparison fail. The
        // file is 409600 bytes long, which leaves plenty unread.
        if (++reads == 3) {
            readsAtAbort = reads.load();
            md5.Abort();
        }
        return ::read(fd, buffer, count);
    });
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    bool wasAborted = false;
    // Starts non-empty so that the empty digest checked below must have come from the callback.
    std::u16string digest = u"x";
    md5.RequestMD5(ToUtf16(path), [&](uint64_t, const std::u16string& d, bool aborted) {
        std::lock_guard<std::mutex> guard(lock);
        digest = d;
        wasAborted = aborted;
        answered = true;
        done.notify_all();
        return 1;
    });
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(20), [&] { return answered; }));
    EXPECT_TRUE(wasAborted);
    EXPECT_EQ(digest, u"");
    EXPECT_EQ(reads.load(), readsAtAbort.load()); // the read in progress was the last
    guard.unlock();

    // A request made after the abort runs whole.
    md5.SetReadFunction({});
    answered = false;
    md5.RequestMD5(ToUtf16(path), [&](uint64_t, const std::u16string& d, bool aborted) {
        std::lock_guard<std::mutex> g(lock);
        digest = d;
        wasAborted = aborted;
        answered = true;
        done.notify_all();
        return 1;
    });
    // The answer may already be in by now; the wait tests answered before sleeping, so an early
    // notification is not lost.
    guard.lock();
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(20), [&] { return answered; }));
    EXPECT_FALSE(wasAborted);
    EXPECT_EQ(ToUtf8(digest), Md5sum(path));
}

TEST_F(Md5Test, SmallFilesAreDigestedInRunsAnsweredTogetherAndAnAbortEndsTheRestOfARun)
{
    // One worker, held in the first file's read while five more small files are queued: it
    // then takes the five as one run and answers them once all are read, in request order.
    std::vector<std::string> paths;
    // Sizes 10 to 15 make the contents differ, so an answer given to the wrong request shows up as
    // a wrong digest.
    for (int i = 0; i < 6; ++i)
        paths.push_back(Write("s" + std::to_string(i), 10 + static_cast<size_t>(i)));
    CMD5 md5;
    ASSERT_TRUE(md5.StartUp(1));
    std::mutex lock;
    std::condition_variable changed;
    // The gate for the worker: the hook sets held when it reaches a read, then waits until the
    // test thread clears holding. These flags, both read counters and answers are guarded by lock.
    bool holding = true;
    bool held = false;
    int reads = 0;
    int abortAtRead = 0; // 0: no abort
    md5.SetReadFunction([&](int fd, void* buffer, size_t count) -> ssize_t {
        std::unique_lock<std::mutex> guard(lock);
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return !holding; });
        // Counted only once the gate is open, so a held read is not yet in the total. Abort is
        // called here with lock held, the same mutex the answer callback takes.
        if (++reads == abortAtRead)
            md5.Abort();
        return ::read(fd, buffer, count);
    });
    struct Answer {
        uint64_t sequence;
        std::string digest;
        bool aborted;
        // The value of reads when the answer came, which shows whether the run was finished before
        // its answers went out.
        int readsBefore;
    };
    std::vector<Answer> answers;
    std::vector<uint64_t> sequences;
    auto ask = [&](const std::string& path) {
        sequences.push_back(md5.RequestMD5(
            ToUtf16(path),
            [&](uint64_t s, const std::u16string& digest, bool aborted) {
                std::lock_guard<std::mutex> guard(lock);
                answers.push_back({s, ToUtf8(digest), aborted, reads});
                changed.notify_all();
                return 1;
            },
            u"/", 10));
    };
    // Opens the gate and waits for exactly that many answers. False means that they did not all
    // arrive in time.
    auto release = [&](size_t answered) {
        std::unique_lock<std::mutex> guard(lock);
        holding = false;
        changed.notify_all();
        return changed.wait_for(guard, std::chrono::seconds(20),
                                [&] { return answers.size() == answered; });
    };
    // The first file is held at its first read while the other five queue behind it, so all
    // six make one run; then all are let go and answered.
    auto askRunOfSix = [&] {
        ask(paths[0]);
        {
            std::unique_lock<std::mutex> guard(lock);
            // Without this wait the other five could be queued before the worker has reached its
            // first read, and the grouping would depend on timing.
            if (!changed.wait_for(guard, std::chrono::seconds(20), [&] { return held; }))
                return false;
        }
        for (int i = 1; i < 6; ++i)
            ask(paths[i]);
        return release(6);
    };
    ASSERT_TRUE(askRunOfSix());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(answers[i].sequence, sequences[i]);
        EXPECT_EQ(answers[i].digest, Md5sum(paths[i])) << i;
        EXPECT_FALSE(answers[i].aborted);
    }
    // Two reads a file (its bytes, then the end): the run's first answer came after all of it.
    EXPECT_EQ(answers[1].readsBefore, 12);

    // The same run with an abort at the second file's last read: the rest of the run is
    // answered as aborted; the two files read whole before it keep their digests.
    {
        std::lock_guard<std::mutex> guard(lock);
        holding = true;
        // Must go back to false, or askRunOfSix would see the first round's value and queue the
        // other files without waiting for the worker.
        held = false;
        reads = 0;
        // Reads 1 and 2 belong to the first file and 3 and 4 to the second, so the abort falls on
        // the second file's end-of-file read.
        abortAtRead = 4;
        answers.clear();
    }
    sequences.clear();
    ASSERT_TRUE(askRunOfSix());
    EXPECT_FALSE(answers[0].aborted);
    EXPECT_EQ(answers[1].digest, Md5sum(paths[1]));
    EXPECT_FALSE(answers[1].aborted);
    for (int i = 2; i < 6; ++i) {
        EXPECT_EQ(answers[i].sequence, sequences[i]);
        EXPECT_TRUE(answers[i].aborted) << i;
        EXPECT_EQ(answers[i].digest, "") << i;
    }
    md5.ShutDown();
}

} // namespace
