#include "operations/restore_placing.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "operations/fuse_mount_test_support.h"
#include "operations/restore_manager_test_support.h"
#include "platform/utf16.h"
#include "server/restore_folder.h"

namespace fs = std::filesystem;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A trash info's deletion date line: "YYYY-MM-DDThh:mm:ss" and its line end. Read by hand:
// std::regex gives g++ 12 a false "may be used uninitialized" at -O2 with the sanitizers.
bool IsDeletionDate(const std::string& text)
{
    const std::string shape = "dddd-dd-ddTdd:dd:dd\n";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i])
            return false;
    return true;
}

// Exchanges refused as a file system without them refuses them, while asked (see renameat2
// below).
std::atomic<bool> g_noExchange{false};

// While set, runs before a new file is moved (not exchanged) into its place: a move within one
// folder from the restore's own name (see renameat2 and renameat below); an errno it returns
// fails the move.
std::function<int()> g_beforeMoveIn;
// While asked, each exchange after the first fails with EIO: an exchange back that fails.
std::atomic<bool> g_failExchangeBack{false};
std::atomic<int> g_exchanges{0};

bool IsMoveIn(int fromFolder, const char* from, int toFolder, unsigned flags)
{
    const std::string name = from;
    const std::string own = ".velmo-restore.part";
    return (flags & RENAME_EXCHANGE) == 0 && fromFolder == toFolder && name.size() > own.size() &&
           name.compare(name.size() - own.size(), own.size(), own) == 0;
}

// Syncs of trash info files, counted while asked (see fsync below).
std::atomic<bool> g_countTrashInfoSyncs{false};
std::atomic<int> g_trashInfoSyncs{0};

// What a trash holds, by the original path each info names: the contents of the files under
// that path, sorted. Every info has its file and every file its info.
std::map<std::string, std::vector<std::string>> TrashedByPath(const std::string& trash)
{
    std::map<std::string, std::vector<std::string>> held;
    if (!fs::exists(trash))
        return held;
    const std::vector<std::string> files = Names(trash + "/files");
    const std::vector<std::string> infos = Names(trash + "/info");
    EXPECT_EQ(files.size(), infos.size());
    for (const std::string& info : infos) {
        const std::string name = info.substr(0, info.size() - std::string(".trashinfo").size());
        EXPECT_TRUE(fs::exists(trash + "/files/" + name)) << info;
        const std::string text = ReadAll(trash + "/info/" + info);
        const size_t path = text.find("\nPath=") + 6;
        held[text.substr(path, text.find('\n', path) - path)].push_back(
            ReadAll(trash + "/files/" + name));
    }
    for (auto& [path, contents] : held)
        std::sort(contents.begin(), contents.end());
    return held;
}

// The ledger's file, "ledger" in the test's folder, as the write and fsync below watch it:
// while asked, its next write is cut short as a full disk cuts it (half written, then ENOSPC),
// and its writes and syncs are followed.
std::atomic<bool> g_cutLedgerWrite{false};
std::atomic<bool> g_ledgerCutFollows{false};
std::atomic<bool> g_watchLedger{false};
std::atomic<int> g_ledgerSyncs{0};
std::atomic<bool> g_ledgerWrittenSinceSync{false};
// While not 0, the removal of a name ending in the restore's own ending fails with it (see
// unlinkat below), and so does the naming of a new file under such a name (see linkat).
std::atomic<int> g_failOwnNameRemoval{0};
std::atomic<int> g_failOwnNameLink{0};

bool IsLedger(int fd)
{
    const std::string path = PathOfDescriptor(fd);
    return path.size() >= 7 && path.compare(path.size() - 7, 7, "/ledger") == 0;
}

bool EndsInOwnName(const char* name)
{
    const std::string text = name;
    const std::string own = ".velmo-restore.part";
    return text.size() >= own.size() &&
           text.compare(text.size() - own.size(), own.size(), own) == 0;
}

PlacingPoint g_stopAt = PlacingPoint::BeforeExchange;
// Ends the process at its first write into a trash info, as a kill there would.
std::atomic<bool> g_stopAtTrashInfoWrite{false};

// Ends the process at the chosen point, as a kill would: nothing after it runs.
void StopThere(PlacingPoint point)
{
    if (point == g_stopAt)
        _exit(0);
}

void ArmStopAt(PlacingPoint point)
{
    g_stopAt = point;
    Util_SetPlacingPointHook(StopThere);
}

// Runs place in a child process that the armed stop ends, as a kill there would.
::testing::AssertionResult StoppedInChildProcess(const std::function<void()>& arm,
                                                 const std::function<void()>& place)
{
    const pid_t child = fork();
    if (child < 0)
        return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    if (child == 0) {
        arm();
        place();
        _exit(1); // the stop was never reached
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return ::testing::AssertionFailure() << "waitpid: " << strerror(errno);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "the child did not stop there: " << status;
    return ::testing::AssertionSuccess();
}

class RestorePlacingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_dest = m_root.Path() + "/dest";
        fs::create_directories(m_dest);
        fs::create_directories(m_root.Path() + "/src");
        Restarted();
    }

    // The ledger as a service started again reads it: with what a stopped child recorded.
    void Restarted() { m_ledger = std::make_unique<PlacingLedger>(m_root.Path() + "/ledger"); }

    // Runs place in a child that the armed stop ends, as a kill there would, and then reads the
    // ledger again as the service started after it would.
    ::testing::AssertionResult StoppedInAChild(const std::function<void()>& arm,
                                               const std::function<void()>& place)
    {
        ::testing::AssertionResult stopped = StoppedInChildProcess(arm, place);
        Restarted();
        return stopped;
    }

    // A package made by zip -P from a file with the given content, at the temporary path.
    std::string Package(const std::string& name, const std::string& content,
                        const std::string& password = "pw", const std::string& extra = "")
    {
        const std::string source = m_root.Write("src/" + name, content);
        const std::string package = m_root.Path() + "/pkg.zip";
        fs::remove(package);
        const std::string command = "zip -q -j -P '" + password + "' '" + package + "' '" + source +
                                    "'" + (extra.empty() ? "" : " '" + extra + "'");
        EXPECT_EQ(std::system(command.c_str()), 0);
        return package;
    }

    PlacingRequest Request(const std::string& package, const std::string& content,
                           const std::string& targetName = "report.txt")
    {
        PlacingRequest request;
        request.root = ToUtf16(m_dest);
        request.homeOf = [this](uint32_t) { return m_root.Path(); };
        request.targetPath = ToUtf16(m_dest + "/" + targetName);
        request.tempPath = ToUtf16(m_dest + "/report_txt.0000abcd.Velmo");
        fs::copy_file(package, m_dest + "/report_txt.0000abcd.Velmo",
                      fs::copy_options::overwrite_existing);
        request.signature = ToUtf16(Md5sum(m_root.Write("src/md5", content)));
        request.zipPassword = u"pw";
        request.fileSize = static_cast<uint32_t>(content.size());
        request.ledger = m_ledger.get();
        return request;
    }

    // Places content at target (absolute, below root) from a package held in memory, over
    // whatever is there, a replaced file going to the trash of the home homeOf gives. why gets
    // why no trash took it.
    int PlaceFromMemory(const std::string& root, const std::string& target,
                        const std::string& content, const std::string& home, bool resumed = false,
                        std::string* why = nullptr, PlacingLeftover* kept = nullptr)
    {
        auto& made = m_packages[content];
        if (!made.bytes) {
            const std::string bytes = ReadAll(Package("file", content));
            made.bytes = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
            made.signature = ToUtf16(Md5sum(m_root.Write("src/md5", content)));
        }
        PlacingRequest request;
        request.root = ToUtf16(root);
        request.targetPath = ToUtf16(target);
        request.tempPath = ToUtf16(fs::path(target).parent_path().string() + "/f.0000abcd.Velmo");
        request.package = made.bytes;
        request.signature = made.signature;
        request.zipPassword = u"pw";
        request.fileSize = static_cast<uint32_t>(content.size());
        request.homeOf = [home](uint32_t) { return home; };
        request.resumed = resumed;
        request.ledger = m_ledger.get();
        UnpackedFile unpacked;
        int result = Util_UnpackRestoredFile(request, unpacked);
        if (result == kPlacingDone)
            result = Util_PlaceUnpackedFile(unpacked);
        if (why != nullptr)
            *why = unpacked.why;
        if (kept != nullptr)
            *kept = unpacked.kept;
        return result;
    }

    // A file system of its own at top, so that the trashes a test fills stay in it; null where
    // none can be mounted.
    static std::unique_ptr<TmpfsMount> MountVolume(const std::string& top, const std::string& size)
    {
        fs::create_directories(top);
        auto mounted = std::make_unique<TmpfsMount>(top, size);
        return mounted->Mounted() ? std::move(mounted) : nullptr;
    }

    // A file system of its own at "volume" in the test's folder, for a test run in a mount
    // namespace of its own; that run ends as refused where none can be mounted.
    std::string OwnVolume(const std::string& size)
    {
        const std::string top = m_root.Path() + "/volume";
        m_volume = MountVolume(top, size);
        if (!m_volume)
            MountsRefusedInChild();
        return top;
    }

    TempFolder m_root;
    std::string m_dest;
    std::unique_ptr<TmpfsMount> m_volume;
    std::unique_ptr<PlacingLedger> m_ledger;

  private:
    struct MadePackage {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        std::u16string signature;
    };
    std::map<std::string, MadePackage> m_packages;
};

// The replaced file's owner, group and mode carry over, and the replaced file waits in its
// owner's home trash with its .trashinfo.
TEST_F(RestorePlacingTest, ReplacedFileKeepsItsAccessAndGoesToTheTrash)
{
    for (const mode_t mode : {mode_t{0600}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        fs::remove_all(m_root.Path() + "/.local");
        const std::string target = m_root.Write("dest/report.txt", "newer, never backed up");
        ASSERT_EQ(chown(target.c_str(), 12345, 23456), 0);
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        EXPECT_EQ(
            Util_PlaceRestoredFile(Request(Package("report.txt", "restored\n"), "restored\n")),
            kPlacingDone);
        EXPECT_EQ(ReadAll(target), "restored\n");
        struct stat info {
        };
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, 12345u);
        EXPECT_EQ(info.st_gid, 23456u);
        EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});

        const std::string trash = m_root.Path() + "/.local/share/Trash";
        EXPECT_EQ(ReadAll(trash + "/files/report.txt"), "newer, never backed up");
        const std::string trashInfo = ReadAll(trash + "/info/report.txt.trashinfo");
        EXPECT_EQ(trashInfo.rfind("[Trash Info]\nPath=" + m_dest + "/report.txt\nDeletionDate=", 0),
                  0u)
            << trashInfo;
        ASSERT_EQ(stat(trash.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 12345u);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    // A second replacement does not overwrite the first one in the trash: it goes under a name
    // of its own, with its own info.
    m_root.Write("dest/report.txt", "second");
    EXPECT_EQ(Util_PlaceRestoredFile(Request(Package("report.txt", "third\n"), "third\n")),
              kPlacingDone);
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    EXPECT_EQ(ReadAll(trash + "/files/report.txt"), "newer, never backed up");
    const std::map<std::string, std::vector<std::string>> held{
        {m_dest + "/report.txt", {"newer, never backed up", "second"}}};
    EXPECT_EQ(TrashedByPath(trash), held);
}

