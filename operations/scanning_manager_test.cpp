#include "operations/scanning_manager.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <map>
#include <set>
#include <thread>

#include "catalogue/folder_manager.h"
#include "operations/file_filter.h"
#include "operations/folder_listing.h"
#include "operations/operations_test_support.h"
#include "platform/utf16.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

TEST(FileFilter, TypeRulesByFlagAndName)
{
    struct Case {
        uint32_t flag;
        const char16_t* rule;
        const char16_t* path;
        bool filtered;
    };
    const Case cases[] = {
        {1, u"Documents (*.doc)", u"/d/a.doc", false},
        {1, u"Documents (*.doc)", u"/d/a.docx", true},
        {1, u"Documents (*.doc)", u"/d/a.c", true},
        {1, u"Documents (*.doc)", u"/d/Makefile", false}, // no type passes
        {1, u"Documents (*.doc)", u"/d/.profile", false},
        {1, u"Documents (*.doc)", u"/d/x.tar.gz", true},
        {1, u"Documents (*.doc)", u"/d/v1.2/readme", false}, // the folder's dot is no type
        {1, u"Archives (*.gz)", u"/d/x.tar.gz", false},
        {1, u"All (*.*)", u"/d/a.docx", false},
        {2, u"Documents (*.doc)", u"/d/a.doc", true},
        {2, u"Documents (*.doc)", u"/d/a.docx", false},
        {2, u"Documents (*.doc)", u"/d/a.c", false},
        {2, u"Documents (*.doc)", u"/d/Makefile", false},
        {2, u"Documents (*.doc)", u"/d/.profile", false},
        {2, u"Documents (*.doc)", u"/d/v1.2/readme", false},
        {2, u"Office (*.doc, *.xls)", u"/d/b.xls", true},
        {2, u"Office (*.doc,*.xls)", u"/d/x.tar.gz", false},
        {0, u"Documents (*.doc)", u"/d/a.docx", false},
    };
    for (const Case& c : cases) {
        const std::u16string filter = Util_FilterTextOfRule(c.rule);
        EXPECT_EQ(IsFilteredByType(c.flag, filter, c.path), c.filtered)
            << c.flag << " " << ToUtf8(c.rule) << " " << ToUtf8(c.path);
    }
    EXPECT_EQ(Util_FilterTextOfRule(u"Office (*.doc,*.xls)"), u"*.doc,*.xls,");
    EXPECT_EQ(Util_FilterTextOfRule(u"no brackets"), u",");

    CBackupFolderInfo folder;
    std::u16string filter;
    folder.m_dwCheckFlag = 0;
    EXPECT_EQ(FilterOffFolder(folder, filter), 0);
    folder.m_dwCheckFlag = 2;
    folder.m_strFilterRule = u"All (*.*)";
    folder.m_dwFilterRuleFlag = 2;
    EXPECT_EQ(FilterOffFolder(folder, filter), 0); // every type excluded
    folder.m_dwFilterRuleFlag = 1;
    EXPECT_EQ(FilterOffFolder(folder, filter), 1);
    EXPECT_EQ(filter, u"*.*,");
}

// The server side of a scan: answers the folder list at once and signature queries from a map.
class FakeScanNetwork : public ScanNetwork
{
  public:
    bool UploadBackupFolder(uint64_t restorePointTime, const std::vector<CBackupFolderInfo>&,
                            Completion completion) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            folderTimes.push_back(restorePointTime);
        }
        const int sends = ++folderUploads;
        if (refuseFolder)
            return false;
        CONAccessResults results;
        results.m_resultCode = sends <= unreachedSends ? 0 : folderCode.load();
        results.m_unreached = sends <= unreachedSends;
        completion(&results);
        return true;
    }
    bool QueryFileSignature(const std::u16string& machineGUID, const std::u16string& fullPath,
                            Completion completion) override
    {
        std::unique_lock<std::mutex> guard(lock);
        asked.push_back(fullPath);
        askedMachines.insert(machineGUID);
        if (holdSignature) {
            held.push_back({fullPath, completion});
            wake.notify_all();
            return true;
        }
        Reply(guard, fullPath, completion);
        return true;
    }
    // Answers with what the server knows of the path, the lock released first.
    void Reply(std::unique_lock<std::mutex>& guard, const std::u16string& path,
               const Completion& completion)
    {
        std::vector<std::unique_ptr<CFileItem>> files;
        const auto known = server.find(path);
        if (known != server.end())
            files.push_back(std::make_unique<CFileItem>(known->second));
        guard.unlock();
        CONAccessResults results;
        results.m_resultCode = 1;
        results.m_pFileArray = &files;
        completion(&results);
    }
    void CloseScanSockets() override { ++socketCloses; }

    std::mutex lock;
    std::condition_variable wake;
    std::map<std::u16string, CFileItem> server;
    std::vector<std::u16string> asked;
    std::set<std::u16string> askedMachines;
    bool holdSignature = false;
    std::vector<std::pair<std::u16string, Completion>> held; // asks not yet answered

    // Waits (bounded) until count asks are held.
    bool WaitForHeld(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return wake.wait_for(guard, std::chrono::seconds(20), [&] { return held.size() >= count; });
    }
    // Answers the held ask at index (past the end: the newest) as the server would, and
    // forgets it.
    void Answer(size_t index)
    {
        std::unique_lock<std::mutex> guard(lock);
        index = std::min(index, held.size() - 1);
        const auto [path, completion] = held.at(index);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
        Reply(guard, path, completion);
    }
    std::atomic<bool> refuseFolder{false};
    std::atomic<int32_t> folderCode{1};
    std::atomic<int> folderUploads{0};
    int unreachedSends = 0; // the first sends do not reach the server
    std::vector<uint64_t> folderTimes; // the restore point of each folder list, under lock
    std::atomic<int> socketCloses{0};
};

class ScanTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        links.isConnected = [] { return true; };
        links.sessionZipPassword = [] { return std::u16string(u"sessionpw"); };
        links.localMachineGUID = [] { return std::u16string(u"GUID-1"); };
        links.backupFolderList = [this](std::vector<CBackupFolderInfo>& out) {
            out = folders;
            return out.size();
        };
        links.lookUpCatalogue = [this](const std::u16string& path, std::u16string& zip,
                                       std::u16string& signature, std::u16string& version) {
            const auto known = catalogue.find(path);
            if (known == catalogue.end())
                return 0;
            zip = u"storedpw";
            signature = known->second;
            version = u"7";
            return 1;
        };
        links.enqueueCatalogue = [this](const CDBBackUpFileInfo& info) {
            std::lock_guard<std::mutex> guard(lock);
            fedToCatalogue.push_back(info.m_strFullPath);
            return 1;
        };
        links.toPackaging = [this](std::unique_ptr<CBackupFileInfoItem> item) {
            std::lock_guard<std::mutex> guard(lock);
            packaging.push_back(*item);
        };
    }

    CBackupFolderInfo WholeFolder(const std::string& path)
    {
        CBackupFolderInfo folder;
        folder.m_strName = u"Folder";
        folder.m_strGUID = u"F-1";
        folder.m_strFolderPath = ToUtf16(path);
        folder.m_dwCheckFlag = kFolderWhole;
        return folder;
    }

    void RunUntilStopped(FakeScanNetwork& network);

    // What the run heard of each refused entry: its folder below the tree, name, size, result
    // code and reason.
    std::set<std::string> RefusedRows()
    {
        std::set<std::string> rows;
        const std::u16string top = ToUtf16(tree.Path() + "/");
        for (const RefusedEntry& e : run.Refused()) {
            std::u16string folder = e.folder;
            if (folder.rfind(top, 0) == 0)
                folder = folder.substr(top.size());
            rows.insert(ToUtf8(folder) + "|" + ToUtf8(e.name) + "|" + std::to_string(e.size) + "|" +
                        std::to_string(e.resultCode) + "|" + e.reason);
        }
        return rows;
    }

    // Runs one scan of the folders to its end.
    void ScanOnce(CScanningManager& scan, int count = 1)
    {
        ASSERT_EQ(scan.StartUp(2), 1);
        ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
        ASSERT_TRUE(run.WaitForScanDone(count));
    }

    std::set<std::string> PackagedNames()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::set<std::string> names;
        for (const CBackupFileInfoItem& item : packaging)
            names.insert(std::filesystem::path(ToUtf8(item.m_strFullPath)).filename());
        return names;
    }

    TempFolder tree;
    FakeBackupRun run;
    FakeScanNetwork network;
    RecordingEvents events;
    ScanLinks links;
    std::vector<CBackupFolderInfo> folders;
    std::map<std::u16string, std::u16string> catalogue;
    std::mutex lock;
    std::vector<CBackupFileInfoItem> packaging;
    std::vector<std::u16string> fedToCatalogue;
};

