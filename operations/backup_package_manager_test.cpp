#include "operations/backup_package_manager.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "catalogue/package_growth.h"
#include "operations/file_access.h"
#include "operations/operations_test_support.h"
#include "platform/utf16.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

TEST(DiskThreshold, FollowsTheTableOfDiskSizes)
{
    EXPECT_EQ(CBackupPackageManager::ComputeDiskThreshold(450 * kGiB), 1843u);
    EXPECT_EQ(CBackupPackageManager::ComputeDiskThreshold(5 * kGiB), 0u);
    EXPECT_EQ(CBackupPackageManager::ComputeDiskThreshold(1024 * kGiB), 4194u);
    EXPECT_EQ(CBackupPackageManager::ComputeDiskThreshold(400 * kGiB), 0u); // on a bound
    EXPECT_EQ(CBackupPackageManager::ComputeDiskThreshold(std::nullopt), 2048u);
}

std::string Content(size_t size, int seed)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13 + i / 97) & 0xff);
    return text;
}

TEST(ZipPackage, OutsideToolsOpenThePackagesAndFindTheFileUnderItsName)
{
    TempFolder folder;
    const std::string data = folder.Path() + "/data";
    MyZipProgress progress;
    const std::vector<std::pair<std::string, size_t>> files = {{"empty.bin", 0},
                                                               {"one.bin", 1},
                                                               {"block.bin", 40960},
                                                               {"big.dat", 100000},
                                                               {"Zürich résumé 東京.txt", 5000},
                                                               {"noise.bin", 600 * 1024}};
    int seed = 0;
    for (const auto& [name, size] : files) {
        SCOPED_TRACE(name);
        std::string content = Content(size, ++seed);
        if (name == "noise.bin") {
            // Stored, not deflated: enciphered in whole blocks as it is read.
            std::mt19937 random(54);
            for (char& c : content)
                c = static_cast<char>(random());
        }
        const std::string source = folder.Write("src/" + name, content);
        const ZipPackageResult packed =
            ZipFileWithPassword(data, ToUtf16(name), ToUtf16(source), u"pässwörd-1", progress);
        ASSERT_EQ(packed.value, kZipSucceeded);
        const std::string package = ToUtf8(packed.packagePath);
        EXPECT_EQ(std::filesystem::path(package).parent_path(), data);
        EXPECT_EQ(ToUtf8(packed.signature), Md5sum(source));
        struct stat info {
        };
        ASSERT_EQ(stat(package.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(packed.packageSize, static_cast<uint64_t>(info.st_size));

        // unzip reads it with the password's UTF-8 bytes and no other.
        EXPECT_EQ(CommandOutput("unzip -p -P 'pässwörd-1' '" + package + "'"), content);
        if (size > 0) {
            EXPECT_NE(CommandOutput("unzip -p -P wrong '" + package + "' 2>/dev/null"), content);
        }
        // Python's zipfile: one entry named as the file, content equal.
        const std::string script =
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "names = z.namelist()\n"
            "assert len(names) == 1, names\n"
            "sys.stdout.buffer.write(names[0].encode() + b'\\n')\n"
            "sys.stdout.buffer.write(z.read(names[0], pwd='pässwörd-1'.encode()))\n";
        folder.Write("check.py", script);
        EXPECT_EQ(CommandOutput("python3 '" + folder.Path() + "/check.py' '" + package + "'"),
                  name + "\n" + content);
    }
}

// Bytes that do not shrink are stored, the rest deflated; either way outside tools read the
// entry with the password. A deflated entry, whole-file (up to 1 MiB) or streamed, is no more
// than 3% larger than zlib's raw deflate at its default level (as Python's zlib makes it), behind
// the 12-byte encryption header, and the local header carries no 64-bit extension for a small file.
TEST(ZipPackage, IncompressibleFilesAreStoredAndTheRestDeflated)
{
    TempFolder folder;
    std::mt19937 random(7);
    std::string noise(300 * 1024, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    std::string prose;
    while (prose.size() < 300 * 1024)
        prose += "the backup of the folder keeps every version of the file. " +
                 std::to_string(prose.size() % 997) + "\n";
    struct Case {
        std::string name;
        std::string content;
        int method; // as Python's zipfile names it: 0 stored, 8 deflated
    };
    const std::vector<Case> cases = {
        {"noise.bin", noise, 0},
        {"prose.txt", prose, 8},
        {"small-noise.bin", noise.substr(0, 100 * 1024), 8}, // too small to be probed
        {"empty.txt", "", 0},
        {"long-prose.txt", prose + prose + prose + prose + prose, 8}, // over 1 MiB: streamed
    };
    // Prints: method, encrypted, version needed, local extra length, whether the entry's size
    // is that of the content stored, or at most 3% above it deflated at zlib's default level,
    // plus the header.
    folder.Write("check.py",
                 "import struct, sys, zipfile, zlib\n"
                 "info = zipfile.ZipFile(sys.argv[1]).infolist()[0]\n"
                 "data = open(sys.argv[2], 'rb').read()\n"
                 "if info.compress_type == 8:\n"
                 "    z = zlib.compressobj(6, zlib.DEFLATED, -15, 8)\n"
                 "    data = z.compress(data) + z.flush()\n"
                 "head = open(sys.argv[1], 'rb').read(30)\n"
                 "extra = struct.unpack('<H', head[28:30])[0]\n"
                 "size = info.compress_size - 12\n"
                 "print(info.compress_type, info.flag_bits & 1, info.extract_version, extra,\n"
                 "      int(size <= 1.03 * len(data) if info.compress_type == 8 else size == len(data)))\n");
    MyZipProgress progress;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder.Write("src/" + c.name, c.content);
        const ZipPackageResult packed = ZipFileWithPassword(
            folder.Path() + "/data", ToUtf16(c.name), ToUtf16(source), u"pw", progress);
        ASSERT_EQ(packed.value, kZipSucceeded);
        const std::string package = ToUtf8(packed.packagePath);
        EXPECT_EQ(CommandOutput("python3 '" + folder.Path() + "/check.py' '" + package + "' '" +
                                source + "'"),
                  std::to_string(c.method) + " 1 20 0 1\n");
        EXPECT_EQ(CommandOutput("unzip -p -P pw '" + package + "'"), c.content);
    }
}

TEST(ZipPackage, NamesCountOnSkipExistingOnesAndFitTheNameLimit)
{
    TempFolder folder;
    const std::string data = folder.Path();
    MyZipProgress progress;
    const std::string doc = folder.Write("in/report.doc", "doc");
    const std::string txt = folder.Write("in/report.txt", "txt");
    const ZipPackageResult first =
        ZipFileWithPassword(data, u"report.doc", ToUtf16(doc), u"pw", progress);
    const ZipPackageResult second =
        ZipFileWithPassword(data, u"report.txt", ToUtf16(txt), u"pw", progress);
    ASSERT_EQ(first.value, kZipSucceeded);
    ASSERT_EQ(second.value, kZipSucceeded);
    const auto counter = [](const std::u16string& path) {
        const std::string name = std::filesystem::path(ToUtf8(path)).filename();
        EXPECT_EQ(name.rfind("report_", 0), 0u) << name;
        return std::stoul(name.substr(7));
    };
    const unsigned long n = counter(first.packagePath);
    EXPECT_EQ(counter(second.packagePath), n + 1);

    // A name already taken is passed over.
    folder.Write("report_" + std::to_string(n + 2) + ".zip", "not ours");
    const ZipPackageResult third =
        ZipFileWithPassword(data, u"report.doc", ToUtf16(doc), u"pw", progress);
    EXPECT_EQ(counter(third.packagePath), n + 3);

    // A long name is cut on a character boundary to fit 255 bytes.
    std::u16string longName;
    for (int i = 0; i < 125; ++i)
        longName += u"é";
    const std::string longSource = folder.Write("in/" + ToUtf8(longName) + ".txt", "x");
    const ZipPackageResult cut =
        ZipFileWithPassword(data, longName + u".txt", ToUtf16(longSource), u"pw", progress);
    ASSERT_EQ(cut.value, kZipSucceeded);
    const std::string cutName = std::filesystem::path(ToUtf8(cut.packagePath)).filename();
    EXPECT_LE(cutName.size(), 248u);
    EXPECT_GE(cutName.size(), 240u);
    EXPECT_TRUE(velmo::platform::IsWellFormedUtf8(cutName));

    // No package without a password, none of a link.
    EXPECT_EQ(ZipFileWithPassword(data, u"report.doc", ToUtf16(doc), u"", progress).value,
              kZipOtherFailure);
    ASSERT_EQ(symlink(doc.c_str(), (folder.Path() + "/in/link.doc").c_str()), 0);
    const ZipPackageResult link = ZipFileWithPassword(
        data, u"link.doc", ToUtf16(folder.Path() + "/in/link.doc"), u"pw", progress);
    EXPECT_NE(link.value, kZipSucceeded);
    EXPECT_TRUE(link.packagePath.empty());
    // Nor of a file behind a linked middle folder, unless that link is the selected folder.
    ASSERT_EQ(symlink((folder.Path() + "/in").c_str(), (folder.Path() + "/inlink").c_str()), 0);
    const std::u16string behind = ToUtf16(folder.Path() + "/inlink/report.doc");
    EXPECT_NE(ZipFileWithPassword(data, u"report.doc", behind, u"pw", progress).value,
              kZipSucceeded);
    EXPECT_NE(
        ZipFileWithPassword(data, u"report.doc", behind, u"pw", progress, ToUtf16(folder.Path()))
            .value,
        kZipSucceeded);
    EXPECT_EQ(ZipFileWithPassword(data, u"report.doc", behind, u"pw", progress,
                                  ToUtf16(folder.Path() + "/inlink"))
                  .value,
              kZipSucceeded);

    EXPECT_TRUE(Util_IsPackagePath(ToUtf16(data + "/report_12.zip"), data));
    EXPECT_TRUE(Util_IsPackagePath(ToUtf16(data + "/a_b_3.zip"), data + "/"));
    EXPECT_FALSE(Util_IsPackagePath(ToUtf16(data + "/sub/report_12.zip"), data));
    EXPECT_FALSE(Util_IsPackagePath(ToUtf16(data + "/report.zip"), data));
    EXPECT_FALSE(Util_IsPackagePath(ToUtf16(data + "/report_1a.zip"), data));
    EXPECT_FALSE(Util_IsPackagePath(u"/etc/passwd_1.zip", data));

    Util_DeleteTempZipFiles(data);
    for (const auto& entry : std::filesystem::directory_iterator(data))
        EXPECT_NE(entry.path().extension(), ".zip");
}

// Appends to a file every 200 microseconds while it lives.
class Appender
{
  public:
    explicit Appender(const std::string& path)
        : m_thread([this, path] {
              std::ofstream out(path, std::ios::binary | std::ios::app);
              while (m_running) {
                  out << 'x' << std::flush;
                  ++m_appends;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
        while (m_appends.load() == 0)
            std::this_thread::yield();
    }
    ~Appender()
    {
        m_running = false;
        m_thread.join();
    }

  private:
    std::atomic<bool> m_running{true};
    std::atomic<int> m_appends{0};
    std::thread m_thread;
};

// Either way a large file is packed (deflated, or stored with its digest taken on a thread of
// its own), its digest is that of the bytes packed, as md5sum and Python's hashlib give it.
TEST(ZipPackage, AFileThatChangesWhileReadGivesNoPackageAndTheNextPassDescribesItsBytes)
{
    std::mt19937 random(21);
    std::string noise(16 << 20, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    for (const std::string& content : {Content(16 << 20, 5), noise}) {
        TempFolder folder;
        const std::string data = folder.Path() + "/data";
        const std::string source = folder.Write("in/app.log", content);
        MyZipProgress progress;
        {
            Appender growing(source);
            const ZipPackageResult changed =
                ZipFileWithPassword(data, u"app.log", ToUtf16(source), u"pw", progress);
            EXPECT_EQ(changed.value, kZipSourceChanged);
            EXPECT_TRUE(changed.packagePath.empty());
            EXPECT_TRUE(std::filesystem::is_empty(data));
        }
        const ZipPackageResult packed =
            ZipFileWithPassword(data, u"app.log", ToUtf16(source), u"pw", progress);
        ASSERT_EQ(packed.value, kZipSucceeded);
        EXPECT_EQ(packed.sourceSize, std::filesystem::file_size(source));
        EXPECT_GT(packed.sourceSize, 16u << 20);
        EXPECT_EQ(ToUtf8(packed.signature), Md5sum(source));
        EXPECT_EQ(CommandOutput("python3 -c 'import hashlib, sys; print(hashlib.md5(open(sys.argv[1], "
                                "\"rb\").read()).hexdigest(), end=\"\")' '" +
                                source + "'"),
                  ToUtf8(packed.signature));
        EXPECT_EQ(CommandOutput("unzip -p -P pw '" + ToUtf8(packed.packagePath) + "' | md5sum")
                      .substr(0, 32),
                  Md5sum(source));
        struct stat info {
        };
        ASSERT_EQ(stat(source.c_str(), &info), 0);
        EXPECT_EQ(packed.sourceModifyTime, info.st_mtim.tv_sec);
    }
}

TEST(ZipPackage, AnAbortMakesTheWriteFail)
{
    TempFolder folder;
    MyZipProgress progress;
    progress.SetAbort(true);
    const std::string source = folder.Write("in/big.bin", Content(1 << 20, 3));
    const ZipPackageResult packed =
        ZipFileWithPassword(folder.Path() + "/data", u"big.bin", ToUtf16(source), u"pw", progress);
    EXPECT_NE(packed.value, kZipSucceeded);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path() + "/data"));
}

// The locked-file test runs on the descriptor the file is packed from: a file another program
// holds a lock on, or one that is gone, is in use; without the test both are tried as they are.
TEST(ZipPackage, TheLockedFileTestTakesTheDescriptorThatIsPacked)
{
    TempFolder folder;
    MyZipProgress progress;
    const std::string data = folder.Path() + "/data";
    const std::string held = folder.Write("in/held.txt", "held");
    const int holder = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    const struct {
        std::string source;
        bool lockedTest;
        int expected;
    } cases[] = {
        {held, true, kZipFileInUse},
        {held, false, kZipSucceeded},
        {folder.Path() + "/in/gone.txt", true, kZipFileInUse},
        {folder.Path() + "/in/gone.txt", false, kZipOtherFailure},
        {folder.Write("in/free.txt", "free"), true, kZipSucceeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + (c.lockedTest ? " tested" : " untested"));
        const ZipPackageResult packed = ZipFileWithPassword(data, u"f.txt", ToUtf16(c.source),
                                                            u"pw", progress, u"/", c.lockedTest);
        EXPECT_EQ(packed.value, c.expected);
        EXPECT_EQ(packed.packagePath.empty(), c.expected != kZipSucceeded);
        if (c.expected == kZipSucceeded) {
            EXPECT_EQ(ToUtf8(packed.signature), Md5sum(c.source));
            std::filesystem::remove(ToUtf8(packed.packagePath));
        }
        EXPECT_TRUE(std::filesystem::is_empty(data));
    }
    // The test lets go of the file: the holder's lock is untouched and the file free after it.
    EXPECT_EQ(flock(holder, LOCK_UN), 0);
    close(holder);
    EXPECT_TRUE(IsFileFreeToRead(held));
}

// Lets the writer go on for a number of checks, then asks it to give up.
class AbortAfter : public MyZipProgress
{
  public:
    explicit AbortAfter(int checks) : m_left(checks) {}
    int QueryAbort() override { return --m_left < 0 ? 1 : 0; }

  private:
    int m_left;
};

// A package given up halfway leaves nothing behind for the next one packed on the same thread.
TEST(ZipPackage, APackageAfterOneGivenUpHalfwayHoldsOnlyItsOwnFile)
{
    TempFolder folder;
    const std::string data = folder.Path() + "/data";
    // Letters at random: deflated to about half, so the writer reads many pieces.
    std::mt19937 random(3);
    std::string letters(4 << 20, 'a');
    for (char& c : letters)
        c = static_cast<char>('a' + random() % 16);
    const std::string big = folder.Write("in/big.txt", letters);
    AbortAfter halfway(3);
    EXPECT_NE(ZipFileWithPassword(data, u"big.txt", ToUtf16(big), u"pw", halfway).value,
              kZipSucceeded);
    // The package was written at its own name: given up, it is gone.
    EXPECT_TRUE(std::filesystem::is_empty(data));
    const std::string small = folder.Write("in/small.txt", Content(3000, 4));
    MyZipProgress progress;
    const ZipPackageResult packed =
        ZipFileWithPassword(data, u"small.txt", ToUtf16(small), u"pw", progress);
    ASSERT_EQ(packed.value, kZipSucceeded);
    const std::string unpacked =
        CommandOutput("unzip -p -P pw '" + ToUtf8(packed.packagePath) + "' 2>&1");
    EXPECT_TRUE(unpacked == Content(3000, 4)) << unpacked.size() << " bytes unpacked";
}

// A sparse file of size bytes holding these bytes at these offsets, zeros elsewhere.
std::string SparseFile(const TempFolder& folder, const std::string& name, uint64_t size,
                       const std::map<uint64_t, std::string>& pieces)
{
    const std::string path = folder.Write(name, "");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const auto& [offset, bytes] : pieces)
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
}

// Names made in a folder while it is watched.
class CreationWatch
{
  public:
    explicit CreationWatch(const std::string& folder)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    }
    ~CreationWatch() { ::close(m_fd); }
    int Count() const
    {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;
                 at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                ++count;
        return count;
    }

  private:
    int m_fd;
};

// A package that would pass the limit leaves nothing. A file stored as it is (its first bytes
// do not shrink) is refused before its package is made: a sparse file of 4 GiB and more against
// the real limit, smaller ones against a smaller one, a package of exactly the limit still made.
// A deflated file is given up as soon as its deflated bytes pass the limit, by the package
// written here and by libzip's (a source past 4 GiB less 64 MiB): little of it is read.
TEST(ZipPackage, APackagePastTheLimitIsRefusedAndLeavesNothing)
{
    TempFolder folder;
    const std::string data = folder.Path() + "/data";
    std::filesystem::create_directories(data);
    MyZipProgress progress;
    const std::string noise = folder.Write("in/noise.bin", RandomBytes(300 * 1024, 5));
    const ZipPackageResult free =
        ZipFileWithPassword(data, u"f.bin", ToUtf16(noise), u"pw", progress);
    ASSERT_EQ(free.value, kZipSucceeded);
    const uint64_t packageSize = free.packageSize;
    std::filesystem::remove(ToUtf8(free.packagePath));

    const std::string zeroHead(64 * 1024, '\0');
    struct Case {
        const char* name;
        std::string source;
        uint64_t limit;
        bool made; // a package is made, even if only for a moment
        bool refused;
    } cases[] = {
        {"stored, 4 GiB and 4 KiB",
         SparseFile(folder, "in/big-noise.bin", 4 * kGiB + 4096, {{0, RandomBytes(64 * 1024, 6)}}),
         kZipPackageLimit, false, true},
        {"stored, its bytes alone past the limit", noise, 300 * 1024 + 12 - 1, false, true},
        {"stored, its headers past the limit", noise, packageSize - 1, true, true},
        {"stored, exactly the limit", noise, packageSize, true, false},
        {"deflated here", folder.Write("in/head.bin", zeroHead + RandomBytes(4 * kMiB, 7)), kMiB,
         true, true},
        {"deflated by libzip",
         SparseFile(folder, "in/big-head.bin", 4 * kGiB - 32 * kMiB,
                    {{64 * 1024, RandomBytes(4 * kMiB, 8)}}),
         kMiB, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreationWatch watch(data);
        const ZipPackageResult packed = ZipFileWithPassword(data, u"f.bin", ToUtf16(c.source),
                                                            u"pw", progress, u"/", false, c.limit);
        EXPECT_EQ(watch.Count() != 0, c.made);
        if (!c.refused) {
            ASSERT_EQ(packed.value, kZipSucceeded);
            EXPECT_EQ(packed.packageSize, c.limit);
            std::filesystem::remove(ToUtf8(packed.packagePath));
            continue;
        }
        EXPECT_EQ(packed.value, kZipPackageTooLarge);
        EXPECT_TRUE(packed.packagePath.empty());
        EXPECT_TRUE(std::filesystem::is_empty(data));
        if (!c.made) {
            EXPECT_EQ(packed.sourceSize, 0u);
        } else if (c.limit == kMiB) {
            EXPECT_LT(packed.sourceSize, 2 * kMiB) << "read on past the limit";
        }
    }
}

class FakeDisk : public DiskProbe
{
  public:
    std::optional<DiskFigures> Read(const std::string&) override
    {
        return DiskFigures{total.load(), free.load()};
    }
    std::atomic<uint64_t> total{100 * kGiB};
    std::atomic<uint64_t> free{50 * kGiB};
};

// Packaging with a recording upload side.
class PackagingTest : public ::testing::Test
{
  protected:
    PackagingTest()
    {
        links.dataFolder = folder.Path() + "/data";
        links.scanState = [this] { return scanState.load(); };
        links.spaceInfo = [this](std::u16string& total, std::u16string& used) {
            std::lock_guard<std::mutex> guard(lock);
            total = totalSpace;
            used = usedSpace;
            return 1;
        };
        links.sessionZipPassword = [] { return std::u16string(u"session"); };
        links.enqueueBackupJob = [this](CUploadJob& job, uint32_t) {
            std::lock_guard<std::mutex> guard(lock);
            if (refuseNext > 0) {
                --refuseNext;
                return 0;
            }
            jobs.push_back(job);
            wake.notify_all();
            return 1;
        };
    }

    std::unique_ptr<CBackupFileInfoItem> Item(const std::string& name, const std::string& content)
    {
        auto item = std::make_unique<CBackupFileInfoItem>();
        item->m_strFullPath = ToUtf16(folder.Write("src/" + name, content));
        item->m_strFolderGUID = u"F-1";
        item->m_ullFileSize = content.size();
        item->m_ullRunTimestamp = 777;
        item->m_strZipPassword = u"pw";
        return item;
    }

    bool WaitForJobs(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return wake.wait_for(guard, std::chrono::seconds(20), [&] { return jobs.size() >= count; });
    }
    std::vector<std::string> JobNames()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> names;
        for (const CUploadJob& job : jobs)
            names.push_back(std::filesystem::path(ToUtf8(job.m_strFilePath)).filename());
        return names;
    }

    TempFolder folder;
    FakeBackupRun run;
    RecordingEvents events;
    FakeDisk disk;
    PackageLinks links;
    std::atomic<uint32_t> scanState{3};
    std::mutex lock;
    std::condition_variable wake;
    std::vector<CUploadJob> jobs;
    std::u16string totalSpace = u"0";
    std::u16string usedSpace = u"0";
    int refuseNext = 0;
};

TEST_F(PackagingTest, PackedFilesReachTheUploadSideWithTheSignatureOfTheirBytes)
{
    CBackupPackageManager packaging(run, events, disk, links);
    ASSERT_TRUE(packaging.InitializePackageManager(2));
    auto item = Item("a.txt", "hello");
    item->m_strSignature = u"stale";
    const std::string source = ToUtf8(item->m_strFullPath);
    packaging.SetBackupFilePointToPackagingList(std::move(item));
    ASSERT_TRUE(WaitForJobs(1));
    const CUploadJob job = jobs[0];
    EXPECT_EQ(ToUtf8(job.m_strSignature), Md5sum(source));
    EXPECT_EQ(job.m_strFolderID, u"F-1");
    EXPECT_EQ(job.m_ullBackupTime, 777u);
    EXPECT_EQ(job.GetFileSize(), 5u);
    EXPECT_EQ(CommandOutput("unzip -p -P pw '" + ToUtf8(job.m_strPackagePath) + "'"), "hello");
    EXPECT_EQ(packaging.GetPackagedCount(), 1u);
    EXPECT_TRUE(run.Reports().empty());
    EXPECT_EQ(events.Take(),
              std::vector<std::string>{"record Insert Upload File to UploadManager"});
    // A stop of the service keeps it: a resumed run sends the rest of its upload from it.
    packaging.ShutDown();
    EXPECT_EQ(CommandOutput("unzip -p -P pw '" + ToUtf8(job.m_strPackagePath) + "'"), "hello");
}

// The file grew after it was listed: the job carries the size, digest and time of the bytes
// packed, never the listing's size with the new digest.
TEST_F(PackagingTest, AFileThatGrewAfterTheListingIsSentWithTheSizeOfItsPackedBytes)
{
    CBackupPackageManager packaging(run, events, disk, links);
    ASSERT_TRUE(packaging.InitializePackageManager(1));
    auto item = Item("grown.log", Content(1 << 20, 9));
    item->m_ullLastModifyTime = 1;
    const std::string source = ToUtf8(item->m_strFullPath);
    std::ofstream(source, std::ios::binary | std::ios::app) << "fourteen bytes";
    packaging.SetBackupFilePointToPackagingList(std::move(item));
    ASSERT_TRUE(WaitForJobs(1));
    const CUploadJob job = jobs[0];
    EXPECT_EQ(job.GetFileSize(), (1u << 20) + 14u);
    EXPECT_EQ(ToUtf8(job.m_strSignature), Md5sum(source));
    EXPECT_NE(job.m_ullLastModifyTime, 1u);
    packaging.ShutDown();
}

// A file written all the time is packed a few times, then reported as in use: never sent, also
// where a large one would go to its upload as it is packed.
TEST_F(PackagingTest, AFileThatKeepsChangingWhileReadIsReportedFailedNotSent)
{
    auto item = Item("busy.log", Content(16 << 20, 2));
    Appender writing(ToUtf8(item->m_strFullPath));
    size_t reports = 0;
    for (const uint64_t early : {CBackupPackageManager::kHandOverEarlyFrom, uint64_t{1} << 20}) {
        SCOPED_TRACE(early);
        CBackupPackageManager packaging(run, events, disk, links);
        packaging.SetHandOverEarlyFrom(early);
        ASSERT_TRUE(packaging.InitializePackageManager(1));
        packaging.SetBackupFilePointToPackagingList(std::make_unique<CBackupFileInfoItem>(*item));
        ASSERT_TRUE(run.WaitForReports(++reports));
        EXPECT_EQ(run.Reports().back().m_dwErrorCode, BACKUPFILE_OPENED_FAILED);
        EXPECT_EQ(run.Reports().back().m_dwFailed, 1u);
        packaging.ShutDown();
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(jobs.empty());
    }
}

TEST_F(PackagingTest, StorageQuotaAndLocalDiskChecks)
{
    struct Case {
        const char16_t* total;
        const char16_t* used;
        uint64_t freeBytes;
        size_t size;
        uint32_t code; // 0: packed
    };
    const Case cases[] = {
        {u"1000", u"990", 50 * kGiB, 10, 0},                                // fits exactly
        {u"1000", u"990", 50 * kGiB, 11, BACKUPFILE_NOENOUGH_STORAGESPACE}, // one byte over
        {u"1000", u"2000", 50 * kGiB, 1, BACKUPFILE_NOENOUGH_STORAGESPACE}, // used counts as total
        {u"0", u"5000", 50 * kGiB, 11, 0},                                  // no quota
        {u"0", u"0", 2000 * kMiB, 1700 * kMiB, BACKUPFILE_NOENOUGH_DISKSPACE}, // margin
    };
    disk.total = 450 * kGiB; // threshold 1843 MiB, margin 368 MiB
    disk.free = 50 * kGiB;
    CBackupPackageManager packaging(run, events, disk, links);
    ASSERT_TRUE(packaging.InitializePackageManager(1));
    size_t expectedJobs = 0, expectedReports = 0;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        {
            std::lock_guard<std::mutex> guard(lock);
            totalSpace = c.total;
            usedSpace = c.used;
        }
        disk.free = c.freeBytes;
        auto item = Item("q" + std::to_string(index++), "x");
        item->m_ullFileSize = c.size; // what the scan saw decides
        packaging.SetBackupFilePointToPackagingList(std::move(item));
        if (c.code == 0) {
            ASSERT_TRUE(WaitForJobs(++expectedJobs));
        } else {
            ASSERT_TRUE(run.WaitForReports(++expectedReports));
            EXPECT_EQ(run.Reports().back().m_dwErrorCode, c.code);
            EXPECT_EQ(run.Reports().back().m_dwFailed, 1u);
        }
    }
}