// A new file takes the owner and group of its folder and the folder's read and write bits.
TEST_F(RestorePlacingTest, NewFileTakesItsFoldersAccess)
{
    const std::string content(100000, 'x');
    for (const auto& [folderMode, fileMode] :
         std::vector<std::pair<mode_t, mode_t>>{{0700, 0600}, {0755, 0644}, {0775, 0664}}) {
        SCOPED_TRACE(folderMode);
        fs::remove(m_dest + "/report.txt");
        ASSERT_EQ(chown(m_dest.c_str(), 12345, 23456), 0);
        ASSERT_EQ(chmod(m_dest.c_str(), folderMode), 0);
        EXPECT_EQ(Util_PlaceRestoredFile(Request(Package("report.txt", content), content)),
                  kPlacingDone);
        struct stat info {
        };
        ASSERT_EQ(stat((m_dest + "/report.txt").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, fileMode);
        EXPECT_EQ(info.st_uid, 12345u);
        EXPECT_EQ(info.st_gid, 23456u);
        EXPECT_EQ(ReadAll(m_dest + "/report.txt"), content);
    }
}

// Outside its owner's home a replaced file goes to ".Trash-<uid>" at the top of its file system,
// its path kept relative to that top.
TEST_F(RestorePlacingTest, OutsideTheHomeTheTopFoldersTrashTakesIt)
{
    const std::string top = m_root.Path() + "/volume";
    fs::create_directories(top);
    const TmpfsMount mounted(top, "1m");
    if (!mounted.Mounted())
        GTEST_SKIP() << "cannot mount a file system here";
    fs::create_directories(top + "/docs");
    m_dest = top + "/docs";
    const std::string target = m_root.Write("volume/docs/report.txt", "old");
    ASSERT_EQ(chown(target.c_str(), 12345, 12345), 0);
    PlacingRequest request = Request(Package("report.txt", "new\n"), "new\n");
    request.homeOf = [this](uint32_t) { return m_root.Path() + "/home-elsewhere"; };
    EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingDone);
    EXPECT_EQ(ReadAll(target), "new\n");
    EXPECT_EQ(ReadAll(top + "/.Trash-12345/files/report.txt"), "old");
    EXPECT_EQ(ReadAll(top + "/.Trash-12345/info/report.txt.trashinfo").substr(0, 37),
              "[Trash Info]\nPath=docs/report.txt\nDel");
    // A trash folder that is not the owner's is not used: no trash takes the file, which stays.
    ASSERT_EQ(chown((top + "/.Trash-12345").c_str(), 0, 0), 0);
    EXPECT_EQ(Util_PlaceRestoredFile(Request(Package("report.txt", "newer\n"), "newer\n")),
              kPlacingNoTrash);
    EXPECT_EQ(ReadAll(target), "new\n");
    EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
}

// Files of one name replaced in many folders each go to the trash once with their info, and
// each costs one info written and synced, as a name met for the first time does: 300 files
// named alike and 1,200 of another name. A trash that holds the name many times over (its
// numbered forms up to 1,000, and the name the file's own inode number would give it) still
// takes one more at that cost.
TEST_F(RestorePlacingTest, ManyFilesOfOneNameEachTakeOneInfoWhateverTheTrashHolds)
{
    const std::string top = m_root.Path() + "/volume";
    const std::unique_ptr<TmpfsMount> mounted = MountVolume(top, "512m");
    if (!mounted)
        GTEST_SKIP() << "cannot mount a file system here";
    const std::string home = top + "/home";
    const std::string trash = home + "/.local/share/Trash";
    fs::create_directories(home);
    const std::string restored = "restored\n";

    std::map<std::string, std::vector<std::string>> expected; // original path -> old copy
    for (const auto& [name, count] : std::vector<std::pair<std::string, int>>{
             {"copyright", 300}, {"changelog.Debian.gz", 1200}})
        for (int i = 0; i < count; ++i) {
            const std::string target = home + "/pkg/" + std::to_string(i) + "/" + name;
            fs::create_directories(fs::path(target).parent_path());
            std::ofstream(target) << "old " << i << " of " << name << "\n";
            expected[target] = {ReadAll(target)};
        }
    g_trashInfoSyncs = 0;
    g_countTrashInfoSyncs = true;
    int failed = 0;
    for (const auto& [target, old] : expected)
        failed += PlaceFromMemory(top, target, restored, home) != kPlacingDone;
    g_countTrashInfoSyncs = false;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(g_trashInfoSyncs.load(), 1500);
    const std::map<std::string, std::vector<std::string>> held = TrashedByPath(trash);
    EXPECT_EQ(held.size(), expected.size());
    int wrong = 0;
    std::string example;
    for (const auto& [target, old] : expected) {
        const auto found = held.find(target);
        if (found == held.end() || found->second != old || ReadAll(target) != restored) {
            example = target;
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0) << "e.g. " << example;

    const std::string target = home + "/docs/README.md";
    fs::create_directories(home + "/docs");
    std::ofstream(target) << "old readme\n";
    struct stat info {
    };
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    char inode[32];
    std::snprintf(inode, sizeof inode, "%llx", static_cast<unsigned long long>(info.st_ino));
    std::set<std::string> taken{"README.md", std::string("README.md.") + inode};
    for (int n = 2; n <= 1000; ++n)
        taken.insert("README.md." + std::to_string(n));
    for (const std::string& name : taken) {
        std::ofstream(trash + "/files/" + name) << "held before\n";
        std::ofstream(trash + "/info/" + name + ".trashinfo")
            << "[Trash Info]\nPath=/elsewhere/README.md\nDeletionDate=2020-01-01T00:00:00\n";
    }
    g_trashInfoSyncs = 0;
    g_countTrashInfoSyncs = true;
    EXPECT_EQ(PlaceFromMemory(top, target, restored, home), kPlacingDone);
    g_countTrashInfoSyncs = false;
    EXPECT_EQ(g_trashInfoSyncs.load(), 1);
    EXPECT_EQ(ReadAll(target), restored);
    EXPECT_EQ(TrashedByPath(trash)[target], std::vector<std::string>{"old readme\n"});
    EXPECT_EQ(Names(trash + "/files").size(), 1500 + taken.size() + 1);
}

// The home trash takes a replaced file from anywhere on the home's file system, from outside
// the home too; only a file on another file system goes to ".Trash-<uid>" at that one's top,
// its path kept relative to the top. The info is the trash format's, byte for byte, the path
// percent-encoded (golden text made by hand).
TEST_F(RestorePlacingTest, TheHomeTrashTakesEveryFileOnTheHomesFileSystem)
{
    const std::string top = m_root.Path() + "/volume";
    const std::unique_ptr<TmpfsMount> mounted = MountVolume(top, "16m");
    if (!mounted)
        GTEST_SKIP() << "cannot mount a file system here";
    const std::string name = "Gr\xC3\xBC\xC3\x9F"
                             "e 100%.txt";
    const std::string encoded = "Gr%C3%BC%C3%9Fe%20100%25.txt";
    const std::string homeHere = top + "/home";
    const std::string homeElsewhere = m_root.Path() + "/home"; // on the disk, not the volume
    fs::create_directories(homeHere);
    fs::create_directories(homeElsewhere);
    const struct {
        const char* what;
        std::string folder, home, trash, path;
    } cases[] = {
        {"below the home", homeHere + "/docs", homeHere, homeHere + "/.local/share/Trash",
         top + "/home/docs/" + encoded},
        {"outside the home", top + "/srv/site", homeHere, homeHere + "/.local/share/Trash",
         top + "/srv/site/" + encoded},
        {"the home on another file system", top + "/srv/site", homeElsewhere,
         top + "/.Trash-" + std::to_string(geteuid()), "srv/site/" + encoded},
    };
    const auto now = [] {
        const std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
        return std::string(text);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& trash : {homeHere + "/.local", homeElsewhere + "/.local",
                                         top + "/.Trash-" + std::to_string(geteuid())})
            fs::remove_all(trash);
        fs::create_directories(c.folder);
        const std::string target = c.folder + "/" + name;
        std::ofstream(target) << "old\n";
        const std::string before = now();
        ASSERT_EQ(PlaceFromMemory(top, target, "new\n", c.home), kPlacingDone);
        const std::string after = now();
        EXPECT_EQ(ReadAll(target), "new\n");
        ASSERT_TRUE(fs::exists(c.trash + "/files")) << "not in the trash expected";
        EXPECT_EQ(Names(c.trash + "/files"), std::vector<std::string>{name});
        EXPECT_EQ(ReadAll(c.trash + "/files/" + name), "old\n");
        const std::string text = ReadAll(c.trash + "/info/" + name + ".trashinfo");
        const std::string head = "[Trash Info]\nPath=" + c.path + "\nDeletionDate=";
        ASSERT_EQ(text.substr(0, head.size()), head);
        const std::string date = text.substr(head.size());
        EXPECT_TRUE(IsDeletionDate(date)) << date;
        EXPECT_TRUE(date.substr(0, 19) >= before && date.substr(0, 19) <= after) << date;
        // No other trash took anything.
        size_t trashes = 0;
        for (const std::string& trash :
             {homeHere + "/.local/share/Trash", homeElsewhere + "/.local/share/Trash",
              top + "/.Trash-" + std::to_string(geteuid())})
            trashes += fs::exists(trash);
        EXPECT_EQ(trashes, 1u);
        fs::remove(target);
    }
}

// A file placed by a run that stopped at any point (a placing point, or while its trash info is
// written), then placed again by the resume (which fetched the file again): the target holds the
// restored file, the old one (changed, or the same as the restored one once it was exchanged out)
// is in the trash once with its info, and nothing else is left in the folder or the trash. An old
// file the same as the restored one that a stop before the exchange left in place stays there:
// the resume finds the file in place.
TEST_F(RestorePlacingTest, AStopAtAnyPointIsResumedWithNothingLostOrDoneTwice)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    std::vector<std::pair<std::string, std::function<void()>>> stops;
    for (const PlacingPoint point : {PlacingPoint::BeforeExchange, PlacingPoint::Exchanged,
                                     PlacingPoint::TrashInfoWritten, PlacingPoint::Placed})
        stops.emplace_back(std::to_string(static_cast<int>(point)), [point] { ArmStopAt(point); });
    stops.emplace_back("the info's write", [] { g_stopAtTrashInfoWrite = true; });
    for (const std::string old : {"old copy\n", "restored\n"})
        for (const auto& [where, arm] : stops) {
            SCOPED_TRACE(old + " at " + where);
            fs::remove_all(m_root.Path() + "/.local");
            fs::remove_all(m_dest);
            fs::create_directories(m_dest);
            m_root.Write("dest/report.txt", old);
            const PlacingRequest first = Request(Package("report.txt", "restored\n"), "restored\n");
            ASSERT_TRUE(StoppedInAChild(arm, [&] { Util_PlaceRestoredFile(first); }));

            PlacingRequest again = Request(Package("report.txt", "restored\n"), "restored\n");
            again.resumed = true;
            EXPECT_EQ(Util_PlaceRestoredFile(again), kPlacingDone);
            EXPECT_EQ(ReadAll(m_dest + "/report.txt"), "restored\n");
            EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
            if (old == "restored\n" && where == "0") {
                EXPECT_FALSE(fs::exists(trash));
                continue;
            }
            EXPECT_EQ(Names(trash + "/files"), std::vector<std::string>{"report.txt"});
            EXPECT_EQ(ReadAll(trash + "/files/report.txt"), old);
            EXPECT_EQ(Names(trash + "/info"), std::vector<std::string>{"report.txt.trashinfo"});
        }
}

// As above with the file's name taken in the trash by an earlier item, or that name and the one
// with the file's inode number: the run that stopped reserved another name for the old copy, and
// the resume finds that one again and fills it, leaving no info without its file.
TEST_F(RestorePlacingTest, AStopIsResumedUnderTheNameItReservedWhenTheOwnNameWasTaken)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    const std::string earlier = "[Trash Info]\nPath=/elsewhere/report.txt\n"
                                "DeletionDate=2020-01-01T00:00:00\n";
    for (const bool inodeNameTaken : {false, true})
        for (const PlacingPoint point : {PlacingPoint::Exchanged, PlacingPoint::TrashInfoWritten}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(point)) +
                         (inodeNameTaken ? ", the inode's name taken too" : ""));
            fs::remove_all(m_root.Path() + "/.local");
            fs::create_directories(trash + "/files");
            fs::create_directories(trash + "/info");
            const std::string target = m_root.Write("dest/report.txt", "old copy\n");
            struct stat info {
            };
            ASSERT_EQ(stat(target.c_str(), &info), 0);
            char inode[32];
            std::snprintf(inode, sizeof inode, ".%llx",
                          static_cast<unsigned long long>(info.st_ino));
            std::vector<std::string> taken{"report.txt"};
            if (inodeNameTaken)
                taken.push_back(std::string("report.txt") + inode);
            for (const std::string& name : taken) {
                std::ofstream(trash + "/files/" + name) << "earlier " << name << "\n";
                std::ofstream(trash + "/info/" + name + ".trashinfo") << earlier;
            }
            const PlacingRequest first = Request(Package("report.txt", "restored\n"), "restored\n");
            ASSERT_TRUE(StoppedInAChild([point] { ArmStopAt(point); },
                                        [&] { Util_PlaceRestoredFile(first); }));

            PlacingRequest again = Request(Package("report.txt", "restored\n"), "restored\n");
            again.resumed = true;
            EXPECT_EQ(Util_PlaceRestoredFile(again), kPlacingDone);
            EXPECT_EQ(ReadAll(target), "restored\n");
            EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
            std::map<std::string, std::vector<std::string>> held{
                {m_dest + "/report.txt", {"old copy\n"}}};
            for (const std::string& name : taken)
                held["/elsewhere/report.txt"].push_back("earlier " + name + "\n");
            EXPECT_EQ(TrashedByPath(trash), held);
            EXPECT_EQ(Names(trash + "/info").size(), taken.size() + 1);
            EXPECT_EQ(ReadAll(trash + "/info/report.txt.trashinfo"), earlier);
        }
}