TEST_F(ScanTest, WalkTakesRegularFilesOfTheFolderAndItsMappedSubfoldersOnly)
{
    const std::string root = tree.Path() + "/root";
    tree.Write("root/a.doc", "1");
    tree.Write("root/sub/in.txt", "2");
    tree.Write("root/sub/deeper/no.txt", "3");
    tree.Write("root/other/out.txt", "4");
    tree.Write("elsewhere/target.txt", "5");
    ASSERT_EQ(symlink((tree.Path() + "/elsewhere/target.txt").c_str(), (root + "/flink").c_str()),
              0);
    ASSERT_EQ(symlink((tree.Path() + "/elsewhere").c_str(), (root + "/dlink").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    tree.Write(std::string("root/bad\xff name"), "6");
    tree.Write("part/chosen.txt", "7");
    tree.Write("part/ignored.txt", "8");

    CBackupFolderInfo whole = WholeFolder(root);
    whole.InsertSubfolder(ToUtf16(root + "/sub"), 0);   // its own flag does not matter
    whole.InsertSubfolder(ToUtf16(root + "/dlink"), 1); // a link in the map is not followed
    CBackupFolderInfo partly = WholeFolder(tree.Path() + "/part");
    partly.m_dwCheckFlag = kFolderPartly;
    partly.InsertUnCheckFile(ToUtf16(tree.Path() + "/part/chosen.txt"));
    folders = {whole, partly};

    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(2), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone());
    EXPECT_EQ(PackagedNames(), (std::set<std::string>{"a.doc", "in.txt", "chosen.txt"}));
    const ScanCounts counts = scan.GetScanCounts();
    EXPECT_EQ(counts.queued, 3u);
    EXPECT_EQ(counts.scanned, 3u);
    EXPECT_EQ(counts.filtered, 1u); // the unchosen file
    EXPECT_EQ(counts.refused, 1u);  // the name that is not UTF-8
    EXPECT_EQ(RefusedRows(),
              (std::set<std::string>{"root|bad\\xFF name|1|1|its name is not UTF-8"}));
    EXPECT_EQ(scan.GetScanState(), kScanDone);
    EXPECT_EQ(run.folderInfoSet, 1);
    EXPECT_EQ(network.folderUploads.load(), 1);
    EXPECT_NE(run.restorePointTime.load(), 0u);
    for (const CBackupFileInfoItem& item : run.Added()) {
        EXPECT_EQ(item.m_strFolderGUID, u"F-1");
        EXPECT_EQ(item.m_ullRunTimestamp, run.restorePointTime.load());
        EXPECT_TRUE(item.m_strSignature.empty()) << "a new file is digested by its packing";
    }
}

// A user who owns a folder in the selection swaps a subfolder for a link to a root-only folder
// after the run made its subfolder map: nothing behind the link is listed, digested or packed.
// The selected folder itself may be named through a link.
TEST_F(ScanTest, AFolderSwappedForALinkAfterTheStartIsNotFollowed)
{
    const uid_t user = 12345;
    const std::string sel = tree.Path() + "/sel";
    tree.Write("sel/top.txt", "1");
    tree.Write("sel/a/keep.txt", "2");
    tree.Write("sel/a/b/c/own.txt", "3");
    tree.Write("private/c/id_rsa", "secret");
    tree.Write("private/id_dsa", "secret");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sel))
        ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0);
    ASSERT_EQ(chown(sel.c_str(), user, user), 0);
    ASSERT_EQ(chmod((tree.Path() + "/private").c_str(), 0700), 0);
    ASSERT_EQ(chmod((tree.Path() + "/private/c/id_rsa").c_str(), 0600), 0);
    const std::string named = tree.Path() + "/chosen";
    ASSERT_EQ(symlink(sel.c_str(), named.c_str()), 0);

    CBackupFolderInfo folder = WholeFolder(named);
    for (const char* sub : {"/a", "/a/b", "/a/b/c"})
        folder.InsertSubfolder(ToUtf16(named + sub), 1);
    folders = {folder};
    links.backupFolderList = [&](std::vector<CBackupFolderInfo>& out) {
        out = folders;
        // The swap, as the user could make it between the map and the listing.
        std::filesystem::rename(sel + "/a/b", sel + "/a/b.old");
        EXPECT_EQ(symlink((tree.Path() + "/private").c_str(), (sel + "/a/b").c_str()), 0);
        return out.size();
    };

    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(2), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone());
    EXPECT_EQ(PackagedNames(), (std::set<std::string>{"top.txt", "keep.txt"}));
    for (const CBackupFileInfoItem& item : run.Added())
        EXPECT_EQ(item.m_strSelectedFolder, ToUtf16(named));
}

TEST_F(ScanTest, TypeFilterAndLockedFilesAreLeftOut)
{
    const std::string root = tree.Path() + "/root";
    tree.Write("root/a.doc", "1");
    tree.Write("root/a.docx", "2");
    tree.Write("root/Makefile", "3");
    const std::string locked = tree.Write("root/locked.doc", "4");
    CBackupFolderInfo folder = WholeFolder(root);
    folder.m_strFilterRule = u"Documents (*.doc)";
    folder.m_dwFilterRuleFlag = kFilterOnlyListed;
    folders = {folder};
    const int fd = open(locked.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);

    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(1), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone());
    EXPECT_EQ(PackagedNames(), (std::set<std::string>{"a.doc", "Makefile"}));
    EXPECT_EQ(scan.GetScanCounts().filtered, 2u);

    // With SkipLockedFile off the held file is scanned.
    links.skipLockedFile = [] { return false; };
    CScanningManager second(run, network, events, links);
    ASSERT_EQ(second.StartUp(1), 1);
    ASSERT_EQ(second.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone(2));
    EXPECT_EQ(second.GetScanCounts().queued, 3u);
    close(fd);
}