TEST_F(PackagingTest, ADiskWaitRaisesFourThenFiveAndUsesTheFreeSpaceAfterIt)
{
    disk.total = 450 * kGiB; // threshold 1843 MiB
    disk.free = 100 * kMiB;  // at or below it: wait; and too little for the margin
    CBackupPackageManager packaging(run, events, disk, links);
    packaging.SetDiskWaitMs(20000);
    ASSERT_TRUE(packaging.InitializePackageManager(1));
    packaging.SetBackupFilePointToPackagingList(Item("a.txt", "a"));
    for (int i = 0; i < 400 && !packaging.IsWaitingForDiskSpace(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(packaging.IsWaitingForDiskSpace());
    EXPECT_TRUE(run.diskSpaceLow.load());
    disk.free = 10 * kGiB;
    packaging.WakeDiskSpaceWait();
    ASSERT_TRUE(WaitForJobs(1)); // with the figure from before the wait it failed with 0xfff5
    EXPECT_FALSE(run.diskSpaceLow.load());
    EXPECT_EQ(events.Specials(), (std::vector<std::string>{"special 4", "special 5"}));
    EXPECT_TRUE(run.Reports().empty());
}

TEST_F(PackagingTest, AFileThatFailsOnceIsTriedAgainOnlyWhenTheListRanDryAfterTheScan)
{
    scanState = 2; // scanning
    CBackupPackageManager packaging(run, events, disk, links);
    ASSERT_TRUE(packaging.InitializePackageManager(1));
    auto lockedItem = Item("locked.txt", "l");
    const int fd = open(ToUtf8(lockedItem->m_strFullPath).c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    packaging.SetBackupFilePointToPackagingList(std::move(lockedItem));
    packaging.SetBackupFilePointToPackagingList(Item("a.txt", "a"));
    packaging.SetBackupFilePointToPackagingList(Item("b.txt", "b"));
    ASSERT_TRUE(WaitForJobs(2));
    flock(fd, LOCK_UN);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(JobNames().size(), 2u); // the scan still runs: no retry yet
    packaging.SetBackupFilePointToPackagingList(Item("c.txt", "c"));
    ASSERT_TRUE(WaitForJobs(3));
    scanState = 3;
    ASSERT_TRUE(WaitForJobs(4));
    EXPECT_EQ(JobNames(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "locked.txt"}));
    EXPECT_TRUE(run.Reports().empty());
    close(fd);

    // Failing twice is reported.
    auto again = Item("held.txt", "h");
    const int held = open(ToUtf8(again->m_strFullPath).c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    packaging.SetBackupFilePointToPackagingList(std::move(again));
    ASSERT_TRUE(run.WaitForReports(1));
    EXPECT_EQ(run.Reports()[0].m_dwErrorCode, BACKUPFILE_OPENED_FAILED);
    close(held);
}

// A file whose package would pass the limit is reported at once with its own reason, not kept
// for another try at the scan's end: a second packing would make the same package.
TEST_F(PackagingTest, AFileWhosePackageWouldPassTheLimitIsReportedAtOnce)
{
    scanState = 2; // scanning: a file that failed once would wait for the scan's end
    CBackupPackageManager packaging(run, events, disk, links);
    packaging.SetPackageLimit(256 * 1024);
    ASSERT_TRUE(packaging.InitializePackageManager(1));
    packaging.SetBackupFilePointToPackagingList(Item("noise.bin", RandomBytes(300 * 1024, 9)));
    packaging.SetBackupFilePointToPackagingList(Item("small.txt", "fits"));
    ASSERT_TRUE(run.WaitForReports(1));
    EXPECT_EQ(run.Reports()[0].m_dwErrorCode, BACKUPFILE_PACKAGE_TOO_LARGE);
    EXPECT_EQ(run.Reports()[0].m_dwFailed, 1u);
    EXPECT_EQ(run.Reports()[0].m_ullFileSize, 300u * 1024);
    ASSERT_TRUE(WaitForJobs(1));
    EXPECT_EQ(JobNames(), std::vector<std::string>{"small.txt"});
}

TEST_F(PackagingTest, AFullUploadQueueHoldsTheJobUntilReleased)
{
    refuseNext = 1;
    CBackupPackageManager packaging(run, events, disk, links);
    ASSERT_TRUE(packaging.InitializePackageManager(1));
    packaging.HoldPackaging(); // as the upload manager does when it refuses
    EXPECT_EQ(packaging.GetStopWord(), kPackagingUploadQueueFull);
    packaging.SetBackupFilePointToPackagingList(Item("a.txt", "a"));
    for (int i = 0; i < 400; ++i) {
        std::lock_guard<std::mutex> guard(lock);
        if (refuseNext == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(JobNames().empty());
    packaging.ReleasePackaging();
    EXPECT_EQ(packaging.GetStopWord(), kPackagingUploadQueueRoom);
    ASSERT_TRUE(WaitForJobs(1));
    for (int i = 0; i < 400 && events.Take().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"record Insert Upload File to UploadManager",
                                                       "record EnQueue Backup Job Fail",
                                                       "record EnQueue Backup Job Sucess"}));
}

TEST_F(PackagingTest, AStopReportsEveryListedAndRetriedFile)
{
    CBackupPackageManager packaging(run, events, disk, links);
    packaging.SetStopWord(kPackagingStopped);
    ASSERT_TRUE(packaging.InitializePackageManager(2));
    packaging.SetBackupFilePointToPackagingList(Item("a.txt", "a"));
    packaging.SetBackupFilePointToPackagingList(Item("b.txt", "b"));
    auto retry = Item("r.txt", "r");
    retry->m_dwPackageAttempts = 1;
    packaging.InsertOnePackageErrorFile(*retry);
    ASSERT_TRUE(run.WaitForReports(3));
    std::set<std::string> reported;
    for (const CBackupFileInfoItem& report : run.Reports()) {
        EXPECT_EQ(report.m_dwErrorCode, BACKUPFILE_STOPPED_BACKUP_FALIED);
        EXPECT_EQ(report.m_dwFailed, 1u);
        EXPECT_EQ(report.m_ullRunTimestamp, 777u);
        reported.insert(std::filesystem::path(ToUtf8(report.m_strFullPath)).filename());
    }
    EXPECT_EQ(reported, (std::set<std::string>{"a.txt", "b.txt", "r.txt"}));
    EXPECT_TRUE(JobNames().empty());
}

// Stopped workers rest until something changes, never a fixed time: a file listed during the
// stop is reported at once, and the resumed run's files are packed at once.
TEST_F(PackagingTest, StoppedWorkersDrainAndTakeUpAgainWithoutSittingOutTheirRest)
{
    CBackupPackageManager packaging(run, events, disk, links);
    packaging.SetStoppedRestMs(600000);
    packaging.SetStopWord(kPackagingStopped);
    ASSERT_TRUE(packaging.InitializePackageManager(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the workers reach the rest
    packaging.SetBackupFilePointToPackagingList(Item("during.txt", "d"));
    ASSERT_TRUE(run.WaitForReports(1));
    EXPECT_EQ(run.Reports()[0].m_dwErrorCode, BACKUPFILE_STOPPED_BACKUP_FALIED);

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    packaging.SetStopWord(kPackagingRun);
    packaging.SetResumeEvent();
    packaging.SetBackupFilePointToPackagingList(Item("after.txt", "a"));
    ASSERT_TRUE(WaitForJobs(1));
    EXPECT_EQ(JobNames(), std::vector<std::string>{"after.txt"});
    EXPECT_EQ(run.Reports().size(), 1u);
}

// A resumed file's package is taken up again only when it is ours, in the data folder and whole:
// one that a stop cut short while it was written is made anew, and so is its upload.
TEST_F(PackagingTest, AStoredPackageIsReusedOnlyWhenItIsOursWholeInTheDataFolder)
{
    MyZipProgress progress;
    const ZipPackageResult made =
        ZipFileWithPassword(links.dataFolder, u"a.txt",
                            ToUtf16(folder.Write("made/a.txt", "kept package")), u"pw", progress);
    ASSERT_EQ(made.value, kZipSucceeded);
    const std::string kept = ToUtf8(made.packagePath);
    std::ifstream in(kept, std::ios::binary);
    const std::string whole{std::istreambuf_iterator<char>(in), {}};
    const std::string foreign = folder.Write("elsewhere/b_42.zip", whole);
    const std::string torn = folder.Write("data/c_43.zip", whole.substr(0, whole.size() - 30));
    CBackupPackageManager packaging(run, events, disk, links);
    ASSERT_TRUE(packaging.InitializePackageManager(1));
    auto resumed = Item("a.txt", "a");
    resumed->m_nPersistIndex = 5;
    resumed->m_strPackagePath = ToUtf16(kept);
    resumed->m_dwUploadID = 99;
    packaging.SetBackupFilePointToPackagingList(std::move(resumed));
    auto outside = Item("b.txt", "b");
    outside->m_nPersistIndex = 5;
    outside->m_strPackagePath = ToUtf16(foreign);
    packaging.SetBackupFilePointToPackagingList(std::move(outside));
    auto cut = Item("c.txt", "c");
    cut->m_nPersistIndex = 5;
    cut->m_strPackagePath = ToUtf16(torn);
    cut->m_dwUploadID = 98;
    cut->m_strVersionValue = u"v98";
    packaging.SetBackupFilePointToPackagingList(std::move(cut));
    ASSERT_TRUE(WaitForJobs(3));
    EXPECT_EQ(ToUtf8(jobs[0].m_strPackagePath), kept);
    EXPECT_EQ(jobs[0].m_nPersistIndex, 5);
    EXPECT_EQ(jobs[0].m_dwSavedClientUploadID, 99u);
    EXPECT_NE(ToUtf8(jobs[1].m_strPackagePath), foreign); // packed anew
    EXPECT_EQ(CommandOutput("unzip -p -P pw '" + ToUtf8(jobs[1].m_strPackagePath) + "'"), "b");
    EXPECT_TRUE(std::filesystem::exists(foreign));
    // A new upload, after the part the server holds of the old one.
    EXPECT_NE(ToUtf8(jobs[2].m_strPackagePath), torn);
    EXPECT_EQ(jobs[2].m_nPersistIndex, kPersistIndexNew);
    EXPECT_EQ(jobs[2].m_dwSavedClientUploadID, 98u);
    EXPECT_EQ(jobs[2].m_strVersionValue, u"v98");
    EXPECT_EQ(CommandOutput("unzip -p -P pw '" + ToUtf8(jobs[2].m_strPackagePath) + "'"), "c");
}

// A large file that is stored reaches its upload once its package's first bytes are written,
// described as the whole package will be, and its package grows whole behind it; a smaller one
// goes once its package is whole.
TEST_F(PackagingTest, ALargeStoredFileReachesItsUploadBeforeItsPackageIsWhole)
{
    std::mutex sizes;
    std::map<std::string, uint64_t> handedAt;
    const auto record = links.enqueueBackupJob;
    links.enqueueBackupJob = [&](CUploadJob& job, uint32_t mode) {
        {
            std::lock_guard<std::mutex> guard(sizes);
            handedAt[std::filesystem::path(ToUtf8(job.m_strFilePath)).filename()] =
                std::filesystem::file_size(ToUtf8(job.m_strPackagePath));
        }
        return record(job, mode);
    };
    std::mt19937 random(5);
    std::string film(3u << 20, '\0');
    for (char& c : film)
        c = static_cast<char>(random());
    CBackupPackageManager packaging(run, events, disk, links);
    packaging.SetHandOverEarlyFrom(1u << 20);
    ASSERT_TRUE(packaging.InitializePackageManager(1));
    auto large = Item("film.bin", film);
    const std::string source = ToUtf8(large->m_strFullPath);
    packaging.SetBackupFilePointToPackagingList(std::move(large));
    packaging.SetBackupFilePointToPackagingList(Item("clip.bin", film.substr(0, 512 * 1024)));
    ASSERT_TRUE(WaitForJobs(2));
    ASSERT_EQ(JobNames(), (std::vector<std::string>{"film.bin", "clip.bin"}));
    const CUploadJob job = jobs[0];
    ASSERT_NE(job.m_packageGrowth, nullptr);
    EXPECT_TRUE(job.m_packageGrowth->WaitFor(job.m_packageGrowth->Size(), nullptr));
    EXPECT_EQ(job.m_packageGrowth->Current(), PackageGrowth::State::Whole);
    const std::string package = ToUtf8(job.m_strPackagePath);
    EXPECT_LT(handedAt["film.bin"], job.m_packageGrowth->Size());
    EXPECT_EQ(std::filesystem::file_size(package), job.m_packageGrowth->Size());
    EXPECT_EQ(job.m_dwAssetSize, job.m_packageGrowth->Size());
    EXPECT_EQ(ToUtf8(job.m_strSignature), Md5sum(source));
    EXPECT_EQ(job.GetFileSize(), film.size());
    EXPECT_EQ(CommandOutput("unzip -p -P pw '" + package + "'"), film);
    EXPECT_EQ(jobs[1].m_packageGrowth, nullptr);
    EXPECT_EQ(handedAt["clip.bin"], jobs[1].m_dwAssetSize);
    EXPECT_EQ(packaging.GetPackagedCount(), 2u);
    EXPECT_TRUE(run.Reports().empty());
    packaging.ShutDown();
}

TEST_F(PackagingTest, EightWorkersHandEveryFileOnExactlyOnce)
{
    constexpr int kFiles = 2000;
    CBackupPackageManager packaging(run, events, disk, links);
    scanState = 2;
    ASSERT_TRUE(packaging.InitializePackageManager(8));
    for (int i = 0; i < kFiles; ++i)
        packaging.SetBackupFilePointToPackagingList(Item("f" + std::to_string(i), "x"));
    scanState = 3;
    ASSERT_TRUE(WaitForJobs(kFiles));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> names = JobNames();
    EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(),
              static_cast<size_t>(kFiles));
    std::set<std::u16string> packages;
    for (const CUploadJob& job : jobs)
        packages.insert(job.m_strPackagePath);
    EXPECT_EQ(packages.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(packaging.GetPackagedCount(), static_cast<uint32_t>(kFiles));
    EXPECT_TRUE(run.Reports().empty());
}

} // namespace