// A stop right after the exchange leaves the user's old file under the restore's own name and the
// restored file in its place, which the user may then edit, save anew or delete before the
// service comes back. Whatever came of it, the old file goes to the trash, whether the run
// resumes or is cancelled, and so does an edit the resume then replaces. Nothing is told apart by
// its content: not even an old file of root's, mode 0600, that holds the first bytes of the
// restored one (restored over a copy cut short).
TEST_F(RestorePlacingTest, AStopAfterTheExchangeLosesNoFileWhateverTheUserDoesMeanwhile)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    const std::string target = m_dest + "/report.txt";
    const std::string restored = "the restored report, whole\n";
    const struct {
        const char* what;
        std::string old;
        std::function<void()> meanwhile;
        std::string after; // what the target holds when the service comes back
    } cases[] = {
        {"the restored file edited", "old copy\n",
         [&] { std::ofstream(target, std::ios::app) << "edited\n"; }, restored + "edited\n"},
        {"the restored file saved anew", "old copy\n",
         [&] {
             m_root.Write("dest/report.txt.new", "saved anew\n");
             fs::rename(target + ".new", target);
         },
         "saved anew\n"},
        {"the restored file deleted", "old copy\n", [&] { fs::remove(target); }, ""},
        {"the old file the start of the restored one", restored.substr(0, 12), [] {}, restored},
    };
    for (const bool cancelled : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (cancelled ? ", cancelled" : ", resumed"));
            fs::remove_all(m_root.Path() + "/.local");
            m_root.Write("dest/report.txt", c.old);
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
            const PlacingRequest first = Request(Package("report.txt", restored), restored);
            ASSERT_TRUE(StoppedInAChild([] { ArmStopAt(PlacingPoint::Exchanged); },
                                        [&] { Util_PlaceRestoredFile(first); }));
            c.meanwhile();
            std::vector<std::string> trashed{c.old};
            if (cancelled) {
                EXPECT_TRUE(Util_ClearRecordedLeftovers(*m_ledger, [this](uint32_t) {
                                return m_root.Path();
                            }).empty());
                EXPECT_EQ(fs::exists(target) ? ReadAll(target) : "", c.after);
            } else {
                PlacingRequest again = Request(Package("report.txt", restored), restored);
                again.resumed = true;
                EXPECT_EQ(Util_PlaceRestoredFile(again), kPlacingDone);
                EXPECT_EQ(ReadAll(target), restored);
                if (!c.after.empty() && c.after != restored)
                    trashed.push_back(c.after);
            }
            std::sort(trashed.begin(), trashed.end());
            const std::map<std::string, std::vector<std::string>> held{{target, trashed}};
            EXPECT_EQ(TrashedByPath(trash), held);
            EXPECT_EQ(Names(m_dest), c.after.empty() && cancelled
                                         ? std::vector<std::string>{}
                                         : std::vector<std::string>{"report.txt"});
            fs::remove(target);
        }
}

// No trash takes the old file (another user made the trash at the top of its file system first)
// and the exchange that would put it back fails: the old file is kept beside the target under a
// name the user sees, never under the restore's own name, and the placing says where. A later
// placing of the target, the restored file edited meanwhile, leaves both as they are.
TEST_F(RestorePlacingTest, AFailedExchangeBackKeepsTheOldFileInSight)
{
    RUN_IN_OWN_MOUNT_NAMESPACE([&] {
        const std::string top = OwnVolume("16m");
        const std::string foreign = top + "/.Trash-" + std::to_string(geteuid());
        fs::create_directories(foreign);
        ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
        const std::string home = m_root.Path() + "/home-elsewhere";
        fs::create_directories(top + "/docs");
        const std::string target = top + "/docs/report.txt";
        const std::string kept = top + "/docs/report (before restore).txt";
        std::ofstream(target) << "old\n";
        g_exchanges = 0;
        g_failExchangeBack = true;
        std::string why;
        PlacingLeftover leftover;
        EXPECT_EQ(PlaceFromMemory(top, target, "new\n", home, false, &why, &leftover),
                  kPlacingNoTrash);
        g_failExchangeBack = false;
        EXPECT_EQ(Names(top + "/docs"),
                  (std::vector<std::string>{"report (before restore).txt", "report.txt"}));
        EXPECT_EQ(ReadAll(kept), "old\n");
        EXPECT_EQ(ReadAll(target), "new\n");
        EXPECT_EQ(ToUtf8(leftover.path), kept);
        EXPECT_NE(leftover.why.find(foreign + " belongs to user 4242"), std::string::npos)
            << leftover.why;

        std::ofstream(target, std::ios::app) << "edited\n";
        EXPECT_EQ(PlaceFromMemory(top, target, "newer\n", home), kPlacingNoTrash);
        EXPECT_EQ(ReadAll(target), "new\nedited\n");
        EXPECT_EQ(ReadAll(kept), "old\n");
        EXPECT_EQ(Names(top + "/docs"),
                  (std::vector<std::string>{"report (before restore).txt", "report.txt"}));
    });
}

// A file written at the target while the placing runs is never overwritten: one that comes where
// none was is replaced as any other, its copy going to the trash; so is one that comes after the
// trash took the old file on a file system without exchange. There, should the new file's move
// fail, the old file comes back from the trash: the target is never left empty.
TEST_F(RestorePlacingTest, AFileThatComesAtTheTargetMeanwhileIsNeverOverwritten)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    const std::string target = m_dest + "/report.txt";
    const auto writeTarget = [&] {
        std::ofstream(target) << "written meanwhile\n";
        return 0;
    };
    const struct {
        const char* what;
        std::string old; // empty: none
        bool exchange;
        std::function<int()> beforeMoveIn;
        int result;
        std::string after;
        std::vector<std::string> trashed;
    } cases[] = {
        {"where none was", "", true, writeTarget, kPlacingDone, "restored\n",
         {"written meanwhile\n"}},
        {"after the trash took the old one", "old\n", false, writeTarget, kPlacingDone,
         "restored\n", {"old\n", "written meanwhile\n"}},
        {"the new file's move failing", "old\n", false, [] { return EIO; },
         kPlacingPackageUnusable, "old\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root.Path() + "/.local");
        fs::remove(target);
        if (!c.old.empty())
            m_root.Write("dest/report.txt", c.old);
        PlacingRequest request = Request(Package("report.txt", "restored\n"), "restored\n");
        UnpackedFile unpacked;
        ASSERT_EQ(Util_UnpackRestoredFile(request, unpacked), kPlacingDone);
        bool once = false;
        g_beforeMoveIn = [&] { return std::exchange(once, true) ? 0 : c.beforeMoveIn(); };
        g_noExchange = !c.exchange;
        EXPECT_EQ(Util_PlaceUnpackedFile(unpacked), c.result);
        g_noExchange = false;
        g_beforeMoveIn = nullptr;
        EXPECT_EQ(ReadAll(target), c.after);
        EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
        const std::map<std::string, std::vector<std::string>> held{{target, c.trashed}};
        EXPECT_EQ(TrashedByPath(trash),
                  c.trashed.empty() ? decltype(held){} : held);
        if (c.result != kPlacingDone) {
            EXPECT_NE(unpacked.why.find("Input/output error"), std::string::npos) << unpacked.why;
        }
    }
}