// Names that are not UTF-8 have no text in the records or on the server's side: each file and
// each folder so named is reported to the run once (a folder not once per file it holds), and
// the valid names beside them are scanned as before. The user's own choices still leave such an
// entry out unreported. The subfolder map comes from the folder selection's own walk.
TEST_F(ScanTest, NamesThatAreNotUtf8AreReportedOnceEachBesideTheValidOnes)
{
    const std::string root = tree.Path() + "/root";
    tree.Write("root/a.txt", "1");
    tree.Write("root/caf\xe9.txt", "latin");
    for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"})
        tree.Write(std::string("root/d\xe9j\xe0/") + name, name);
    tree.Write("root/d\xe9j\xe0/inner/5.txt", "5");
    tree.Write("root/sub/b.txt", "22");
    tree.Write("root/sub/\xff.doc", "333");
    links.backupFolderList = [this](std::vector<CBackupFolderInfo>& out) {
        CFolderManager selection;
        EXPECT_TRUE(selection.SetFolderList(folders));
        return selection.GetBackupFolderList(out);
    };
    const std::string latin = "root|caf\\xE9.txt|5|1|its name is not UTF-8";
    const std::string folder =
        "root|d\\xE9j\\xE0|0|1|the folder's name is not UTF-8; nothing in it is backed up";
    const std::string doc = "root/sub|\\xFF.doc|3|1|its name is not UTF-8";
    const struct Case {
        const char* name;
        uint32_t filterFlag;
        const char16_t* rule;
        bool partly;
        std::set<std::string> packaged;
        std::set<std::string> refused;
        uint32_t filtered;
    } cases[] = {
        {"whole", kFilterNone, u"", false, {"a.txt", "b.txt"}, {latin, folder, doc}, 0},
        {"only txt", kFilterOnlyListed, u"(*.txt)", false, {"a.txt", "b.txt"}, {latin, folder}, 1},
        {"all but txt", kFilterAllButListed, u"(*.txt)", false, {}, {folder, doc}, 3},
        {"partly", kFilterNone, u"", true, {"a.txt"}, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run.refused.clear();
        packaging.clear();
        CBackupFolderInfo selected = WholeFolder(root);
        selected.m_dwFilterRuleFlag = c.filterFlag;
        selected.m_strFilterRule = c.rule;
        if (c.partly) {
            selected.m_dwCheckFlag = kFolderPartly;
            selected.InsertUnCheckFile(ToUtf16(root + "/a.txt"));
        }
        folders = {selected};
        CScanningManager scan(run, network, events, links);
        ScanOnce(scan, static_cast<int>(&c - cases) + 1);
        EXPECT_EQ(PackagedNames(), c.packaged);
        EXPECT_EQ(RefusedRows(), c.refused);
        EXPECT_EQ(scan.GetScanCounts().refused, c.refused.size());
        EXPECT_EQ(scan.GetScanCounts().filtered, c.filtered);
    }
}

// What the scan cannot open or read, running without the rights to: a file, a folder (one row,
// whatever it holds) and the entries of a folder that can be read but not searched. Each is
// reported with its reason; the rest is scanned. Run with a file-system user other than root's
// (setfsuid also drops the capabilities that pass permission checks), which the scan's threads
// take over from the thread that starts them.
TEST_F(ScanTest, WhatTheScanCannotOpenOrReadIsReportedWithItsReason)
{
    const std::string root = tree.Path() + "/root";
    tree.Write("root/a.txt", "1");
    const std::string secret = tree.Write("root/secret.txt", "secret");
    tree.Write("root/closed/x.txt", "x");
    tree.Write("root/closed/inner/y.txt", "y");
    tree.Write("root/blind/f.txt", "f");
    tree.Write("root/open/o.txt", "o");
    ASSERT_EQ(chmod(tree.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(chmod((root + "/closed").c_str(), 0700), 0);
    ASSERT_EQ(chmod((root + "/blind").c_str(), 0744), 0); // listed, not searched
    links.backupFolderList = [this](std::vector<CBackupFolderInfo>& out) {
        CFolderManager selection;
        EXPECT_TRUE(selection.SetFolderList(folders));
        return selection.GetBackupFolderList(out);
    };
    folders = {WholeFolder(root)};

    const int rootFsuid = setfsuid(12345);
    const int probe = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        setfsuid(static_cast<uid_t>(rootFsuid));
        GTEST_SKIP() << "the file-system user did not change";
    }
    CScanningManager scan(run, network, events, links);
    ScanOnce(scan);
    setfsuid(static_cast<uid_t>(rootFsuid));
    EXPECT_EQ(PackagedNames(), (std::set<std::string>{"a.txt", "o.txt"}));
    EXPECT_EQ(RefusedRows(),
              (std::set<std::string>{
                  "root|secret.txt|6|1|the file cannot be opened: Permission denied",
                  "root|closed|0|1|the folder cannot be opened: Permission denied",
                  "root/blind|f.txt|0|1|its status cannot be read: Permission denied"}));
    EXPECT_EQ(scan.GetScanCounts().filtered, 0u);
}

// A selected folder that is not there is reported; a subfolder removed since the run made its
// map, or swapped for a file, held nothing left to back up.
TEST_F(ScanTest, AMissingSelectedFolderIsReportedAndASubfolderGoneSinceTheMapIsNot)
{
    const std::string root = tree.Path() + "/root";
    tree.Write("root/a.txt", "1");
    tree.Write("root/now-a-file", "2");
    CBackupFolderInfo present = WholeFolder(root);
    present.InsertSubfolder(ToUtf16(root + "/vanished"), 1);
    present.InsertSubfolder(ToUtf16(root + "/now-a-file"), 1);
    CBackupFolderInfo missing = WholeFolder(tree.Path() + "/unplugged/photos");
    missing.m_strGUID = u"F-2";
    folders = {missing, present};
    CScanningManager scan(run, network, events, links);
    ScanOnce(scan);
    EXPECT_EQ(PackagedNames(), (std::set<std::string>{"a.txt", "now-a-file"}));
    EXPECT_EQ(RefusedRows(),
              (std::set<std::string>{"unplugged|photos|0|1|the selected folder cannot be "
                                     "opened: No such file or directory"}));
}

TEST_F(ScanTest, OnlyAFileWithASignatureToCompareIsDigested)
{
    // One file per case; the scan's digest reads are watched, and fail for "unreadable" files.
    enum Outcome { Queued, Unchanged, Repeated };
    struct Case {
        const char* name;
        int resume;            // what the resume state answers
        const char16_t* kept;  // the resume item's signature
        const char* known;     // catalogue, server or neither
        const char* stored;    // the record's signature: equal, different or none
        bool digested;         // the scan reads the file
        Outcome outcome;
        const char16_t* password;
        const char* signature; // of the queued item: md5, kept or empty
    };
    const Case cases[] = {
        {"new", 0, u"", "neither", "none", false, Queued, u"sessionpw", "empty"},
        {"new_unreadable", 0, u"", "neither", "none", false, Queued, u"sessionpw", "empty"},
        {"catalogue_same", 0, u"", "catalogue", "equal", true, Unchanged, u"", ""},
        {"catalogue_changed", 0, u"", "catalogue", "different", true, Queued, u"storedpw", "md5"},
        {"catalogue_unsigned", 0, u"", "catalogue", "none", false, Queued, u"storedpw", "empty"},
        {"catalogue_unreadable", 0, u"", "catalogue", "different", true, Queued, u"storedpw",
         "empty"},
        {"server_same", 0, u"", "server", "equal", true, Unchanged, u"", ""},
        {"server_changed", 0, u"", "server", "different", true, Queued, u"serverpw", "md5"},
        {"server_unreadable", 0, u"", "server", "equal", true, Queued, u"serverpw", "empty"},
        {"begun", 1, u"keptsig", "catalogue", "equal", false, Queued, u"resumepw", "kept"},
        {"begun_unsigned", 1, u"", "server", "equal", true, Queued, u"resumepw", "md5"},
        {"finished", 2, u"", "catalogue", "different", false, Repeated, u"", ""},
    };
    const std::string root = tree.Path() + "/root";
    std::map<std::u16string, const Case*> byPath;
    for (const Case& c : cases) {
        const std::string path = tree.Write("root/" + std::string(c.name) + ".txt",
                                            "content of " + std::string(c.name));
        const std::string stored = std::string(c.stored) == "equal"       ? Md5sum(path)
                                   : std::string(c.stored) == "different" ? "0123456789abcdef"
                                                                          : "";
        if (std::string(c.known) == "catalogue")
            catalogue[ToUtf16(path)] = ToUtf16(stored);
        if (std::string(c.known) == "server") {
            CFileItem item;
            item.m_strFileFullPath = ToUtf16(path);
            item.m_strSignature = ToUtf16(stored);
            item.m_strZipPassword = u"serverpw";
            item.m_strVersionValue = u"9";
            network.server[ToUtf16(path)] = item;
        }
        byPath[ToUtf16(path)] = &c;
    }
    links.findResumeItem = [&](CBackupFileInfoItem& item) {
        const Case& c = *byPath.at(item.m_strFullPath);
        if (c.resume == 1) {
            item.m_strSignature = c.kept;
            item.m_strZipPassword = u"resumepw";
            item.m_nPersistIndex = 3;
            item.m_dwUploadTag = 77; // the server's upload id, as the resume item keeps it
        }
        return c.resume;
    };
    folders = {WholeFolder(root)};
    CScanningManager scan(run, network, events, links);
    std::mutex readLock;
    std::set<std::string> read;
    scan.Md5Worker().SetReadFunction([&](int fd, void* buffer, size_t count) -> ssize_t {
        const std::string path = PathOfDescriptor(fd);
        {
            std::lock_guard<std::mutex> guard(readLock);
            read.insert(path);
        }
        if (path.find("_unreadable") != std::string::npos) {
            errno = EIO;
            return -1;
        }
        return ::read(fd, buffer, count);
    });
    ASSERT_EQ(scan.StartUp(3), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone());

    std::map<std::u16string, CBackupFileInfoItem> queued;
    for (const CBackupFileInfoItem& item : packaging)
        queued[item.m_strFullPath] = item;
    std::set<std::u16string> unchanged;
    for (const CUnchangedFileEntry& entry : run.unchanged)
        unchanged.insert(entry.m_strFullPath);
    std::set<std::u16string> askedPaths(network.asked.begin(), network.asked.end());
    for (const auto& [path, c] : byPath) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(read.count(ToUtf8(path)), c->digested ? 1u : 0u);
        EXPECT_EQ(askedPaths.count(path),
                  c->resume == 0 && std::string(c->known) != "catalogue" ? 1u : 0u);
        EXPECT_EQ(unchanged.count(path), c->outcome == Unchanged ? 1u : 0u);
        ASSERT_EQ(queued.count(path), c->outcome == Queued ? 1u : 0u);
        if (c->outcome != Queued)
            continue;
        const CBackupFileInfoItem& item = queued[path];
        EXPECT_EQ(item.m_strZipPassword, c->password);
        const std::string signature = c->signature;
        EXPECT_EQ(ToUtf8(item.m_strSignature), signature == "md5"    ? Md5sum(ToUtf8(path))
                                               : signature == "kept" ? "keptsig"
                                                                     : "");
        EXPECT_EQ(item.m_dwUploadID, c->resume == 1 ? 77u : 0u) << "the upload resumes under its id";
    }
    const ScanCounts counts = scan.GetScanCounts();
    EXPECT_EQ(counts.scanned, std::size(cases));
    EXPECT_EQ(counts.repeated, 1u);
    EXPECT_EQ(counts.unchanged, 2u);
    EXPECT_EQ(counts.queued, std::size(cases) - 3);
    EXPECT_EQ(counts.noDigest, 2u); // the known files that could not be read
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(fedToCatalogue.size(), 3u); // the server's answers go to the catalogue
}

TEST_F(ScanTest, AReplyForAnotherPathCountsAsUnknown)
{
    const std::string path = tree.Write("root/a.txt", "a");
    CFileItem other;
    other.m_strFileFullPath = ToUtf16(tree.Path() + "/root/b.txt");
    other.m_strSignature = ToUtf16(Md5sum(path));
    other.m_strZipPassword = u"otherpw";
    network.server[ToUtf16(path)] = other; // the server answers with another file
    folders = {WholeFolder(tree.Path() + "/root")};
    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(1), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone());
    ASSERT_EQ(packaging.size(), 1u);
    EXPECT_EQ(packaging[0].m_strZipPassword, u"sessionpw");
    EXPECT_TRUE(fedToCatalogue.empty());
}

