/*
 * Tests the folder selection with GoogleTest: the exact bytes of the saved file, the way odd input
 * is read, the walk over real directories, and use from two threads. Tests that touch the disk
 * work in a temporary directory that is removed when they end. TwoFolders and kTwoFoldersXml
 * describe the same selection, once as records and once as bytes, so a change to one needs the
 * same change in the other. Several tests also load TwoFolders first to show whether a refused or
 * failed call keeps or clears an existing list.
 */
#include "catalogue/folder_manager.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

// Creates a directory with a unique name and removes it with all its contents when the object
// goes, also when an assertion ends the test early.
class TempFolder
{
  public:
    TempFolder()
    {
        // mkdtemp writes the final name over the six X in place, so the string must be writable
        // and is stored only after the call.
        std::string pattern = (fs::temp_directory_path() / "folder_manager_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempFolder()
    {
        // The form of remove_all that takes an error code is used so that a failed removal does
        // not throw out of the destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }
    // Only puts the path together; the file need not exist, which the test of a missing file
    // relies on.
    std::string File(const char* name) const { return (m_path / name).string(); }

  private:
    fs::path m_path;
};

// Binary mode keeps the CR LF line ends as they are for the byte comparison. A file that cannot be
// opened gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary that is gone at the end of this statement, so the bytes are
    // flushed and the file is closed before the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The two records complement each other: the first has a subfolder and no unchecked file, the
// second the reverse. Together they cover the subfolder list present and left out, and the
// unchecked list empty and filled.
std::vector<CBackupFolderInfo> TwoFolders()
{
    CBackupFolderInfo docs;
    // Covers three escapes of an attribute at once: the quotes, the "&" and the "<" are replaced,
    // while the ">" stays.
    docs.m_strName = u"My \"Docs\" & <more>";
    docs.m_strGUID = u"{G-1}";
    docs.m_strFolderPath = u"/home/u/R&D";
    docs.m_dwCheckFlag = 2;
    // Both records use 1 here because any other value is saved as 0 and the loaded list would no
    // longer equal this one.
    docs.m_dwAutoMonitorFlag = 1;
    docs.m_dwFileCount = 12;
    // This is 2 to the power of 32, one more than 32 bits can hold, so a size cut to 32 bits would
    // show up as 0.
    docs.m_ullFileSize = 4294967296ull;
    docs.InsertSubfolder(u"/home/u/R&D/old", 0);

    CBackupFolderInfo pics;
    pics.m_strName = u"Pics";
    pics.m_strGUID = u"{G-2}";
    // The accented letter is one UTF-16 unit but the two bytes C3 A9 in the file, which tests the
    // conversion both ways.
    pics.m_strFolderPath = u"/p\u00e9";
    pics.m_strFilterRule = u"*.jpg";
    pics.m_dwFilterRuleFlag = 1;
    // Appears as -1 in the file and must come back as the same unsigned value.
    pics.m_dwCheckFlag = 0xFFFFFFFF;
    pics.m_dwAutoMonitorFlag = 1;
    pics.m_dwFileCount = 1;
    pics.m_ullFileSize = 3;
    pics.InsertUnCheckFile(u"/p\u00e9/a<b.jpg");
    return {docs, pics};
}

// Written line by line from the file's layout, independently of the writer.
const std::string kTwoFoldersXml =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<Folder_Setting> \r\n"
    "\t<Folder  name=\"My &quot;Docs&quot; &amp; &lt;more>\" GUID=\"{G-1}\" >\r\n"
    "\t\t<FolderPath>/home/u/R&amp;D</FolderPath>\r\n"
    "\t\t<CheckFlag>2</CheckFlag>\r\n"
    "\t\t<SubfolderCount>1</SubfolderCount>\r\n"
    "\t\t<FilterRule></FilterRule>\r\n"
    "\t\t<FilterRuleFlag>0</FilterRuleFlag>\r\n"
    "\t\t<AutoMonitorNewFile>1</AutoMonitorNewFile>\r\n"
    "\t\t<TotalFileCount>12</TotalFileCount>\r\n"
    "\t\t<TotalFileSize>4294967296</TotalFileSize>\r\n"
    "\t\t<SubfolderList>\r\n"
    "\t\t\t<Subfolder>\r\n"
    "\t\t\t\t<FolderPath>/home/u/R&amp;D/old</FolderPath>\r\n"
    "\t\t\t\t<CheckFlag>0</CheckFlag>\r\n"
    "\t\t\t</Subfolder>\r\n"
    "\t\t</SubfolderList>\r\n"
    "\t\t<UnCheckFileList>\r\n"
    "\t\t</UnCheckFileList>\r\n"
    "\t</Folder>\r\n"
    "\t<Folder  name=\"Pics\" GUID=\"{G-2}\" >\r\n"
    "\t\t<FolderPath>/p\xc3\xa9</FolderPath>\r\n"
    "\t\t<CheckFlag>-1</CheckFlag>\r\n"
    "\t\t<SubfolderCount>0</SubfolderCount>\r\n"
    "\t\t<FilterRule>*.jpg</FilterRule>\r\n"
    "\t\t<FilterRuleFlag>1</FilterRuleFlag>\r\n"
    "\t\t<AutoMonitorNewFile>1</AutoMonitorNewFile>\r\n"
    "\t\t<TotalFileCount>1</TotalFileCount>\r\n"
    "\t\t<TotalFileSize>3</TotalFileSize>\r\n"
    "\t\t<UnCheckFileList>\r\n"
    "\t\t\t<FilePath>/p\xc3\xa9/a&lt;b.jpg</FilePath>\r\n"
    "\t\t</UnCheckFileList>\r\n"
    "\t</Folder>\r\n"
    "</Folder_Setting> \r\n";

TEST(FolderFile, WritesTheLayoutByteForByteAndLoadsItBack)
{
    TempFolder dir;
    const std::string path = dir.File(kBackupFolderFileName);
    // An older file is put in place first, so the save has to replace contents and not just create
    // a file.
    WriteAll(path, "an older selection");
    CFolderManager manager;
    ASSERT_TRUE(manager.SetFolderList(TwoFolders()));
    std::string error;
    ASSERT_TRUE(manager.WriteFolderDataToXmlFile(path, &error)) << error;
    EXPECT_EQ(kTwoFoldersXml, ReadAll(path));
    struct stat st {
    };
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // Only the owner may read and write the saved file, whatever mode the earlier file had.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The directory must hold the saved file and nothing else, so no temporary or lock file may
    // remain beside it.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()));

    // A second manager does the loading, so what it returns can have come only from the file.
    CFolderManager loaded;
    EXPECT_EQ(2u, loaded.LoadFolderDataFromXmlFile(path));
    std::vector<CBackupFolderInfo> folders;
    EXPECT_EQ(2u, loaded.CopyFolderList(folders));
    EXPECT_EQ(TwoFolders(), folders);
}

TEST(FolderFile, FlagsOtherThanOneAreWrittenAsZero)
{
    CBackupFolderInfo folder;
    folder.m_dwAutoMonitorFlag = 2;
    folder.InsertSubfolder(u"/s", 5);
    std::string doc;
    ASSERT_TRUE(BuildFolderXml({folder}, doc, nullptr));
    EXPECT_NE(std::string::npos, doc.find("<AutoMonitorNewFile>0</AutoMonitorNewFile>"));
    // The four tabs single out the flag of the subfolder; the folder's own CheckFlag stands behind
    // two.
    EXPECT_NE(std::string::npos, doc.find("\t\t\t\t<CheckFlag>0</CheckFlag>"));

    // The same string is passed again to show that an earlier document is replaced, not extended.
    ASSERT_TRUE(BuildFolderXml({}, doc, nullptr));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Folder_Setting> \r\n"
              "</Folder_Setting> \r\n",
              doc);
}

TEST(FolderFile, TextsXmlWouldAlterRoundTripAndOnesItCannotCarryAreRefused)
{
    CBackupFolderInfo folder;
    // In an attribute, literal TAB, LF and CR would be read back as spaces, so this name survives
    // only if they are written as character references.
    folder.m_strName = u"tab\there\nand\rthere";
    // Combines a CR that would be read as LF, the sequence that may not stand in text, and spaces
    // at the end that must not be trimmed.
    folder.m_strFolderPath = u"/a\rb/c]]>d/ lead and trail ";
    // Three spaces alone come back only because the parser is told to keep text made up of white
    // space.
    folder.m_strFilterRule = u"   ";
    folder.InsertUnCheckFile(u"/x\ty\nz");
    std::string doc;
    ASSERT_TRUE(BuildFolderXml({folder}, doc, nullptr));
    std::vector<CBackupFolderInfo> back;
    ASSERT_TRUE(ParseFolderXml(doc, back));
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(folder, back[0]);

    // In order: a control character, a zero unit, a lone high surrogate, a lone low surrogate, a
    // non-character, and 0x1F, the highest control refused. The units are listed singly because a
    // text built from a literal would end at the zero.
    const std::u16string bad[] = {{u'a', 1, u'b'}, {u'a', 0, u'b'}, {u'a', 0xD800},
                                  {0xDC00, u'a'},  {u'a', 0xFFFF},  {0x1F}};
    for (const auto& text : bad) {
        CBackupFolderInfo refused;
        refused.m_strFolderPath = u"/ok";
        // The bad text sits in a subfolder path while the folder's own path is good, so the
        // message can be checked for both the kind of text and the folder.
        refused.InsertSubfolder(u"/ok/" + text, 0);
        std::string error;
        EXPECT_FALSE(BuildFolderXml({refused}, doc, &error));
        EXPECT_NE(std::string::npos, error.find("subfolder path of the folder \"/ok\"")) << error;

        CFolderManager manager;
        ASSERT_TRUE(manager.SetFolderList(TwoFolders()));
        // The manager already holds two folders and must still hold them after the refusal.
        EXPECT_FALSE(manager.SetFolderList({refused}, &error));
        std::vector<CBackupFolderInfo> kept;
        EXPECT_EQ(2u, manager.CopyFolderList(kept));
    }
}

TEST(FolderFile, LoadFollowsTheReadersQuirks)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Folder_Setting>";
    const std::string tail = "</Folder_Setting>";
    // The subfolders, check flag and path are what the first folder should hold; they are not
    // compared when no folder is expected.
    struct Case {
        const char* what;
        bool wrap; // the body goes between the declaration and root tags
        std::string body;
        size_t folders;
        std::map<std::u16string, uint32_t> subfolders;
        uint32_t checkFlag;
        std::u16string path;
    };
    // The three entries differ in what they lack: the first is complete, the second has no flag
    // and reads as 0, and the third has no path and lands under the empty one. A count of 2 thus
    // gives /1 and /2, and a count of -1 all three.
    const std::string three = "<SubfolderList><Subfolder><FolderPath>/1</FolderPath>"
                              "<CheckFlag>1</CheckFlag></Subfolder><Subfolder><FolderPath>/2"
                              "</FolderPath></Subfolder><Subfolder><CheckFlag>1</CheckFlag>"
                              "</Subfolder></SubfolderList>";
    // In the case of the repeated CheckFlag the expected value is 2: the search for FolderPath
    // passes the first flag, so the next search starts behind it. In the number case " +12abc"
    // gives 12, as the space and sign are accepted and reading stops at the letter.
    const Case cases[] = {
        {"not XML", false, "<Folder_Setting><Folder>", 0, {}, 0, u""},
        {"another root", false, "<Settings><Folder/></Settings>", 0, {}, 0, u""},
        {"the count limits the subfolders read",
         true,
         "<Folder><SubfolderCount>2</SubfolderCount>" + three + "</Folder>",
         1,
         {{u"/1", 1}, {u"/2", 0}},
         0,
         u""},
        {"a negative count sets no limit",
         true,
         "<Folder><SubfolderCount>-1</SubfolderCount>" + three + "</Folder>",
         1,
         {{u"/1", 1}, {u"/2", 0}, {u"", 1}},
         0,
         u""},
        {"no count reads no subfolders", true, "<Folder>" + three + "</Folder>", 1, {}, 0, u""},
        {"an element before one already found is not seen",
         true,
         "<Folder><CheckFlag>1</CheckFlag><FolderPath>/f</FolderPath>"
         "<CheckFlag>2</CheckFlag></Folder>",
         1,
         {},
         2,
         u"/f"},
        {"other children are skipped, numbers read like atoi",
         true,
         "<Other/><Folder><FolderPath>/a &amp; b</FolderPath><CheckFlag> +12abc"
         "</CheckFlag></Folder><Other/><Folder><CheckFlag>99999999999</CheckFlag></Folder>",
         2,
         {},
         12,
         u"/a & b"},
        {"a bare ampersand is accepted",
         true,
         "<Folder><FolderPath>/a & b</FolderPath></Folder>",
         1,
         {},
         0,
         u"/a & b"},
    };
    TempFolder dir;
    const std::string path = dir.File(kBackupFolderFileName);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(path, c.wrap ? head + c.body + tail : c.body);
        CFolderManager manager;
        // Filled before every load, so a failed load that left the old list alone would report two
        // folders in the copy below.
        ASSERT_TRUE(manager.SetFolderList(TwoFolders()));
        ASSERT_EQ(c.folders, manager.LoadFolderDataFromXmlFile(path));
        std::vector<CBackupFolderInfo> folders;
        ASSERT_EQ(c.folders, manager.CopyFolderList(folders)); // a failed load leaves none
        if (c.folders == 0)
            continue;
        EXPECT_EQ(c.subfolders, folders[0].m_subfolders);
        EXPECT_EQ(c.checkFlag, folders[0].m_dwCheckFlag);
        EXPECT_EQ(c.path, folders[0].m_strFolderPath);
    }