// On FUSE file systems that refuse rename flags (bindfs, sshfs), that take no owner (fusefat)
// and have no hard links, a restore over existing files places each, and the replaced file goes
// to its owner's trash with its info: the home trash on the mount, else the trash at the mount's
// top. A file keeps its owner and mode, or where the file system takes no owner, the one it
// gives, and the placing says so. Nothing else is left in the folder.
TEST_F(RestorePlacingTest, OnFuseFileSystemsFilesArePlacedAndTheirOldCopiesTrashed)
{
    if (const std::string missing = FuseMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    RUN_IN_OWN_MOUNT_NAMESPACE([&] {
        const std::string backing = m_root.Path() + "/backing";
        const std::string top = m_root.Path() + "/fuse";
        const std::string elsewhere = m_root.Path() + "/home-elsewhere";
        const struct {
            const char* what;
            std::vector<std::string> options;
            bool homeOnMount;
            uid_t owner; // as the file system shows the old file
            std::string trash;
            bool noted;
        } cases[] = {
            {"no rename flags, the home on the mount", {"--no-rename-flags"}, true, 12345,
             top + "/home/.local/share/Trash", false},
            {"no rename flags, the home elsewhere", {"--no-rename-flags"}, false, 12345,
             top + "/.Trash-12345", false},
            {"no rename flags, owners or links",
             {"--no-rename-flags", "--no-chown", "--no-link", "--owner=1000:1000"}, true, 1000,
             top + "/home/.local/share/Trash", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(backing);
            fs::create_directories(backing + "/home/docs");
            fs::create_directories(top);
            fs::create_directories(elsewhere);
            const std::string old = backing + "/home/docs/report.txt";
            std::ofstream(old) << "old\n";
            ASSERT_EQ(chown(old.c_str(), 12345, 12345), 0);
            ASSERT_EQ(chmod(old.c_str(), 0640), 0);
            const TestFsMount mounted(backing, top, c.options);
            if (!mounted.Mounted())
                MountsRefusedInChild();
            const std::string target = top + "/home/docs/report.txt";
            const std::string home = c.homeOnMount ? top + "/home" : elsewhere;
            m_dest = top + "/home/docs";
            PlacingRequest request;
            request.root = ToUtf16(top);
            request.targetPath = ToUtf16(target);
            request.tempPath = ToUtf16(m_dest + "/f.0000abcd.Velmo");
            const std::string package = ReadAll(Package("file", "new\n"));
            request.package =
                std::make_shared<const std::vector<uint8_t>>(package.begin(), package.end());
            request.signature = ToUtf16(Md5sum(m_root.Write("src/md5", "new\n")));
            request.zipPassword = u"pw";
            request.fileSize = 4;
            request.homeOf = [home](uint32_t) { return home; };
            request.ledger = m_ledger.get();
            UnpackedFile unpacked;
            ASSERT_EQ(Util_UnpackRestoredFile(request, unpacked), kPlacingDone);
            EXPECT_EQ(Util_PlaceUnpackedFile(unpacked), kPlacingDone) << unpacked.why;
            EXPECT_EQ(ReadAll(target), "new\n");
            struct stat info {
            };
            ASSERT_EQ(stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, c.owner);
            EXPECT_EQ(info.st_mode & 07777, 0640u);
            EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
            const std::string shownPath =
                c.homeOnMount ? target : std::string("home/docs/report.txt");
            const std::map<std::string, std::vector<std::string>> held{{shownPath, {"old\n"}}};
            EXPECT_EQ(TrashedByPath(c.trash), held);
            EXPECT_EQ(!unpacked.ownerNote.empty(), c.noted) << unpacked.ownerNote;
            if (c.noted) {
                EXPECT_NE(unpacked.ownerNote.find("takes no owner"), std::string::npos);
            }
        }
    });
}

// A home trash whose folders lie on another mount than the file cannot take it: the file goes
// to the trash at the top of its own mount at once, and nothing of the home trash is made for
// it. A stop after its info was written there is resumed into that info.
TEST_F(RestorePlacingTest, AHomeTrashOnAnotherMountIsPassedOverAndNothingOfItIsMade)
{
    RUN_IN_OWN_MOUNT_NAMESPACE([&] {
        const std::string top = OwnVolume("16m");
        const std::string home = top + "/home";
        fs::create_directories(home + "/.local");
        const TmpfsMount local(home + "/.local", "16m");
        if (!local.Mounted())
            MountsRefusedInChild();
        const std::string topTrash = top + "/.Trash-" + std::to_string(geteuid());
        const std::string target = home + "/docs/report.txt";
        fs::create_directories(home + "/docs");
        for (const bool stopped : {true, false}) {
            SCOPED_TRACE(stopped ? "stopped after the info" : "not stopped");
            fs::remove_all(topTrash);
            std::ofstream(target) << "old copy\n";
            if (stopped) {
                ASSERT_TRUE(
                    StoppedInAChild([] { ArmStopAt(PlacingPoint::TrashInfoWritten); },
                                    [&] { PlaceFromMemory(top, target, "restored\n", home); }));
                ASSERT_EQ(Names(topTrash + "/info"),
                          std::vector<std::string>{"report.txt.trashinfo"});
            }
            EXPECT_EQ(PlaceFromMemory(top, target, "restored\n", home, stopped), kPlacingDone);
            EXPECT_EQ(ReadAll(target), "restored\n");
            EXPECT_EQ(Names(home + "/docs"), std::vector<std::string>{"report.txt"});
            const std::map<std::string, std::vector<std::string>> held{
                {"home/docs/report.txt", {"old copy\n"}}};
            EXPECT_EQ(TrashedByPath(topTrash), held);
            EXPECT_TRUE(fs::is_empty(home + "/.local"));
        }
    });
}

// A file reached through a bind mount, or on a mount nested in another, goes to the trash at
// the top of that very mount: a rename cannot leave a mount, not even for another mount of the
// same file system. The home trash takes a file only from its own mount, wherever the file lies
// there. No other trash is made.
TEST_F(RestorePlacingTest, EachMountsFilesGoToTheTrashAtItsOwnTop)
{
    RUN_IN_OWN_MOUNT_NAMESPACE([&] {
        // As "/home" a mount, "/home/view" a bind mount of "/home/shared/bound2".
        const std::string top = OwnVolume("16m");
        const std::string home = top + "/user";
        const std::string bound = top + "/shared/bound2";
        const std::string view = top + "/view";
        const std::string nested = top + "/nested";
        for (const std::string& folder : {home, bound, view, nested})
            fs::create_directories(folder);
        if (mount(bound.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0)
            MountsRefusedInChild();
        const std::unique_ptr<TmpfsMount> nestedMount = MountVolume(nested, "1m");
        if (!nestedMount)
            MountsRefusedInChild();
        const std::string elsewhere = m_root.Path() + "/home-elsewhere"; // on the disk
        fs::create_directories(elsewhere);
        const std::string trashName = "/.Trash-" + std::to_string(geteuid());
        const struct {
            const char* what;
            std::string target, home, trash, path;
        } cases[] = {
            {"through the bind mount", view + "/x", home, view + trashName, "x"},
            {"below the bind mount, the home elsewhere", view + "/sub/x", elsewhere,
             view + trashName, "sub/x"},
            {"the bound folder by its own path", bound + "/x", home, home + "/.local/share/Trash",
             bound + "/x"},
            {"on the mount, the home elsewhere", top + "/docs/x", elsewhere, top + trashName,
             "docs/x"},
            {"on the nested mount", nested + "/x", home, nested + trashName, "x"},
        };
        const std::vector<std::string> trashes{home + "/.local", elsewhere + "/.local",
                                               top + trashName, view + trashName,
                                               nested + trashName};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            for (const std::string& trash : trashes)
                fs::remove_all(trash);
            fs::create_directories(fs::path(c.target).parent_path());
            std::ofstream(c.target) << "old\n";
            EXPECT_EQ(PlaceFromMemory(top, c.target, "new\n", c.home), kPlacingDone);
            EXPECT_EQ(ReadAll(c.target), "new\n");
            const std::map<std::string, std::vector<std::string>> held{{c.path, {"old\n"}}};
            EXPECT_EQ(TrashedByPath(c.trash), held);
            for (const std::string& trash : trashes) {
                if (c.trash.rfind(trash, 0) != 0) {
                    EXPECT_FALSE(fs::exists(trash)) << trash << " was made";
                }
            }
            fs::remove(c.target);
        }
    });
}

// An administrator's ".Trash" at a mount's top, sticky and not a link, takes the file into the
// folder of its owner's uid there (made at need, the owner's, 0700) before any ".Trash-<uid>";
// one that is not sticky or is a link, or whose folder for the uid is another user's, is passed
// over for ".Trash-<uid>".
TEST_F(RestorePlacingTest, AnAdministratorsStickyTrashComesFirst)
{
    RUN_IN_OWN_MOUNT_NAMESPACE([&] {
        const std::string top = OwnVolume("16m");
        const std::string shared = top + "/.Trash";
        const std::string own = top + "/.Trash-12345";
        const auto makeShared = [&](mode_t mode) {
            fs::create_directories(shared);
            ASSERT_EQ(chmod(shared.c_str(), mode), 0);
        };
        const struct {
            const char* what;
            std::function<void()> prepare;
            std::string trash;
        } cases[] = {
            {"sticky", [&] { makeShared(01777); }, shared + "/12345"},
            {"sticky, the uid's folder there already",
             [&] {
                 makeShared(01777);
                 fs::create_directories(shared + "/12345");
                 ASSERT_EQ(chown((shared + "/12345").c_str(), 12345, 12345), 0);
                 ASSERT_EQ(chmod((shared + "/12345").c_str(), 0700), 0);
             },
             shared + "/12345"},
            {"not sticky", [&] { makeShared(0777); }, own},
            {"a link to a sticky folder",
             [&] {
                 fs::create_directories(top + "/real");
                 ASSERT_EQ(chmod((top + "/real").c_str(), 01777), 0);
                 fs::create_directory_symlink("real", shared);
             },
             own},
            {"sticky, the uid's folder another user's",
             [&] {
                 makeShared(01777);
                 fs::create_directories(shared + "/12345");
                 ASSERT_EQ(chown((shared + "/12345").c_str(), 4242, 4242), 0);
             },
             own},
        };
        const std::string target = top + "/docs/report.txt";
        fs::create_directories(top + "/docs");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            for (const std::string& folder : {shared, own, top + "/real"})
                fs::remove_all(folder);
            c.prepare();
            std::ofstream(target) << "old\n";
            ASSERT_EQ(chown(target.c_str(), 12345, 12345), 0);
            EXPECT_EQ(PlaceFromMemory(top, target, "new\n", m_root.Path() + "/elsewhere"),
                      kPlacingDone);
            EXPECT_EQ(ReadAll(target), "new\n");
            const std::map<std::string, std::vector<std::string>> held{
                {"docs/report.txt", {"old\n"}}};
            EXPECT_EQ(TrashedByPath(c.trash), held);
            struct stat info {
            };
            ASSERT_EQ(lstat(c.trash.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 12345u);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            if (c.trash != own) {
                EXPECT_FALSE(fs::exists(own));
            }
            if (c.trash == own && fs::exists(shared + "/12345")) {
                EXPECT_FALSE(fs::exists(shared + "/12345/files"));
            }
        }
    });
}

// Where no trash takes the file a restore would replace, the file stays as it was and its
// placing fails, saying which trash was refused and why: a ".Trash-<uid>" that another user made
// first on a shared file system, one that is a link, one that others may write in, and an
// administrator's ".Trash" whose folder for the uid is another user's. So too on a file system
// that cannot exchange two files. After a stop that came once the two were exchanged the
// restored file holds the place, and the resume keeps the old one beside it under a name the
// user sees, saying why. Nothing is left in a trash folder or under the restore's own name.
TEST_F(RestorePlacingTest, WhereNoTrashTakesTheOldFileItStaysAndThePlacingFails)
{
    RUN_IN_OWN_MOUNT_NAMESPACE([&] {
        const std::string top = OwnVolume("16m");
        const std::string own = top + "/.Trash-12345";
        const std::string shared = top + "/.Trash";
        const std::string real = top + "/real";
        const auto folder = [](const std::string& path, uid_t owner, mode_t mode) {
            fs::create_directories(path);
            ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
        };
        const struct {
            const char* what;
            std::function<void()> prepare;
            std::string why;
        } cases[] = {
            {"another user's", [&] { folder(own, 4242, 0700); }, own + " belongs to user 4242"},
            {"a link",
             [&] {
                 folder(real, 12345, 0700);
                 fs::create_directory_symlink("real", own);
             },
             own + " is a link or not a folder"},
            {"open to others", [&] { folder(own, 12345, 0777); },
             own + " may be written by other users"},
            {"the administrator's, its uid's folder another user's",
             [&] {
                 folder(shared, 0, 01777);
                 folder(shared + "/12345", 4242, 0700);
                 folder(own, 4242, 0700);
             },
             shared + "/12345 belongs to user 4242"},
        };
        const std::string home = m_root.Path() + "/home-elsewhere";
        fs::create_directories(home);
        const std::string target = top + "/docs/report.txt";
        fs::create_directories(top + "/docs");
        for (const auto& c : cases)
            for (const std::string how : {"exchanged", "without exchange", "stopped, resumed"}) {
                SCOPED_TRACE(std::string(c.what) + ", " + how);
                for (const std::string& made : {own, shared, real})
                    fs::remove_all(made);
                c.prepare();
                std::ofstream(target) << "old\n";
                ASSERT_EQ(chown(target.c_str(), 12345, 12345), 0);
                const bool stopped = how == "stopped, resumed";
                if (stopped) {
                    ASSERT_TRUE(
                        StoppedInAChild([] { ArmStopAt(PlacingPoint::Exchanged); },
                                        [&] { PlaceFromMemory(top, target, "new\n", home); }));
                }
                g_noExchange = how == "without exchange";
                std::string why;
                PlacingLeftover kept;
                EXPECT_EQ(PlaceFromMemory(top, target, "new\n", home, stopped, &why, &kept),
                          stopped ? kPlacingDone : kPlacingNoTrash);
                g_noExchange = false;
                const std::string oldPath = stopped ? top + "/docs/report (before restore).txt"
                                                    : target;
                EXPECT_EQ(ReadAll(oldPath), "old\n");
                struct stat info {
                };
                ASSERT_EQ(stat(oldPath.c_str(), &info), 0);
                EXPECT_EQ(info.st_uid, 12345u);
                if (stopped) {
                    EXPECT_EQ(ReadAll(target), "new\n");
                    EXPECT_EQ(ToUtf8(kept.path), oldPath);
                    why = kept.why;
                    fs::remove(oldPath);
                }
                EXPECT_EQ(Names(top + "/docs"), std::vector<std::string>{"report.txt"});
                EXPECT_NE(why.find(c.why), std::string::npos) << why;
                for (const std::string& trash : {own, shared + "/12345", real})
                    EXPECT_FALSE(fs::exists(trash + "/files")) << trash;
                EXPECT_FALSE(fs::exists(home + "/.local"));
            }
    });
}

// A trash made on the way that then cannot take the file (its file system has no inode left for
// the info) is removed again, so no empty trash is left for nothing, and the old file stays.
TEST_F(RestorePlacingTest, ATrashMadeOnTheWayThatTakesNothingIsRemovedAgain)
{
    RUN_IN_OWN_MOUNT_NAMESPACE([&] {
        const std::string top = m_root.Path() + "/volume";
        fs::create_directories(top);
        const TmpfsMount mounted(top, "16m,nr_inodes=256");
        if (!mounted.Mounted())
            MountsRefusedInChild();
        fs::create_directories(top + "/docs");
        const std::string target = top + "/docs/report.txt";
        std::ofstream(target) << "old\n";
        // Every inode is taken but the four the placing makes: its new file, ".Trash-<uid>",
        // "files" and "info"; none is left for the info itself.
        std::vector<std::string> fillers;
        for (;;) {
            const std::string filler = top + "/filler" + std::to_string(fillers.size());
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            close(fd);
            fillers.push_back(filler);
        }
        ASSERT_GE(fillers.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            fs::remove(fillers.back());
            fillers.pop_back();
        }
        std::string why;
        EXPECT_EQ(PlaceFromMemory(top, target, "new\n", m_root.Path(), false, &why),
                  kPlacingNoTrash);
        EXPECT_EQ(ReadAll(target), "old\n");
        EXPECT_EQ(Names(top + "/docs"), std::vector<std::string>{"report.txt"});
        EXPECT_FALSE(fs::exists(top + "/.Trash-" + std::to_string(geteuid())));
        EXPECT_NE(why.find("no info can be written"), std::string::npos) << why;
    });
}

// Files changed, deleted and unchanged since their backup are placed by runs killed at random
// moments, each resumed by the next, until one runs to its end. Then every target holds its
// restored file, every old file that differed is in the trash exactly once, every trash info
// has its file and every trashed file its info, and no new file is left beside a target.
TEST_F(RestorePlacingTest, RunsKilledAtRandomMomentsLoseNothingAndTrashNothingTwice)
{
    struct File {
        std::string name, old, restored; // old empty: deleted since
        std::string package, signature;
    };
    std::mt19937 random(20261216);
    std::string large(3 * 1024 * 1024, '\0');
    for (char& c : large)
        c = static_cast<char>(random());
    std::vector<File> files = {
        {"a.txt", "old a\n", "new a\n", {}, {}},   {"b.bin", "old b\n", large, {}, {}},
        {"c.txt", "", "new c\n", {}, {}},          {"d.bin", "", large.substr(1), {}, {}},
        {"e.txt", "same e\n", "same e\n", {}, {}}, {"f.txt", "old f\n", std::string(30000, 'f'), {}, {}}};
    for (File& file : files) {
        file.package = m_root.Path() + "/" + file.name + ".zip";
        fs::rename(Package(file.name, file.restored), file.package);
        file.signature = Md5sum(m_root.Write("src/md5", file.restored));
    }
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    const std::string records = m_root.Path() + "/records/";
    // The files a run has still to place: those without a record, each fetched again.
    const auto requestsOf = [&](bool resumed) {
        std::vector<PlacingRequest> requests;
        for (const File& file : files) {
            if (fs::exists(records + file.name))
                continue;
            PlacingRequest request;
            request.root = ToUtf16(m_dest);
            request.homeOf = [this](uint32_t) { return m_root.Path(); };
            request.targetPath = ToUtf16(m_dest + "/" + file.name);
            const std::string temp = m_dest + "/" + file.name + ".0000abcd.Velmo";
            request.tempPath = ToUtf16(temp);
            fs::copy_file(file.package, temp, fs::copy_options::overwrite_existing);
            request.signature = ToUtf16(file.signature);
            request.zipPassword = u"pw";
            request.fileSize = static_cast<uint32_t>(file.restored.size());
            request.resumed = resumed;
            request.ledger = m_ledger.get();
            requests.push_back(std::move(request));
        }
        return requests;
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(m_root.Path() + "/.local");
        fs::remove_all(m_dest);
        fs::create_directories(m_dest);
        fs::remove_all(records);
        fs::create_directories(records);
        for (const File& file : files)
            if (!file.old.empty())
                m_root.Write("dest/" + file.name, file.old);
        int kills = 0;
        for (bool resumed = false;; resumed = true) {
            const std::vector<PlacingRequest> requests = requestsOf(resumed);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // A file placed is recorded after, as the service records it: not fetched again.
                for (const PlacingRequest& request : requests) {
                    if (Util_PlaceRestoredFile(request) != kPlacingDone)
                        _exit(1);
                    const std::string name = fs::path(ToUtf8(request.targetPath)).filename();
                    close(open((records + name).c_str(), O_WRONLY | O_CREAT, 0600));
                }
                _exit(0);
            }
            // Early kills land near a run's start; the window grows until a run gets through.
            const auto window = static_cast<uint32_t>(1000 * std::pow(1.4, kills));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % window));
            kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0);
                break;
            }
            Restarted();
            ++kills;
            ASSERT_LT(kills, 200) << "no run got to its end";
        }
        std::vector<std::string> expected;
        for (const File& file : files) {
            EXPECT_EQ(ReadAll(m_dest + "/" + file.name), file.restored) << file.name;
            expected.push_back(file.name);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(m_dest), expected);
        // The trash by original path: one old file for each that differed, none twice.
        std::map<std::string, std::vector<std::string>> trashed;
        if (fs::exists(trash)) {
            for (const std::string& info : Names(trash + "/info")) {
                const std::string name = info.substr(0, info.size() - 10);
                ASSERT_TRUE(fs::exists(trash + "/files/" + name)) << info;
                const std::string text = ReadAll(trash + "/info/" + info);
                const size_t path = text.find("Path=") + 5;
                trashed[text.substr(path, text.find('\n', path) - path)].push_back(
                    ReadAll(trash + "/files/" + name));
            }
            EXPECT_EQ(Names(trash + "/files").size(), Names(trash + "/info").size());
        }
        for (const File& file : files) {
            const std::vector<std::string>& held = trashed[m_dest + "/" + file.name];
            if (file.old.empty())
                EXPECT_TRUE(held.empty()) << file.name;
            else if (file.old == file.restored)
                EXPECT_LE(held.size(), 1u) << file.name; // replaced only by an unresumed run
            else
                EXPECT_EQ(held, std::vector<std::string>{file.old}) << file.name;
        }
    }
}

