/*
 * Checks how locations are taken from environment variables or their fallbacks, and what the event
 * log writes to the file named by VELMO_EVENTLOG. Both parts steer the code by setting variables
 * and unset them afterwards, so the tests share the process environment and must not run at the
 * same time in one process. The event tests use a file in the temporary folder with the process id
 * in its name, write a few events, and mostly compare the whole text of the file.
 */
#include "platform/event_log.h"
#include "platform/locations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmo::platform {
namespace {

TEST(Locations, EnvironmentOverridesAndDefaults)
{
    struct Case {
        const char* env;
        std::string (*get)();
        const char* fallback;
    } cases[] = {
        {"VELMO_DATA_DIR", DataDir, "/var/lib/velmo/VelmoClient"},
        {"VELMO_REGISTRY", RegistryFile, "/var/lib/velmo/registry"},
        {"VELMO_EVENTLOG", EventLogFile, ""},
        {"VELMO_CA_FILE", CaFile, ""},
        {"DBUS_SYSTEM_BUS_ADDRESS", SystemBusAddress, ""},
        {"VELMO_SYSTEM_ROOT", SystemRoot, "/"},
        {"VELMO_SYSTEMCTL", SystemctlProgram, "systemctl"},
        {"VELMO_GROUPADD", GroupAddProgram, "/usr/sbin/groupadd"},
    };
    for (const auto& c : cases) {
        ::unsetenv(c.env);
        // The getter is called once without the variable and once with it, so a getter that kept
        // its first answer would fail the second check.
        EXPECT_EQ(c.get(), c.fallback) << c.env;
        ::setenv(c.env, "/tmp/velmo-override", 1);
        EXPECT_EQ(c.get(), "/tmp/velmo-override") << c.env;
        ::unsetenv(c.env);
    }
}

TEST(Locations, UpdateDirLiesBesideTheDataFolderUnlessOverridden)
{
    ::unsetenv("VELMO_UPDATE_DIR");
    ::unsetenv("VELMO_DATA_DIR");
    EXPECT_EQ(UpdateDir(), "/var/lib/velmo/VelmoUpdate");
    ::setenv("VELMO_DATA_DIR", "/tmp/t/data/", 1);
    // The trailing slash must not count as a level of its own: the folder beside /tmp/t/data/ is
    // /tmp/t/VelmoUpdate, not /tmp/t/data/VelmoUpdate.
    EXPECT_EQ(UpdateDir(), "/tmp/t/VelmoUpdate");
    ::setenv("VELMO_UPDATE_DIR", "/srv/updates", 1);
    // VELMO_DATA_DIR is still set here, so this also shows that the direct override wins over the
    // derived folder.
    EXPECT_EQ(UpdateDir(), "/srv/updates");
    ::unsetenv("VELMO_UPDATE_DIR");
    ::unsetenv("VELMO_DATA_DIR");
}

TEST(Locations, ProgramDirIsExecutableFolderUnlessOverridden)
{
    ::unsetenv("VELMO_PROGRAM_DIR");
    // The default depends on where the test program lies, so only its being a folder can be
    // checked.
    EXPECT_TRUE(std::filesystem::is_directory(ProgramDir()));
    ::setenv("VELMO_PROGRAM_DIR", "/opt/x", 1);
    EXPECT_EQ(ProgramDir(), "/opt/x");
    ::unsetenv("VELMO_PROGRAM_DIR");
}

TEST(Locations, JoinPath)
{
    // Exactly one slash joins the parts, whichever side brings it. An empty first part adds none,
    // so a relative name does not turn into an absolute one.
    EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a", "/b"), "/a/b");
    EXPECT_EQ(JoinPath("/", "b"), "/b");
    EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(EventLog, FileSinkWritesOneLinePerEvent)
{
    auto path = std::filesystem::temp_directory_path() /
                ("velmo-eventlog-" + std::to_string(::getpid()));
    // The log is appended to, so a file left by an earlier run with the same process id would
    // spoil the comparison.
    std::filesystem::remove(path);
    ::setenv("VELMO_EVENTLOG", path.c_str(), 1);
    ReportEvent("ThreadLib", EventType::Error, "first\nsecond");
    ReportEvent("Velmo Backup Service", EventType::Information, "started");
    ::unsetenv("VELMO_EVENTLOG");

    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    // Source, type and text are separated by tabs, and the line break inside the text becomes a
    // space, which keeps one event on one line.
    EXPECT_EQ(all.str(), "ThreadLib\tERROR\tfirst second\n"
                         "Velmo Backup Service\tINFORMATION\tstarted\n");
    // The comparison is exact: group and others get no access to the log.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(path);
}

// A batch goes out as its lines in order, each flattened to one line like a single event.
TEST(EventLog, BatchWritesItsLinesInOrder)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("velmo-eventlog-batch-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    ::setenv("VELMO_EVENTLOG", path.c_str(), 1);
    // An empty batch writes nothing, not even an empty line; the expected text begins with the
    // next batch.
    ReportEvents("S", EventType::Information, {});
    ReportEvents("S", EventType::Warning, {"one", "two\nforged", "three"});
    ReportEvent("S", EventType::Error, "four");
    ::unsetenv("VELMO_EVENTLOG");

    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "S\tWARNING\tone\nS\tWARNING\ttwo forged\nS\tWARNING\tthree\n"
                         "S\tERROR\tfour\n");
    std::filesystem::remove(path);
}

// The sink keeps its file open between events; lines of another writer stay whole between
// ours, and a log moved away (rotated) or removed is started afresh under its name.
TEST(EventLog, FileSinkFollowsOtherWritersAndARotatedLog)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("velmo-eventlog-rot-" + std::to_string(::getpid()));
    const auto rotated = std::filesystem::path(path.string() + ".1");
    std::filesystem::remove(path);
    std::filesystem::remove(rotated);
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    ::setenv("VELMO_EVENTLOG", path.c_str(), 1);
    ReportEvent("S", EventType::Information, "one");
    {
        // This writer appends through its own handle while the sink may still hold the file open.
        // The next event must land after its line, not over it.
        std::ofstream other(path, std::ios::app);
        other << "other\n";
    }
    ReportEvent("S", EventType::Warning, "two");
    // The rename takes the open file along, so a sink that did not check the name would write
    // "three" into the rotated file.
    std::filesystem::rename(path, rotated);
    ReportEvent("S", EventType::Information, "three");
    // This drops "three" together with its file, which is why the text read below starts with
    // "four".
    std::filesystem::remove(path);
    ReportEvent("S", EventType::Error, "four");
    // A changed mode keeps the file; another file renamed over the name replaces it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    ReportEvent("S", EventType::Error, "five");
    EXPECT_EQ(read(path), "S\tERROR\tfour\nS\tERROR\tfive\n");
    const auto fresh = std::filesystem::path(path.string() + ".new");
    std::ofstream(fresh) << "fresh\n";
    // The name now leads to another file that already has content; "six" must be added after
    // "fresh", neither replacing it nor going to the old file.
    std::filesystem::rename(fresh, path);
    ReportEvent("S", EventType::Error, "six");
    ::unsetenv("VELMO_EVENTLOG");

    EXPECT_EQ(read(rotated), "S\tINFORMATION\tone\nother\nS\tWARNING\ttwo\n");
    EXPECT_EQ(read(path), "fresh\nS\tERROR\tsix\n");
    std::filesystem::remove(path);
    std::filesystem::remove(rotated);
}

// Events into an unchanged log do not look its name up each: a listing of thousands of files
// writes two events a file.
TEST(EventLog, FileSinkLooksTheNameUpOnlyWhenTheLogMayHaveMoved)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("velmo-eventlog-many-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    ::setenv("VELMO_EVENTLOG", path.c_str(), 1);
    ReportEvent("S", EventType::Information, "first");
    // Taken after the first event, so the look-up for opening the log is left out of the
    // difference.
    const std::uint64_t before = EventLogNameLookUps();
    // One look-up per event would add 200 to the count; the limit below is 5.
    for (int i = 0; i < 200; ++i)
        ReportEvent("S", EventType::Information, "again");
    // The once-a-second look-up may fall inside the loop on a slow machine.
    EXPECT_LE(EventLogNameLookUps() - before, 5u);
    ::unsetenv("VELMO_EVENTLOG");
    std::filesystem::remove(path);
}

} // namespace
} // namespace velmo::platform