// The listing order of a folder's files, as the scan walks them.
std::vector<std::u16string> ListingOrder(const std::string& folder)
{
    FolderListing listing;
    EnumerateFolderFiles(ToUtf16(folder), ToUtf16(folder), 0, [] { return false; }, listing);
    std::vector<std::u16string> paths;
    for (const CBackupFileInfoItem& item : listing.files)
        paths.push_back(item.m_strFullPath);
    return paths;
}

TEST_F(ScanTest, SeveralSignatureAsksInFlightAnsweredOutOfOrderKeepTheListingOrder)
{
    const std::string root = tree.Path() + "/root";
    for (int i = 0; i < 24; ++i) {
        const std::string path = tree.Write("root/f" + std::to_string(i) + ".txt",
                                            "content " + std::to_string(i));
        if (i % 3 == 2)
            continue; // new to the server
        CFileItem known;
        known.m_strFileFullPath = ToUtf16(path);
        known.m_strSignature = i % 3 == 0 ? ToUtf16(Md5sum(path)) : u"0123456789abcdef";
        known.m_strZipPassword = u"serverpw";
        network.server[ToUtf16(path)] = known;
    }
    folders = {WholeFolder(root)};
    network.holdSignature = true;
    std::atomic<int> guidReads{0};
    links.localMachineGUID = [&] {
        ++guidReads;
        return std::u16string(u"GUID-1");
    };
    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(2), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    // A full set of asks goes out before the first answer; they are answered newest first.
    ASSERT_TRUE(network.WaitForHeld(CScanningManager::kSignatureAsks));
    for (size_t answered = 0; answered < 24; ++answered) {
        ASSERT_TRUE(network.WaitForHeld(1)) << answered << " answered";
        network.Answer(SIZE_MAX);
    }
    ASSERT_TRUE(run.WaitForScanDone());

    std::vector<std::u16string> expectQueued, expectUnchanged;
    for (const std::u16string& path : ListingOrder(root)) {
        const auto known = network.server.find(path);
        const bool same = known != network.server.end() &&
                          known->second.m_strSignature == ToUtf16(Md5sum(ToUtf8(path)));
        (same ? expectUnchanged : expectQueued).push_back(path);
    }
    std::vector<std::u16string> added, packed, unchanged;
    for (const CBackupFileInfoItem& item : run.Added())
        added.push_back(item.m_strFullPath);
    for (const CBackupFileInfoItem& item : packaging) {
        packed.push_back(item.m_strFullPath);
        const bool known = network.server.count(item.m_strFullPath) != 0;
        EXPECT_EQ(item.m_strZipPassword, known ? u"serverpw" : u"sessionpw");
    }
    for (const CUnchangedFileEntry& entry : run.unchanged)
        unchanged.push_back(entry.m_strFullPath);
    EXPECT_EQ(added, expectQueued);
    EXPECT_EQ(packed, expectQueued);
    EXPECT_EQ(unchanged, expectUnchanged);
    EXPECT_EQ(expectUnchanged.size(), 8u);
    EXPECT_EQ(network.asked.size(), 24u);
    EXPECT_EQ(std::set<std::u16string>(network.asked.begin(), network.asked.end()).size(), 24u);
    EXPECT_EQ(network.askedMachines, std::set<std::u16string>{u"GUID-1"});
    EXPECT_EQ(guidReads.load(), 1); // the machine's id (a registry read) once for the listing
    const ScanCounts counts = scan.GetScanCounts();
    EXPECT_EQ(counts.scanned, 24u);
    EXPECT_EQ(counts.queued, 16u);
    EXPECT_EQ(counts.unchanged, 8u);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(fedToCatalogue.size(), 16u); // every answer that knew the file
}