// A new file left half written beside its target by a run that stopped has a name derived from
// the target's, and goes when the file is placed again, resumed or not: the ledger names it.
// What lies under that name that the ledger does not name is the user's, whatever it holds,
// and goes to the trash with the target's path. A target the same as the restored file from the
// start does not make the new file beside it an old copy for the trash.
TEST_F(RestorePlacingTest, AHalfWrittenFileOfAnEarlierRunIsRemovedAndNothingElse)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    for (const bool recorded : {true, false})
        for (const std::string target : {"old copy\n", "restored\n"})
            for (const std::string part : {"resto", ""})
                for (const bool resumed : {false, true}) {
                    SCOPED_TRACE(target + "|" + part + "|" + (resumed ? "resumed" : "first") +
                                 (recorded ? "" : "|not recorded"));
                    fs::remove_all(trash);
                    m_root.Write("dest/report.txt", target);
                    const std::string left =
                        m_root.Write("dest/.report.txt.velmo-restore.part", part);
                    ASSERT_EQ(chmod(left.c_str(), 0600), 0);
                    if (recorded)
                        RecordAsOwn(*m_ledger, left, m_dest, m_dest + "/report.txt");
                    PlacingRequest request =
                        Request(Package("report.txt", "restored\n"), "restored\n");
                    request.resumed = resumed;
                    EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingDone);
                    EXPECT_EQ(ReadAll(m_dest + "/report.txt"), "restored\n");
                    EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
                    std::vector<std::string> held;
                    // Only an unresumed run replaces, and so trashes, the target it found.
                    if (!resumed || target != "restored\n")
                        held.push_back(target);
                    if (!recorded)
                        held.push_back(part);
                    std::sort(held.begin(), held.end());
                    const std::map<std::string, std::vector<std::string>> expected{
                        {m_dest + "/report.txt", held}};
                    EXPECT_EQ(TrashedByPath(trash),
                              held.empty() ? decltype(expected){} : expected);
                }
}

// A stop right after an exchange, the restored file then edited in its place by the user, and
// the ledger damaged before the resume: its tail torn, garbage after it, or a record of another
// file cut short by the service's own write on a full disk. The resume places the file again
// and stops right after the exchange, which moved the user's edit under the restore's own name;
// the next start must take that edit for the user's, and the trash keeps it with the old file.
TEST_F(RestorePlacingTest, ADamagedLedgerNeverCostsTheUserAnEditedFile)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    const std::string target = m_dest + "/report.txt";
    const std::string ledger = m_root.Path() + "/ledger";
    const std::string restored = "the restored report, whole\n";
    const auto home = [this](uint32_t) { return m_root.Path(); };
    const struct {
        const char* what;
        std::function<void()> damage;
    } chains[] = {
        {"a torn tail",
         [&] {
             std::ofstream(ledger, std::ios::binary | std::ios::app)
                 << ReadAll(ledger).substr(8, 20);
             Restarted();
         }},
        {"garbage after the last record",
         [&] {
             std::ofstream(ledger, std::ios::binary | std::ios::app) << std::string(40, '\x7f');
             Restarted();
         }},
        {"the service's own record cut short on a full disk",
         [&] {
             g_cutLedgerWrite = true;
             std::string why;
             EXPECT_NE(PlaceFromMemory(m_dest, m_dest + "/other.txt", "other\n", m_root.Path(),
                                       false, &why),
                       kPlacingDone);
             EXPECT_FALSE(g_cutLedgerWrite.load() || g_ledgerCutFollows.load());
             EXPECT_NE(why.find(ledger), std::string::npos) << why;
             EXPECT_NE(why.find(std::strerror(ENOSPC)), std::string::npos) << why;
         }},
    };
    for (const auto& chain : chains) {
        SCOPED_TRACE(chain.what);
        fs::remove_all(m_root.Path() + "/.local");
        fs::remove(ledger);
        Restarted();
        m_root.Write("dest/report.txt", "old copy\n");
        const PlacingRequest first = Request(Package("report.txt", restored), restored);
        ASSERT_TRUE(StoppedInAChild([] { ArmStopAt(PlacingPoint::Exchanged); },
                                    [&] { Util_PlaceRestoredFile(first); }));
        // The start after the stop clears what the run left; then the user edits the restored
        // file in its place.
        EXPECT_TRUE(Util_ClearRecordedLeftovers(*m_ledger, home).empty());
        std::ofstream(target, std::ios::app) << "edited\n";
        chain.damage();
        EXPECT_TRUE(Util_ClearRecordedLeftovers(*m_ledger, home).empty());

        PlacingRequest again = Request(Package("report.txt", restored), restored);
        again.resumed = true;
        ASSERT_TRUE(StoppedInAChild([] { ArmStopAt(PlacingPoint::Exchanged); },
                                    [&] { Util_PlaceRestoredFile(again); }));
        EXPECT_TRUE(Util_ClearRecordedLeftovers(*m_ledger, home).empty());
        PlacingRequest last = Request(Package("report.txt", restored), restored);
        last.resumed = true;
        EXPECT_EQ(Util_PlaceRestoredFile(last), kPlacingDone);

        EXPECT_EQ(ReadAll(target), restored);
        EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
        const std::map<std::string, std::vector<std::string>> held{
            {target, {"old copy\n", restored + "edited\n"}}};
        EXPECT_EQ(TrashedByPath(trash), held);
    }
}

// What lies under the restore's own name goes only when the ledger names it and it is still the
// file as the placing wrote it: the restored file, exchanged out again after the user edited it
// in its place (the same inode), is the user's and goes to the trash.
TEST_F(RestorePlacingTest, AnOwnFileChangedSinceItWasWrittenIsTheUsers)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    const std::string target = m_dest + "/report.txt";
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited" : "as written");
        fs::remove_all(trash);
        const std::string part = m_root.Write("dest/.report.txt.velmo-restore.part", "restored\n");
        struct stat info {
        };
        ASSERT_EQ(lstat(part.c_str(), &info), 0);
        PlacingLedger::Entry entry;
        entry.file = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
        entry.root = ToUtf16(m_dest);
        entry.targetPath = ToUtf16(target);
        entry.written = PlacingFileState{static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec,
                                         static_cast<uint32_t>(info.st_mtim.tv_nsec)};
        ASSERT_TRUE(m_ledger->Record(entry));
        if (edited) {
            // Kept the same size: its time tells.
            std::ofstream(part, std::ios::in | std::ios::out) << "EDITED\n";
            struct timespec times[2] = {{0, UTIME_OMIT}, {info.st_mtim.tv_sec + 5, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, part.c_str(), times, 0), 0);
        }
        Restarted();
        EXPECT_TRUE(Util_ClearRecordedLeftovers(*m_ledger, [this](uint32_t) {
                        return m_root.Path();
                    }).empty());
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(m_ledger->OwnFileOf(ToUtf16(target)), std::nullopt);
        std::map<std::string, std::vector<std::string>> held;
        if (edited)
            held[target] = {"EDITED\nd\n"};
        EXPECT_EQ(TrashedByPath(trash), held);
    }
}

// A file of the placing's own that cannot be removed keeps its record, and the reason names
// it; the target's placing fails rather than make another new file beside it, and the old file
// stays. Once it can be removed, it goes, never to the trash.
TEST_F(RestorePlacingTest, AnOwnFileThatCannotBeRemovedKeepsItsRecordAndSaysWhy)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    const std::string target = m_root.Write("dest/report.txt", "old copy\n");
    const std::string part = m_root.Write("dest/.report.txt.velmo-restore.part", "resto");
    RecordAsOwn(*m_ledger, part, m_dest, target);
    const auto home = [this](uint32_t) { return m_root.Path(); };

    g_failOwnNameRemoval = EBUSY;
    const std::vector<PlacingLeftover> left = Util_ClearRecordedLeftovers(*m_ledger, home);
    PlacingRequest request = Request(Package("report.txt", "restored\n"), "restored\n");
    UnpackedFile unpacked;
    const int result = Util_UnpackRestoredFile(request, unpacked);
    g_failOwnNameRemoval = 0;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].path.empty());
    EXPECT_NE(left[0].notRemoved.find(part), std::string::npos) << left[0].notRemoved;
    EXPECT_NE(left[0].notRemoved.find(std::strerror(EBUSY)), std::string::npos);
    EXPECT_NE(result, kPlacingDone);
    EXPECT_NE(unpacked.why.find(part), std::string::npos) << unpacked.why;
    EXPECT_EQ(ReadAll(target), "old copy\n");
    EXPECT_EQ(ReadAll(part), "resto");
    Restarted();
    EXPECT_TRUE(m_ledger->OwnFileOf(ToUtf16(target)).has_value());

    request = Request(Package("report.txt", "restored\n"), "restored\n");
    EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingDone);
    EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
    const std::map<std::string, std::vector<std::string>> held{{target, {"old copy\n"}}};
    EXPECT_EQ(TrashedByPath(trash), held);
}