    // A missing file counts as a failed load as well and clears the list set here.
    CFolderManager manager;
    manager.SetFolderList(TwoFolders());
    EXPECT_EQ(0u, manager.LoadFolderDataFromXmlFile(dir.File("missing.xml")));
    std::vector<CBackupFolderInfo> folders;
    EXPECT_EQ(0u, manager.CopyFolderList(folders));

    WriteAll(path, head +
                       "<Folder><CheckFlag>99999999999</CheckFlag><AutoMonitorNewFile>7"
                       "</AutoMonitorNewFile><TotalFileSize>-2</TotalFileSize></Folder>" +
                       tail);
    ASSERT_EQ(1u, manager.LoadFolderDataFromXmlFile(path));
    manager.CopyFolderList(folders);
    // 99999999999 is beyond 32 bits and stops at the highest signed value, 2147483647.
    EXPECT_EQ(0x7FFFFFFFu, folders[0].m_dwCheckFlag);
    // Loading keeps the 7, although saving would write 0 for it.
    EXPECT_EQ(7u, folders[0].m_dwAutoMonitorFlag);
    // Negative sizes keep their bit pattern, so -2 reads as the highest unsigned value less one.
    EXPECT_EQ(0xFFFFFFFFFFFFFFFEull, folders[0].m_ullFileSize);
}