TEST_F(ScanTest, StopEndsTheSignatureWaitsHandsNothingOnOutOfOrderAndIgnoresLateReplies)
{
    const std::string root = tree.Path() + "/root";
    for (int i = 0; i < 6; ++i)
        tree.Write("root/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    const std::u16string first = ListingOrder(root).front();
    folders = {WholeFolder(root)};
    network.holdSignature = true;
    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(2), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(network.WaitForHeld(6));
    EXPECT_EQ(scan.StartScanningBackupFiles(), 0); // busy
    // Every file but the first in the listing is answered: none may be handed on before it.
    for (;;) {
        std::unique_lock<std::mutex> guard(network.lock);
        const auto other = std::find_if(network.held.begin(), network.held.end(),
                                        [&](const auto& ask) { return ask.first != first; });
        if (other == network.held.end())
            break;
        const size_t index = static_cast<size_t>(other - network.held.begin());
        guard.unlock();
        network.Answer(index);
    }
    scan.Stop();
    ASSERT_TRUE(run.WaitForScanDone());
    EXPECT_EQ(scan.GetScanState(), kScanDone);
    EXPECT_EQ(network.socketCloses.load(), 1);
    EXPECT_EQ(run.unchangedUploads, 0);
    EXPECT_TRUE(run.Added().empty());
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(packaging.empty());
        fedToCatalogue.clear();
    }

    // The first file's reply arrives after the stop: nothing is taken from it.
    ASSERT_EQ(network.held.size(), 1u);
    network.server[first] = CFileItem{};
    network.server[first].m_strFileFullPath = first;
    network.server[first].m_strSignature = u"x";
    network.Answer(0);
    EXPECT_TRUE(fedToCatalogue.empty());
    EXPECT_TRUE(packaging.empty());
    EXPECT_TRUE(run.Added().empty());

    // The resumed scan takes up every file the stop left undecided, once and in order.
    network.holdSignature = false;
    network.server.clear();
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone(2));
    std::vector<std::u16string> added;
    for (const CBackupFileInfoItem& item : run.Added())
        added.push_back(item.m_strFullPath);
    EXPECT_EQ(added, ListingOrder(root));
}