// A new file whose naming failed is gone with its descriptor: its record goes too, as its inode
// number may come to another file.
TEST_F(RestorePlacingTest, ANewFileThatCouldNotBeNamedLeavesNoRecord)
{
    const std::string target = m_dest + "/report.txt";
    g_failOwnNameLink = EIO;
    std::string why;
    const int result = PlaceFromMemory(m_dest, target, "restored\n", m_root.Path(), false, &why);
    g_failOwnNameLink = 0;
    EXPECT_NE(result, kPlacingDone);
    EXPECT_NE(why.find(std::strerror(EIO)), std::string::npos) << why;
    EXPECT_EQ(m_ledger->OwnFileOf(ToUtf16(target)), std::nullopt);
    Restarted();
    EXPECT_EQ(m_ledger->OwnFileOf(ToUtf16(target)), std::nullopt);
    EXPECT_TRUE(Names(m_dest).empty());
}

// Every record (the new file's, made and written) is durable before the file is exchanged into
// its place: a stop, even a power cut, after the exchange finds it, and it names the new file as
// it was written.
TEST_F(RestorePlacingTest, EveryRecordIsDurableBeforeAnyExchange)
{
    static std::atomic<int> syncsAtExchange{-1};
    static std::atomic<bool> unsyncedAtExchange{true};
    static std::string ledger, part, target;
    static std::optional<PlacingLedger::Entry> recorded;
    static struct stat written {
    };
    ledger = m_root.Path() + "/ledger";
    part = m_dest + "/.report.txt.velmo-restore.part";
    target = m_dest + "/report.txt";
    m_root.Write("dest/report.txt", "old copy\n");
    g_ledgerSyncs = 0;
    g_ledgerWrittenSinceSync = false;
    g_watchLedger = true;
    Util_SetPlacingPointHook([](PlacingPoint point) {
        if (point != PlacingPoint::BeforeExchange)
            return;
        syncsAtExchange = g_ledgerSyncs.load();
        unsyncedAtExchange = g_ledgerWrittenSinceSync.load();
        recorded = PlacingLedger(ledger).RecordOf(ToUtf16(target));
        lstat(part.c_str(), &written);
    });
    const int result =
        Util_PlaceRestoredFile(Request(Package("report.txt", "restored\n"), "restored\n"));
    Util_SetPlacingPointHook(nullptr);
    g_watchLedger = false;
    EXPECT_EQ(result, kPlacingDone);
    EXPECT_GE(syncsAtExchange.load(), 1);
    EXPECT_FALSE(unsyncedAtExchange.load());
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->file, (PlacingFileId{static_cast<uint64_t>(written.st_dev),
                                             static_cast<uint64_t>(written.st_ino)}));
    EXPECT_EQ(recorded->written,
              (PlacingFileState{static_cast<uint64_t>(written.st_size), written.st_mtim.tv_sec,
                                static_cast<uint32_t>(written.st_mtim.tv_nsec)}));
    EXPECT_EQ(written.st_size, 9);
}

// On a resume a target that already holds the file (by its digest) was put in place by the run
// that stopped: it stays as it is, nothing goes to the trash and the package goes. Outside a
// resume an equal file is replaced as any other.
TEST_F(RestorePlacingTest, AResumeLeavesATargetThatHoldsTheFileAlready)
{
    const std::string trash = m_root.Path() + "/.local/share/Trash";
    const std::string target = m_root.Write("dest/report.txt", "restored\n");
    struct stat before {
    };
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    PlacingRequest request = Request(Package("report.txt", "restored\n"), "restored\n");
    request.resumed = true;
    EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingDone);
    struct stat after {
    };
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
    EXPECT_FALSE(fs::exists(trash));

    request = Request(Package("report.txt", "restored\n"), "restored\n");
    EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingDone);
    EXPECT_EQ(ReadAll(trash + "/files/report.txt"), "restored\n");
}

// Long names that differ only past the part a new file's name keeps still get new files of
// their own when they are unpacked together.
TEST_F(RestorePlacingTest, LongNamesAlikeAtTheStartGetNewFilesOfTheirOwn)
{
    const std::string stem(240, 'n');
    const std::string names[] = {stem + "1.txt", stem + "2.txt"};
    PlacingRequest requests[2];
    for (int i = 0; i < 2; ++i) {
        requests[i] =
            Request(Package(names[i], "content " + names[i]), "content " + names[i], names[i]);
        const std::string temp = m_dest + "/" + std::to_string(i) + ".0000abcd.Velmo";
        fs::rename(m_dest + "/report_txt.0000abcd.Velmo", temp);
        requests[i].tempPath = ToUtf16(temp);
    }
    UnpackedFile files[2];
    const PlacingRequest* asked[] = {&requests[0], &requests[1]};
    UnpackedFile* unpacked[] = {&files[0], &files[1]};
    int results[2] = {-1, -1};
    Util_UnpackRestoredFiles(asked, unpacked, results, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(results[i], kPlacingDone);
        EXPECT_EQ(Util_PlaceUnpackedFile(files[i]), kPlacingDone);
        EXPECT_EQ(ReadAll(m_dest + "/" + names[i]), "content " + names[i]);
    }
    EXPECT_EQ(Names(m_dest), (std::vector<std::string>{names[0], names[1]}));
}

// A file of 4 GiB or more: a list that carried the high half holds the whole size, which must
// match whole; one from a server that kept only 32 bits holds the low half, which matches the
// entry's low 32 bits.
TEST(RestorePlacingSizeTest, ListSizeIsWholeOrTheEntrySizesLow32Bits)
{
    struct Case {
        uint64_t entry;
        uint64_t listed;
        bool matches;
    };
    const Case cases[] = {
        {4096, 4096, true},
        {(uint64_t{4} << 30) + 4096, 4096, true},
        {(uint64_t{4} << 30), 0, true},
        {(uint64_t{8} << 30) + 1, 1, true},
        {4097, 4096, false},
        {(uint64_t{4} << 30) + 4096, 4097, false},
        {(uint64_t{4} << 30) + 4096, (uint64_t{4} << 30) + 4096, true},
        {(uint64_t{4} << 30), uint64_t{4} << 30, true},
        {(uint64_t{8} << 30) + 4096, (uint64_t{4} << 30) + 4096, false},
        {4096, (uint64_t{4} << 30) + 4096, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util_EntrySizeMatchesList(c.entry, c.listed), c.matches) << c.entry;
}

// Every failure leaves the old file byte-identical and nothing else behind.
// A small file, and a large one whose piece is written and digested while the next is read.
TEST_F(RestorePlacingTest, FailuresLeaveTheOldFileAndNothingElse)
{
    std::mt19937 random(5);
    std::string large(9 << 20, '\0');
    for (char& c : large)
        c = static_cast<char>(random());
    for (const std::string& content : {std::string("the backed-up version\n"), large}) {
        SCOPED_TRACE(content.size());
        struct Case {
            const char* what;
            int expected;
            std::function<void(PlacingRequest&)> change;
        };
        const std::vector<Case> cases = {
            {"wrong password", kPlacingPackageUnusable,
             [](PlacingRequest& r) { r.zipPassword = u"other"; }},
            {"truncated package", kPlacingPackageUnusable,
             [](PlacingRequest& r) {
                 const std::string path = velmo::platform::ToUtf8(r.tempPath);
                 std::string bytes = ReadAll(path);
                 bytes.resize(bytes.size() / 2);
                 std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
             }},
            {"missing package", kPlacingPackageUnusable,
             [](PlacingRequest& r) { fs::remove(velmo::platform::ToUtf8(r.tempPath)); }},
            {"a byte of the entry's data changed", kPlacingPackageUnusable,
             [](PlacingRequest& r) {
                 const std::string path = velmo::platform::ToUtf8(r.tempPath);
                 std::string bytes = ReadAll(path);
                 const auto at = [&bytes](size_t i, size_t n) {
                     uint32_t value = 0;
                     for (size_t k = n; k-- > 0;)
                         value = (value << 8) | static_cast<unsigned char>(bytes[i + k]);
                     return value;
                 };
                 // Halfway into the data behind the local header and the 12-byte cipher header.
                 const size_t data = 30 + at(26, 2) + at(28, 2) + 12;
                 const size_t middle = data + (at(18, 4) - 12) / 2;
                 bytes[middle] = static_cast<char>(bytes[middle] ^ 0x40);
                 std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
             }},
            {"md5 mismatch", kPlacingMd5Failed,
             [](PlacingRequest& r) { r.signature = u"0123456789abcdef0123456789abcdef"; }},
            {"upper-case signature", kPlacingMd5Failed,
             [](PlacingRequest& r) {
                 for (char16_t& c : r.signature)
                     if (c >= u'a' && c <= u'f')
                         c = static_cast<char16_t>(c - u'a' + u'A');
             }},
            {"empty signature", kPlacingMd5Failed, [](PlacingRequest& r) { r.signature.clear(); }},
            {"declared size above the list's", kPlacingPackageUnusable,
             [](PlacingRequest& r) { r.fileSize -= 1; }},
            {"declared size below the list's", kPlacingPackageUnusable,
             [](PlacingRequest& r) { r.fileSize += 1; }},
            {"temporary path in another folder", kPlacingPackageUnusable,
             [this](PlacingRequest& r) {
                 r.targetPath = ToUtf16(m_root.Path() + "/src/report.txt");
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string target = m_root.Write("dest/report.txt", "old contents");
            PlacingRequest request = Request(Package("report.txt", content), content);
            c.change(request);
            EXPECT_EQ(Util_PlaceRestoredFile(request), c.expected);
            EXPECT_EQ(ReadAll(target), "old contents");
            if (std::string(c.what) != "temporary path in another folder") {
                EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
            }
            EXPECT_TRUE(ReadAll(m_root.Path() + "/src/report.txt") == content);
        }
        const std::string target = m_root.Write("dest/report.txt", "old contents");
        EXPECT_EQ(Util_PlaceRestoredFile(Request(Package("report.txt", content), content)),
                  kPlacingDone);
        EXPECT_TRUE(ReadAll(target) == content);
    }
}

TEST_F(RestorePlacingTest, PackagesOfTheWrongShapeAreRefused)
{
    const std::string content = "abc\n";
    const std::string other = m_root.Write("src/other.txt", "second");
    // Two entries.
    {
        const std::string target = m_root.Write("dest/report.txt", "old");
        const PlacingRequest request =
            Request(Package("report.txt", content, "pw", other), content);
        EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingPackageUnusable);
        EXPECT_EQ(ReadAll(target), "old");
        EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
    }
    // An entry named "../x", and one in a folder, written by Python's zipfile.
    for (const char* name : {"../x", "sub/x", "."}) {
        SCOPED_TRACE(name);
        const std::string package = m_root.Path() + "/odd.zip";
        const std::string command = "python3 -c \"import zipfile; z=zipfile.ZipFile('" + package +
                                    "','w'); z.writestr('" + name + "', 'abc\\n'); z.close()\"";
        ASSERT_EQ(std::system(command.c_str()), 0);
        PlacingRequest request = Request(package, content);
        EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingPackageUnusable);
        EXPECT_FALSE(fs::exists(m_root.Path() + "/x"));
        EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
    }
}

// A file whose name holds a backslash is packed under that name and comes back.
TEST_F(RestorePlacingTest, AnEntryNamedWithABackslashIsPlaced)
{
    const std::string content = "abc\n";
    const PlacingRequest request =
        Request(Package("back\\slash.txt", content), content, "slash.txt");
    EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingDone);
    EXPECT_EQ(ReadAll(m_dest + "/slash.txt"), content);
}