TEST(FolderWalk, SkipsExcludedSubtreesAndNeverFollowsLinks)
{
    TempFolder dir;
    const fs::path d = dir.Path() / "D";
    fs::create_directories(d / "A" / "X");
    fs::create_directories(d / "B" / "C");
    fs::create_directories(d / ".hidden");
    std::ofstream(d / "file.txt") << "x";
    // The three links lead to the folder itself, to a parent, and into the excluded A. Followed,
    // they would add paths such as D/loop or D/B/toA to the map, which the exact comparison below
    // would reveal.
    fs::create_directory_symlink(d, d / "loop");
    fs::create_directory_symlink("..", d / "B" / "up");
    fs::create_directory_symlink(d / "A", d / "B" / "toA");

    const std::u16string root = d.u16string();
    CBackupFolderInfo selected;
    selected.m_strFolderPath = root;
    selected.m_dwCheckFlag = 2;
    // Leaves out A; its child X is not listed anywhere and must still be missing from the result.
    selected.InsertSubfolder(root + u"/A", 0);
    CBackupFolderInfo notSelected = selected;
    notSelected.m_dwCheckFlag = 0;
    CBackupFolderInfo unreadable = selected;
    // No such directory is created, so opening it fails.
    unreadable.m_strFolderPath = root + u"/none";
    unreadable.m_subfolders.clear();

    CFolderManager manager;
    ASSERT_TRUE(manager.SetFolderList({notSelected, selected, unreadable}));
    std::vector<CBackupFolderInfo> out;
    // The folder with check flag 0 is dropped, the other two keep their order. The one that cannot
    // be opened is still counted and has an empty map.
    ASSERT_EQ(2u, manager.GetBackupFolderList(out));
    const std::map<std::u16string, uint32_t> want = {
        {root + u"/.hidden", 1}, {root + u"/B", 1}, {root + u"/B/C", 1}};
    EXPECT_EQ(want, out[0].m_subfolders);
    EXPECT_TRUE(out[1].m_subfolders.empty());

    // The stored record is left as it was.
    std::vector<CBackupFolderInfo> stored;
    manager.CopyFolderList(stored);
    // The walk cleared and refilled a copy, so the stored map must still hold the exclusion of A.
    EXPECT_EQ(selected, stored[1]);

    // A trailing slash on the selected folder gives the same paths.
    CBackupFolderInfo result;
    // The static function is called directly with an empty record, so nothing is excluded. A
    // doubled slash in the key would make the comparison fail.
    CFolderManager::RecreateSubfolderList(root + u"/B/", result, CBackupFolderInfo{});
    EXPECT_EQ((std::map<std::u16string, uint32_t>{{root + u"/B/C", 1}}), result.m_subfolders);
}