// A stopped walk marks the scan done as soon as it sees the stop, before it has left the
// folders. The run can end right then, and the user's next start come: the old walk must not go
// on with its remaining folders under the new run, nor mark that run's scan done.
TEST_F(ScanTest, AStartRightAfterAStopWaitsForTheStoppedWalkToLeaveItsFolders)
{
    tree.Write("a/one.txt", "1");
    tree.Write("b/two.txt", "2");
    CBackupFolderInfo second = WholeFolder(tree.Path() + "/b");
    second.m_strGUID = u"F-2";
    folders = {WholeFolder(tree.Path() + "/a"), second};
    CScanningManager* scanning = nullptr;
    std::thread starter;
    std::atomic<int> started{-1};
    std::map<std::string, int> lookUps;
    links.findResumeItem = [&](CBackupFileInfoItem& item) {
        const std::string name = std::filesystem::path(ToUtf8(item.m_strFullPath)).filename();
        if (++lookUps[name] == 1 && name == "one.txt") {
            // The stop lands and the walk has seen it; the user starts again at once.
            scanning->Stop();
            scanning->IsQuit();
            starter = std::thread([&] { started = scanning->StartScanningBackupFiles(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return 0;
    };
    CScanningManager scan(run, network, events, links);
    scanning = &scan;
    ASSERT_EQ(scan.StartUp(2), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone(2));
    starter.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(lookUps["one.txt"], 2);
    EXPECT_EQ(lookUps["two.txt"], 1) << "the stopped walk went on into the next folder";
    std::vector<std::string> added;
    for (const CBackupFileInfoItem& item : run.Added())
        added.push_back(std::filesystem::path(ToUtf8(item.m_strFullPath)).filename());
    EXPECT_EQ(added, (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(scan.GetScanState(), kScanDone);
}

TEST_F(ScanTest, NothingToScanRaisesCaseOneAndEndsAtOnce)
{
    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(1), 1);
    EXPECT_EQ(scan.StartScanningBackupFiles(), 0);
    EXPECT_EQ(run.scanDone, 1);
    EXPECT_EQ(run.noBackupFolderRaised, 1);
    EXPECT_EQ(events.Specials(), std::vector<std::string>{"special 1"});
    EXPECT_EQ(scan.GetScanState(), kScanDone);
    EXPECT_EQ(network.folderUploads.load(), 0);
}

TEST_F(ScanTest, ARefusedResumeEndsTheScanOnceWithoutSending)
{
    tree.Write("root/a.txt", "a");
    folders = {WholeFolder(tree.Path() + "/root")};
    run.steps = 1;
    run.inconsistent = true;
    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(1), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run.scanDone, 1);
    EXPECT_EQ(network.folderUploads.load(), 0);
    EXPECT_TRUE(packaging.empty());

    // A resumed run that may go on keeps its restore point and sends nothing.
    run.inconsistent = false;
    run.restorePointTime = 12345;
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone(2));
    EXPECT_EQ(network.folderUploads.load(), 0);
    EXPECT_EQ(run.restorePointTime.load(), 12345u);
    ASSERT_EQ(packaging.size(), 1u);
    EXPECT_EQ(packaging[0].m_ullRunTimestamp, 12345u);
}

TEST_F(ScanTest, AFailedFolderListIsSentAgainUntilStopped)
{
    for (const bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "refused" : "answered with a failure");
        FakeScanNetwork failing;
        failing.refuseFolder = refuse;
        failing.folderCode = 0;
        RunUntilStopped(failing);
    }
}

// A folder list the server answers without taking is sent ten times, then the run ends: no
// restore point, no walk, the refusal reported to the run. One that does not reach the server
// goes again however often, and the scan goes on once it is taken.
TEST_F(ScanTest, AFolderListTheServerRefusesEndsTheRunWhileAServerAwayIsWaitedFor)
{
    struct Case {
        const char* name;
        int unreachedSends;
        int32_t answer;
        int sends;
        size_t refusals;
        size_t packaged;
    };
    const Case cases[] = {{"refused", 0, 0, 10, 1, 0}, {"server away", 15, 1, 16, 0, 1}};
    tree.Write("root/a.txt", "a");
    folders = {WholeFolder(tree.Path() + "/root")};
    links.folderRetryMs = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScanNetwork answering;
        answering.unreachedSends = c.unreachedSends;
        answering.folderCode = c.answer;
        FakeBackupRun caseRun;
        CScanningManager scan(caseRun, answering, events, links);
        ASSERT_EQ(scan.StartUp(1), 1);
        ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
        ASSERT_TRUE(caseRun.WaitForScanDone());
        EXPECT_EQ(answering.folderUploads.load(), c.sends);
        EXPECT_EQ(caseRun.serverRefusals.size(), c.refusals);
        if (c.refusals != 0) {
            EXPECT_EQ(caseRun.serverRefusals[0], "the server refused the backup's folder list");
        }
        EXPECT_EQ(caseRun.folderInfoSet, c.refusals == 0 ? 1 : 0);
        EXPECT_EQ(caseRun.Added().size(), c.packaged);
        scan.ShutDown();
    }
}

void ScanTest::RunUntilStopped(FakeScanNetwork& network)
{
    tree.Write("root/a.txt", "a");
    folders = {WholeFolder(tree.Path() + "/root")};
    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(1), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    for (int i = 0; i < 200 && network.folderUploads.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(network.folderUploads.load(), 2);
    scan.Stop();
    for (int i = 0; i < 200 && scan.GetScanState() != kScanDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(scan.GetScanState(), kScanDone);
    EXPECT_TRUE(packaging.empty());
    // Every attempt names the one restore point: a list the server stored before its answer
    // was lost leaves no point of its own.
    std::lock_guard<std::mutex> guard(network.lock);
    ASSERT_FALSE(network.folderTimes.empty());
    EXPECT_EQ(std::set<uint64_t>(network.folderTimes.begin(), network.folderTimes.end()).size(),
              1u);
    EXPECT_EQ(network.folderTimes.front(), run.restorePointTime.load());
}

// A run stopped at step 0 may have had its folder list stored by the server: resumed, it
// sends the list for the restore point it chose then, and its files go to that point.
TEST_F(ScanTest, ARunResumedAtStepZeroSendsItsFolderListForItsOwnRestorePoint)
{
    tree.Write("root/a.txt", "a");
    folders = {WholeFolder(tree.Path() + "/root")};
    run.steps = 0;
    run.restorePointTime = 12345;
    CScanningManager scan(run, network, events, links);
    ASSERT_EQ(scan.StartUp(1), 1);
    ASSERT_EQ(scan.StartScanningBackupFiles(), 1);
    ASSERT_TRUE(run.WaitForScanDone());
    {
        std::lock_guard<std::mutex> guard(network.lock);
        EXPECT_EQ(network.folderTimes, std::vector<uint64_t>{12345});
    }
    EXPECT_EQ(run.restorePointTime.load(), 12345u);
    ASSERT_EQ(packaging.size(), 1u);
    EXPECT_EQ(packaging[0].m_ullRunTimestamp, 12345u);
}

} // namespace