// A stored entry whose headers claim one byte less than it holds.
TEST_F(RestorePlacingTest, MoreDataThanDeclaredFails)
{
    const std::string content = "0123456789";
    const std::string package = m_root.Path() + "/long.zip";
    const std::string script = "import struct,zipfile\n"
                               "z=zipfile.ZipFile('" +
                               package + "','w'); z.writestr('report.txt','" + content +
                               "'); z.close()\n"
                               "b=bytearray(open('" +
                               package +
                               "','rb').read())\n"
                               "struct.pack_into('<I',b,22,9)\n"
                               "c=b.find(b'PK\\x01\\x02'); struct.pack_into('<I',b,c+24,9)\n"
                               "open('" +
                               package + "','wb').write(b)\n";
    ASSERT_EQ(std::system(("python3 -c \"" + script + "\"").c_str()), 0);
    const std::string target = m_root.Write("dest/report.txt", "old");
    PlacingRequest request = Request(package, content);
    request.fileSize = 9;
    EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingPackageUnusable);
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
}

TEST_F(RestorePlacingTest, LinksAreNeverFollowed)
{
    const std::string outside = m_root.Path() + "/outside";
    fs::create_directories(outside);
    const std::string victim = m_root.Write("outside/report.txt", "not yours");
    const std::string content = "restored\n";

    // A link in place of the target folder.
    fs::create_directory_symlink(outside, m_dest + "/home");
    PlacingRequest request = Request(Package("report.txt", content), content);
    fs::rename(velmo::platform::ToUtf8(request.tempPath), outside + "/report_txt.0000abcd.Velmo");
    request.targetPath = ToUtf16(m_dest + "/home/report.txt");
    request.tempPath = ToUtf16(m_dest + "/home/report_txt.0000abcd.Velmo");
    EXPECT_EQ(Util_PlaceRestoredFile(request), kPlacingPackageUnusable);
    EXPECT_EQ(ReadAll(victim), "not yours");
    fs::remove(outside + "/report_txt.0000abcd.Velmo");
    EXPECT_EQ(Names(outside), std::vector<std::string>{"report.txt"});

    // A link in place of the target file is replaced, not written through.
    fs::create_symlink(victim, m_dest + "/report.txt");
    EXPECT_EQ(Util_PlaceRestoredFile(Request(Package("report.txt", content), content)),
              kPlacingDone);
    EXPECT_FALSE(fs::is_symlink(m_dest + "/report.txt"));
    EXPECT_EQ(ReadAll(m_dest + "/report.txt"), content);
    EXPECT_EQ(ReadAll(victim), "not yours");
}

TEST_F(RestorePlacingTest, FlatteningTakesTheNextFreeName)
{
    const std::string staging = m_dest + "/_Velmo";
    std::vector<std::string> finals;
    for (const char* folder : {"C/a", "C/b", "home/u"}) {
        const std::string placed =
            m_root.Write("dest/_Velmo/" + std::string(folder) + "/report.txt", folder);
        finals.push_back(velmo::platform::ToUtf8(
            Util_MoveToFlatName(ToUtf16(placed), ToUtf16(m_dest + "/"), geteuid())));
    }
    EXPECT_EQ(finals, (std::vector<std::string>{m_dest + "/report.txt", m_dest + "/report(1).txt",
                                                m_dest + "/report(2).txt"}));
    EXPECT_EQ(ReadAll(m_dest + "/report(1).txt"), "C/b");
    // The staging folder goes as far as it is empty: a file the batch did not place stays.
    m_root.Write("dest/_Velmo/home/kept.txt", "user's");
    EXPECT_FALSE(RemoveEmptyFolderTree(ToUtf16(m_dest), geteuid(), ToUtf16(staging)));
    EXPECT_FALSE(fs::exists(staging + "/C"));
    EXPECT_EQ(ReadAll(staging + "/home/kept.txt"), "user's");
    fs::remove(staging + "/home/kept.txt");
    EXPECT_TRUE(RemoveEmptyFolderTree(ToUtf16(m_dest), geteuid(), ToUtf16(staging)));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(RestorePlacingTest, UsersFoldersNamedLikeOursSurvive)
{
    m_root.Write("dest/tempfile/keep.txt", "1");
    m_root.Write("dest/_Velmo/keep.txt", "2");
    const std::string content = "restored\n";
    EXPECT_EQ(Util_PlaceRestoredFile(Request(Package("report.txt", content), content)),
              kPlacingDone);
    EXPECT_EQ(ReadAll(m_dest + "/tempfile/keep.txt"), "1");
    EXPECT_FALSE(RemoveEmptyFolderTree(ToUtf16(m_dest), geteuid(), ToUtf16(m_dest + "/_Velmo")));
    EXPECT_EQ(ReadAll(m_dest + "/_Velmo/keep.txt"), "2");
}

// A package of one block becomes the restored file itself, written over: shorter or longer
// than the package, on the disk or not yet, the file holds its content and nothing of the
// package. One with another name (a hard link someone made to it) is only read, so what that
// name holds never changes.
TEST_F(RestorePlacingTest, ASmallPackagesOwnFileBecomesTheRestoredFile)
{
    std::mt19937 random(7);
    std::string noise(6000, '\0');
    for (char& byte : noise)
        byte = static_cast<char>(random());
    const struct {
        std::string content;
        bool synced; // the package's blocks written before it is unpacked
    } cases[] = {{"restored\n", false},
                 {std::string(30000, 'a'), false},
                 {noise, true},
                 {std::string(30000, 'b') + noise, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.size());
        fs::remove(m_dest + "/report.txt");
        struct stat before {
        };
        struct stat after {
        };
        PlacingRequest request = Request(Package("report.txt", c.content), c.content);
        const std::string temp = velmo::platform::ToUtf8(request.tempPath);
        ASSERT_EQ(stat(temp.c_str(), &before), 0);
        if (c.synced) {
            OwnedFd package(open(temp.c_str(), O_RDONLY));
            ASSERT_EQ(fsync(package.Get()), 0);
        }
        ASSERT_EQ(Util_PlaceRestoredFile(request), kPlacingDone);
        ASSERT_EQ(stat((m_dest + "/report.txt").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(ReadAll(m_dest + "/report.txt"), c.content);
        EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
    }
    const std::string content = "restored\n";
    fs::remove(m_dest + "/report.txt");
    PlacingRequest request;
    const std::string temp = m_dest + "/report_txt.0000abcd.Velmo";

    request = Request(Package("report.txt", content), content);
    const std::string packageBytes = ReadAll(temp);
    const std::string otherName = m_root.Path() + "/src/other-name";
    ASSERT_EQ(link(temp.c_str(), otherName.c_str()), 0);
    ASSERT_EQ(Util_PlaceRestoredFile(request), kPlacingDone);
    EXPECT_EQ(ReadAll(m_dest + "/report.txt"), content);
    EXPECT_EQ(ReadAll(otherName), packageBytes);
    EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
}

// A package received into memory is unpacked from there: no package file is read, made or
// removed, and a failure leaves nothing behind either. Two such packages go together as well.
TEST_F(RestorePlacingTest, APackageHeldInMemoryIsPlacedWithoutAFile)
{
    const std::string content = "restored from memory\n";
    const struct {
        const char* name;
        std::string password;
        bool signatureRight;
        int expected;
    } cases[] = {{"placed", "pw", true, kPlacingDone},
                 {"wrong password", "other", true, kPlacingPackageUnusable},
                 {"wrong digest", "pw", false, kPlacingMd5Failed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_dest + "/report.txt");
        PlacingRequest request = Request(Package("report.txt", content, c.password), content);
        const std::string temp = velmo::platform::ToUtf8(request.tempPath);
        const std::string bytes = ReadAll(temp);
        fs::remove(temp);
        request.package = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
        if (!c.signatureRight)
            request.signature = u"00000000000000000000000000000000";
        EXPECT_EQ(Util_PlaceRestoredFile(request), c.expected);
        if (c.expected == kPlacingDone) {
            EXPECT_EQ(ReadAll(m_dest + "/report.txt"), content);
            EXPECT_EQ(Names(m_dest), std::vector<std::string>{"report.txt"});
        } else {
            EXPECT_EQ(Names(m_dest), std::vector<std::string>{});
        }
    }

    fs::remove(m_dest + "/report.txt");
    PlacingRequest requests[2];
    const std::string contents[2] = {"first\n", std::string(50000, 'z')};
    for (int i = 0; i < 2; ++i) {
        const std::string name = i == 0 ? "one.txt" : "two.txt";
        requests[i] = Request(Package(name, contents[i]), contents[i], name);
        const std::string bytes = ReadAll(velmo::platform::ToUtf8(requests[i].tempPath));
        fs::remove(velmo::platform::ToUtf8(requests[i].tempPath));
        requests[i].package =
            std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    }
    const PlacingRequest* asked[] = {&requests[0], &requests[1]};
    UnpackedFile files[2];
    UnpackedFile* unpacked[] = {&files[0], &files[1]};
    int results[2] = {-1, -1};
    Util_UnpackRestoredFiles(asked, unpacked, results, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(results[i], kPlacingDone) << i;
        EXPECT_EQ(Util_PlaceUnpackedFile(files[i]), kPlacingDone) << i;
    }
    EXPECT_EQ(ReadAll(m_dest + "/one.txt"), contents[0]);
    EXPECT_EQ(ReadAll(m_dest + "/two.txt"), contents[1]);
    EXPECT_EQ(Names(m_dest), (std::vector<std::string>{"one.txt", "two.txt"}));
}

// Two packages unpacked together each give their own file; one that fails leaves the other be.
// One without a request (its paths not valid) fails and keeps its package.
TEST_F(RestorePlacingTest, TwoPackagesUnpackedTogetherFailOrSucceedEachAlone)
{
    std::string big;
    for (int i = 0; big.size() < 300000; ++i)
        big += "line " + std::to_string(i * 7919 % 1000) + " of the report\n";
    const std::string small = "the notes\n";
    const struct {
        const char* what;
        int expected[2];
        std::function<void(PlacingRequest&)> change; // made to the first
        bool noRequest = false;                      // the first is asked without a request
    } cases[] = {
        {"both good", {kPlacingDone, kPlacingDone}, [](PlacingRequest&) {}},
        {"wrong password",
         {kPlacingPackageUnusable, kPlacingDone},
         [](PlacingRequest& r) { r.zipPassword = u"other"; }},
        {"md5 mismatch",
         {kPlacingMd5Failed, kPlacingDone},
         [](PlacingRequest& r) { r.signature = u"0123456789abcdef0123456789abcdef"; }},
        {"no request", {kPlacingPackageUnusable, kPlacingDone}, [](PlacingRequest&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(m_dest))
            fs::remove(entry.path());
        m_root.Write("dest/report.txt", "old");
        const std::string secondTemp = m_dest + "/notes_txt.0000abce.Velmo";
        PlacingRequest second = Request(Package("notes.txt", small), small, "notes.txt");
        fs::rename(m_dest + "/report_txt.0000abcd.Velmo", secondTemp);
        second.tempPath = ToUtf16(secondTemp);
        PlacingRequest first = Request(Package("report.txt", big), big);
        c.change(first);

        const PlacingRequest* requests[] = {c.noRequest ? nullptr : &first, &second};
        UnpackedFile files[2];
        UnpackedFile* unpacked[] = {&files[0], &files[1]};
        int results[2] = {-1, -1};
        Util_UnpackRestoredFiles(requests, unpacked, results, 2);
        EXPECT_EQ(results[0], c.expected[0]);
        EXPECT_EQ(results[1], c.expected[1]);
        for (int i = 0; i < 2; ++i)
            if (results[i] == kPlacingDone) {
                EXPECT_EQ(Util_PlaceUnpackedFile(files[i]), kPlacingDone);
            }
        EXPECT_EQ(ReadAll(m_dest + "/report.txt"),
                  c.expected[0] == kPlacingDone ? big : std::string("old"));
        EXPECT_EQ(ReadAll(m_dest + "/notes.txt"), small);
        std::vector<std::string> names{"notes.txt", "report.txt"};
        if (c.noRequest)
            names.push_back("report_txt.0000abcd.Velmo");
        EXPECT_EQ(Names(m_dest), names);
    }
}

TEST(RestoreFolderTest, FoldersAreMadeWithoutFollowingLinks)
{
    TempFolder root;
    fs::create_directories(root.Path() + "/outside");
    fs::create_directory_symlink(root.Path() + "/outside", root.Path() + "/link");
    EXPECT_FALSE(OpenFolderNoFollow(root.Path() + "/link/new", true).Valid());
    EXPECT_FALSE(fs::exists(root.Path() + "/outside/new"));
    EXPECT_FALSE(OpenFolderNoFollow(root.Path() + "/a/../b", true).Valid());
    EXPECT_TRUE(OpenFolderNoFollow(root.Path() + "/a/b/c", true).Valid());
    struct stat info {
    };
    ASSERT_EQ(stat((root.Path() + "/a/b/c").c_str(), &info), 0);
    struct stat rootInfo {
    };
    ASSERT_EQ(stat(root.Path().c_str(), &rootInfo), 0);
    EXPECT_EQ(info.st_mode & 07777, rootInfo.st_mode & 07777);

    // The root as named may be a link (a folder selected through one); nothing below it.
    const std::u16string linkRoot = ToUtf16(root.Path() + "/link");
    EXPECT_TRUE(OpenRestoreFolder(linkRoot, geteuid(), linkRoot + u"/made/here", true).Valid());
    EXPECT_TRUE(fs::is_directory(root.Path() + "/outside/made/here"));
    fs::create_directory_symlink(root.Path() + "/a", root.Path() + "/outside/inner");
    EXPECT_FALSE(OpenRestoreFolder(linkRoot, geteuid(), linkRoot + u"/inner/b", true).Valid());
    EXPECT_FALSE(OpenRestoreFolder(linkRoot, geteuid(), linkRoot + u"/inner", false).Valid());
    EXPECT_TRUE(OpenRestoreFolder(linkRoot, geteuid(), linkRoot + u"/made/here", false).Valid());
    EXPECT_FALSE(OpenRestoreFolder(linkRoot, geteuid(), ToUtf16(root.Path() + "/a"), true).Valid());
    EXPECT_FALSE(OpenRestoreFolder(linkRoot, geteuid(), linkRoot + u"x/b", true).Valid());
    // A missing root is made with its missing levels.
    EXPECT_TRUE(OpenRestoreFolder(ToUtf16(root.Path() + "/gone/sel"), geteuid(),
                                  ToUtf16(root.Path() + "/gone/sel/d"), true)
                    .Valid());
    EXPECT_TRUE(fs::is_directory(root.Path() + "/gone/sel/d"));
}

// A batch of files ready to be put in place, with the syncs they see recorded.
class PlacingBatchTest : public RestorePlacingTest
{
  protected:
    // Unpacks name's package with the content beside dest/name, which holds old when not empty.
    void Unpack(const std::string& name, const std::string& content, const std::string& old)
    {
        if (!old.empty())
            m_root.Write("dest/" + name, old);
        fs::create_directories(fs::path(m_dest + "/" + name).parent_path());
        PlacingRequest request = Request(Package(name, content), content, name);
        const std::string temp = m_dest + "/" + name + ".0000abcd.Velmo";
        fs::rename(m_dest + "/report_txt.0000abcd.Velmo", temp);
        request.tempPath = ToUtf16(temp);
        m_files.push_back(std::make_unique<UnpackedFile>());
        ASSERT_EQ(Util_UnpackRestoredFile(request, *m_files.back()), kPlacingDone);
        m_batch.files.push_back(m_files.back().get());
    }

    // What each target holds now, by its path below the destination.
    std::map<std::string, std::string> Targets()
    {
        std::map<std::string, std::string> held;
        for (const auto& file : m_files) {
            const std::string path = ToUtf8(file->targetPath);
            held[path.substr(m_dest.size() + 1)] = ReadAll(path);
        }
        return held;
    }

    // The name of the file an open descriptor stands for.
    static std::string NameOf(int fd)
    {
        return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
    }

    std::vector<std::unique_ptr<UnpackedFile>> m_files;
    PlacingBatch m_batch;
    PlacingBatch m_none;
};

// Calls of the whole file system's syncs anywhere in this program, which then go on as asked.
std::atomic<int> g_fileSystemSyncs{0};

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
    if ((g_cutLedgerWrite.load() || g_ledgerCutFollows.load() || g_watchLedger.load()) &&
        IsLedger(fd)) {
        if (g_ledgerCutFollows.exchange(false)) {
            errno = ENOSPC;
            return -1;
        }
        if (g_cutLedgerWrite.exchange(false)) {
            g_ledgerCutFollows = true;
            return real(fd, data, size / 2);
        }
        g_ledgerWrittenSinceSync = true;
    }
    if (g_stopAtTrashInfoWrite.load(std::memory_order_relaxed)) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
        if (length > 0 && std::string(path, static_cast<size_t>(length)).find("/Trash/info/") !=
                              std::string::npos)
            _exit(0);
    }
    return real(fd, data, size);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
                         unsigned int flags) noexcept
{
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(
            dlsym(RTLD_NEXT, "renameat2"));
    if ((flags & RENAME_EXCHANGE) != 0 && g_noExchange.load(std::memory_order_relaxed)) {
        errno = EINVAL;
        return -1;
    }
    if ((flags & RENAME_EXCHANGE) != 0 && g_failExchangeBack.load() && g_exchanges++ > 0) {
        errno = EIO;
        return -1;
    }
    if (g_beforeMoveIn && IsMoveIn(fromFolder, from, toFolder, flags))
        if (const int error = g_beforeMoveIn()) {
            errno = error;
            return -1;
        }
    return real(fromFolder, from, toFolder, to, flags);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept
{
    static const auto real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(
        dlsym(RTLD_NEXT, "renameat"));
    if (g_beforeMoveIn && IsMoveIn(fromFolder, from, toFolder, 0))
        if (const int error = g_beforeMoveIn()) {
            errno = error;
            return -1;
        }
    return real(fromFolder, from, toFolder, to);
}

extern "C" int fsync(int fd)
{
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    if (g_watchLedger.load() && IsLedger(fd)) {
        const int result = real(fd);
        if (result == 0) {
            ++g_ledgerSyncs;
            g_ledgerWrittenSinceSync = false;
        }
        return result;
    }
    if (g_countTrashInfoSyncs.load(std::memory_order_relaxed)) {
        const std::string path = PathOfDescriptor(fd);
        if (path.find("Trash") != std::string::npos && path.find("/info/") != std::string::npos)
            ++g_trashInfoSyncs;
    }
    return real(fd);
}

extern "C" int unlinkat(int folder, const char* name, int flags) noexcept
{
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int)>(dlsym(RTLD_NEXT, "unlinkat"));
    if (const int error = g_failOwnNameRemoval.load(); error != 0 && EndsInOwnName(name)) {
        errno = error;
        return -1;
    }
    return real(folder, name, flags);
}

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to,
                      int flags) noexcept
{
    static const auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, int)>(
        dlsym(RTLD_NEXT, "linkat"));
    if (const int error = g_failOwnNameLink.load(); error != 0 && EndsInOwnName(to)) {
        errno = error;
        return -1;
    }
    return real(fromFolder, from, toFolder, to, flags);
}