// A tree deeper than a path the kernel takes whole: every folder of it is in the map, so the
// scan, which reaches each from the selected folder a name at a time, lists them all.
TEST(FolderWalk, ReachesFoldersPastThePathLimit)
{
    TempFolder dir;
    const std::string name(200, 'n');
    constexpr int kDepth = 25; // over 5000 bytes below the folder
    // One descriptor per level is kept open, with the temporary directory first. Each level is
    // created and opened relative to the one above, because its full path would become too long;
    // 25 names of 200 bytes with their slashes make 5025 bytes.
    std::vector<int> levels{::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(levels.back(), 0);
    std::u16string deepest = dir.Path().u16string();
    for (int depth = 0; depth < kDepth; ++depth) {
        ASSERT_EQ(::mkdirat(levels.back(), name.c_str(), 0755), 0);
        levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(levels.back(), 0);
        deepest += u"/" + std::u16string(name.begin(), name.end());
    }
    // Makes sure the tree really is past the limit; otherwise the test would pass without proving
    // anything.
    ASSERT_GT(deepest.size(), size_t{PATH_MAX});
    CBackupFolderInfo result;
    CFolderManager::RecreateSubfolderList(dir.Path().u16string(), result, CBackupFolderInfo{});
    EXPECT_EQ(result.m_subfolders.size(), size_t{kDepth});
    EXPECT_EQ(result.m_subfolders.count(deepest), 1u);
    // Removed from the bottom up: a path this long cannot be removed by its name.
    for (size_t k = levels.size() - 1; k > 0; --k) {
        ::close(levels[k]);
        // Each directory is removed through the descriptor of its parent and is empty by then,
        // since the levels below went first. The destructor of TempFolder then finds only an empty
        // directory.
        EXPECT_EQ(::unlinkat(levels[k - 1], name.c_str(), AT_REMOVEDIR), 0);
    }
    ::close(levels[0]);
}

// Run under ThreadSanitizer: the walk works on copies while the list is replaced and saved.
TEST(FolderManager, SelectionChangesWhileAScanAsksForFolders)
{
    TempFolder dir;
    fs::create_directories(dir.Path() / "D" / "sub");
    CBackupFolderInfo folder;
    folder.m_strFolderPath = (dir.Path() / "D").u16string();
    folder.m_dwCheckFlag = 1;
    // The file lies beside D and not in it, so saving adds nothing to the tree being walked.
    const std::string file = dir.File(kBackupFolderFileName);

    CFolderManager manager;
    // The thread changes folder through a reference, so the main thread leaves that record alone
    // until the join.
    std::thread writer([&] {
        for (int k = 0; k < 100; ++k) {
            folder.m_dwFileCount = static_cast<uint32_t>(k);
            manager.SetFolderList({folder, folder});
            manager.WriteFolderDataToXmlFile(file);
            // Every tenth round reloads the file just written, which clears and refills the list
            // while the other thread asks for it.
            if (k % 10 == 0)
                manager.LoadFolderDataFromXmlFile(file);
        }
    });
    std::vector<CBackupFolderInfo> out;
    for (int k = 0; k < 100; ++k) {
        manager.GetBackupFolderList(out);
        // Before the writer's first round the list is empty and the loop checks nothing. From then
        // on each returned folder has exactly one subfolder, sub.
        for (const auto& f : out)
            EXPECT_EQ(1u, f.m_subfolders.size());
        manager.CopyFolderList(out);
    }
    writer.join();
    CFolderManager loaded;
    // The last round ends with a save of two folders, and the join ensures it is complete before
    // this load.
    EXPECT_EQ(2u, loaded.LoadFolderDataFromXmlFile(file));
}

TEST(FolderManager, EmptyListsGiveZero)
{
    CFolderManager manager;
    // Starts with three records so that an empty result proves they were removed.
    std::vector<CBackupFolderInfo> out(3);
    EXPECT_EQ(0u, manager.CopyFolderList(out));
    EXPECT_TRUE(out.empty());
    out.resize(2);
    EXPECT_EQ(0u, manager.GetBackupFolderList(out));
    EXPECT_TRUE(out.empty());
    // Called without an error string as well, so the refusal of an empty path must cope with a
    // null pointer.
    EXPECT_FALSE(manager.WriteFolderDataToXmlFile(""));
    EXPECT_EQ(0u, manager.LoadFolderDataFromXmlFile(""));
}

} // namespace