extern "C" int syncfs(int fd) noexcept
{
    ++g_fileSystemSyncs;
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
    return real(fd);
}

extern "C" void sync() noexcept
{
    ++g_fileSystemSyncs;
    static const auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "sync"));
    real();
}

namespace
{

// A batch's own files are synced, each once, before any of them is put in place; the next
// sync makes their names durable by one sync of each of their folders, once they are in place.
// Nothing else on the file system is synced: that would write other programs' data too.
TEST_F(PlacingBatchTest, OnlyTheBatchsOwnFilesAndFoldersAreSynced)
{
    const std::vector<std::string> folders{"f0", "f1", "f2"};
    std::map<std::string, std::string> after;
    for (int i = 0; i < 10; ++i) {
        const std::string name = folders[i % 3] + "/" + std::to_string(i) + ".txt";
        Unpack(name, "new " + name, i % 2 == 0 ? "old " + name : "");
        after[name] = "new " + name;
    }
    const std::map<std::string, std::string> before = Targets();
    std::multiset<std::string> files, folderNames;
    using Snapshots = std::vector<std::map<std::string, std::string>>;
    Snapshots seen; // the targets at each sync
    PlacingSyncs syncs;
    syncs.file = [&](int fd) {
        files.insert(NameOf(fd));
        seen.push_back(Targets());
        return 0;
    };
    syncs.folder = [&](int fd) {
        folderNames.insert(NameOf(fd));
        seen.push_back(Targets());
        return 0;
    };
    const int fileSystemSyncs = g_fileSystemSyncs.load();

    Util_SyncPlacingBatch(m_batch, m_none, syncs);
    std::multiset<std::string> newFiles;
    for (const auto& file : m_files)
        newFiles.insert(file->newName);
    EXPECT_EQ(files, newFiles);
    EXPECT_TRUE(folderNames.empty());
    EXPECT_EQ(seen, Snapshots(10, before));
    Util_PutBatchInPlace(m_batch);
    EXPECT_EQ(m_batch.results, std::vector<int>(10, kPlacingDone));
    EXPECT_EQ(Targets(), after);

    seen.clear();
    files.clear();
    Util_SyncPlacingBatch(m_none, m_batch, syncs);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(folderNames, std::multiset<std::string>(folders.begin(), folders.end()));
    EXPECT_EQ(seen, Snapshots(3, after));
    EXPECT_EQ(m_batch.results, std::vector<int>(10, kPlacingDone));
    EXPECT_EQ(g_fileSystemSyncs.load(), fileSystemSyncs);

    // The system's own syncs do the same.
    m_files.clear();
    m_batch = {};
    Unpack("f0/last.txt", "last", "");
    EXPECT_EQ(Util_PlaceUnpackedFile(*m_files.back()), kPlacingDone);
    EXPECT_EQ(ReadAll(m_dest + "/f0/last.txt"), "last");
    EXPECT_EQ(g_fileSystemSyncs.load(), fileSystemSyncs);
}

// A file whose sync fails fails alone and keeps the old file, its result as a write failing
// with that error would give; the others are placed. A folder whose sync fails fails the files
// placed in it: none of them counts as restored.
TEST_F(PlacingBatchTest, AFailedSyncFailsOnlyTheFilesItCovers)
{
    for (const char* name :
         {"f0/a.txt", "f0/b.txt", "f0/c.txt", "f1/d.txt", "f1/e.txt", "f2/f.txt"})
        Unpack(name, std::string("new ") + name, std::string("old ") + name);
    const std::map<std::string, int> failing{{".b.txt.velmo-restore.part", ENOSPC},
                                             {".c.txt.velmo-restore.part", EIO},
                                             {".d.txt.velmo-restore.part", EDQUOT},
                                             {"f1", EIO},
                                             {"f2", ENOSPC}};
    PlacingSyncs syncs;
    const auto sync = [&](int fd) {
        const auto failure = failing.find(NameOf(fd));
        if (failure == failing.end())
            return 0;
        errno = failure->second;
        return -1;
    };
    syncs.file = sync;
    syncs.folder = sync;
    Util_SyncPlacingBatch(m_batch, m_none, syncs);
    EXPECT_EQ(m_batch.results,
              (std::vector<int>{kPlacingDone, kPlacingNoSpace, kPlacingPackageUnusable,
                                kPlacingNoSpace, kPlacingDone, kPlacingDone}));
    Util_PutBatchInPlace(m_batch);
    const std::map<std::string, std::string> placed{
        {"f0/a.txt", "new f0/a.txt"}, {"f0/b.txt", "old f0/b.txt"}, {"f0/c.txt", "old f0/c.txt"},
        {"f1/d.txt", "old f1/d.txt"}, {"f1/e.txt", "new f1/e.txt"}, {"f2/f.txt", "new f2/f.txt"}};
    EXPECT_EQ(Targets(), placed);
    // No new file is left beside a target.
    EXPECT_EQ(Names(m_dest + "/f0"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(Names(m_dest + "/f1"), (std::vector<std::string>{"d.txt", "e.txt"}));

    Util_SyncPlacingBatch(m_none, m_batch, syncs);
    EXPECT_EQ(m_batch.results,
              (std::vector<int>{kPlacingDone, kPlacingNoSpace, kPlacingPackageUnusable,
                                kPlacingNoSpace, kPlacingPackageUnusable, kPlacingNoSpace}));
    // A file placed on its own reports its folder's failure too.
    m_files.clear();
    m_batch = {};
    Unpack("f1/g.txt", "new g", "");
    EXPECT_EQ(Util_PlaceUnpackedFile(*m_files.back(), syncs), kPlacingPackageUnusable);
}

// A file unpacked but not placed (a stop) leaves nothing behind.
TEST_F(PlacingBatchTest, ADiscardedFileLeavesNothing)
{
    Unpack("a.txt", "new a\n", "old a\n");
    Util_DiscardUnpackedFile(*m_files.back());
    EXPECT_EQ(Names(m_dest), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ReadAll(m_dest + "/a.txt"), "old a\n");
}

} // namespace
