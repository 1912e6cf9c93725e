/*
 * Keeps a list of folder records behind one lock, saves it as an XML document, loads it back, and
 * finds the folders on disk below each selected one. On the way out every text is first checked
 * for what XML can hold, then escaped and appended line by line. On the way in pugixml parses the
 * bytes and each Folder element is read with searches that only move forward, so the writer's
 * element order and the reader's search order must stay the same. The disk walk uses no member of
 * the manager, which lets it run on copies after the lock is released.
 */
#include "catalogue/folder_manager.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <pugixml.hpp>

#include "platform/atomic_file.h"
#include "platform/path_beneath.h"
#include "platform/utf16.h"

using velmo::platform::IsWellFormed;
using velmo::platform::IsWellFormedUtf8;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

// The selection file never grows near this; anything larger is not ours.
constexpr size_t kMaxFolderFileBytes = size_t{256} << 20;

// ---- writing ----

// A character XML 1.0 has no way to carry: C0 controls other than TAB, LF and CR, and the
// non-characters U+FFFE and U+FFFF. Lone surrogates are caught by IsWellFormed.
bool IsForbiddenInXml(char16_t unit)
{
    if (unit < 0x20)
        return unit != u'\t' && unit != u'\n' && unit != u'\r';
    return unit == 0xFFFE || unit == 0xFFFF;
}

// The label in what only goes into the message, which names the folder by its path. A null error
// is allowed and just drops the message.
bool CheckText(std::u16string_view text, const char* what, const CBackupFolderInfo& folder,
               std::string* error)
{
    std::string problem;
    // This test goes first so that the loop below meets only paired surrogates and can judge one
    // unit at a time.
    if (!IsWellFormed(text)) {
        problem = "an unpaired surrogate";
    } else {
        for (char16_t unit : text) {
            if (IsForbiddenInXml(unit)) {
                // The text needs 21 bytes at most: 16 for the words, 4 hex digits for a 16-bit
                // unit and the closing zero.
                char code[40];
                std::snprintf(code, sizeof code, "the character U+%04X",
                              static_cast<unsigned>(unit));
                problem = code;
                break;
            }
        }
    }
    if (problem.empty())
        return true;
    if (error != nullptr)
        *error = std::string("cannot save the folder selection: the ") + what +
                 " of the folder \"" + ToUtf8(folder.m_strFolderPath) + "\" holds " + problem +
                 ", which XML cannot carry";
    return false;
}

// Stops at the first text that fails, so the error describes one text even when several are bad.
// Flags and counts need no check because they are written as digits.
bool CheckFolder(const CBackupFolderInfo& folder, std::string* error)
{
    if (!CheckText(folder.m_strName, "name", folder, error) ||
        !CheckText(folder.m_strGUID, "GUID", folder, error) ||
        !CheckText(folder.m_strFolderPath, "path", folder, error) ||
        !CheckText(folder.m_strFilterRule, "filter rule", folder, error))
        return false;
    for (const auto& entry : folder.m_subfolders)
        if (!CheckText(entry.first, "subfolder path", folder, error))
            return false;
    for (const auto& path : folder.m_unCheckFiles)
        if (!CheckText(path, "unchecked file path", folder, error))
            return false;
    return true;
}

// Used both when a list is set and when a document is built, so a list that was accepted by
// SetFolderList does not fail later in saving for its texts.
bool CheckFolders(const std::vector<CBackupFolderInfo>& folders, std::string* error)
{
    for (const auto& folder : folders)
        if (!CheckFolder(folder, error))
            return false;
    return true;
}

// Element text: "&" and "<" as entities. A CR becomes a character reference because a reader
// turns a literal one into LF, and the ">" of "]]>" is escaped because that sequence may not
// stand in text.
std::string EscapeText(std::u16string_view text)
{
    std::string utf8 = ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    // Going byte by byte is correct in UTF-8: every byte of a multi-byte character is 0x80 or
    // above and cannot be mistaken for one of the ASCII characters tested here.
    for (size_t k = 0; k < utf8.size(); ++k) {
        const char c = utf8[k];
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '\r')
            out += "&#13;";
        else if (c == '>' && k >= 2 && utf8[k - 1] == ']' && utf8[k - 2] == ']')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Attribute text in double quotes: the double quote as well, and TAB, LF and CR as character
// references because a reader turns literal ones into spaces.
std::string EscapeAttribute(std::u16string_view text)
{
    std::string utf8 = ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    // The ">" needs no case here, as it may stand in a quoted attribute value; the name "a>b" is
    // written unchanged.
    for (char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The order of the elements is part of the format: ReadFolder looks for them in this same order
// and misses one that is moved ahead of its place. The texts must already have passed CheckFolder,
// since escaping does not remove characters XML forbids.
void AppendFolder(std::string& doc, const CBackupFolderInfo& folder)
{
    auto line = [&doc](int tabs, const std::string& text) {
        doc.append(static_cast<size_t>(tabs), '\t');
        doc += text;
        doc += "\r\n";
    };
    // The value goes in as given, so callers pass texts through EscapeText first.
    auto element = [&line](int tabs, const char* tag, const std::string& value) {
        line(tabs, std::string("<") + tag + ">" + value + "</" + tag + ">");
    };
    // Numbers are stored as signed 32-bit text: 0xFFFFFFFF is written as -1, and U32Of turns -1
    // back into 0xFFFFFFFF.
    auto i32 = [](uint32_t value) { return std::to_string(static_cast<int32_t>(value)); };

    line(1, "<Folder  name=\"" + EscapeAttribute(folder.m_strName) + "\" GUID=\"" +
                EscapeAttribute(folder.m_strGUID) + "\" >");
    element(2, "FolderPath", EscapeText(folder.m_strFolderPath));
    element(2, "CheckFlag", i32(folder.m_dwCheckFlag));
    // The reader takes this number as the limit of subfolders to read, so it has to match the
    // entries written below; a smaller one would drop the last of them on loading.
    element(2, "SubfolderCount", i32(static_cast<uint32_t>(folder.m_subfolders.size())));
    element(2, "FilterRule", EscapeText(folder.m_strFilterRule));
    element(2, "FilterRuleFlag", i32(folder.m_dwFilterRuleFlag));
    // Any value but 1 becomes 0, whereas the reader keeps the number it finds. A flag of 7 from a
    // file is therefore 7 in memory and 0 after the next save.
    element(2, "AutoMonitorNewFile", folder.m_dwAutoMonitorFlag == 1 ? "1" : "0");
    element(2, "TotalFileCount", i32(folder.m_dwFileCount));
    element(2, "TotalFileSize", std::to_string(static_cast<int64_t>(folder.m_ullFileSize)));
    // With no subfolders the whole list element is left out, unlike the list of unchecked files,
    // which is written even when empty.
    if (!folder.m_subfolders.empty()) {
        line(2, "<SubfolderList>");
        for (const auto& [path, flag] : folder.m_subfolders) {
            line(3, "<Subfolder>");
            element(4, "FolderPath", EscapeText(path));
            element(4, "CheckFlag", flag == 1 ? "1" : "0");
            line(3, "</Subfolder>");
        }
        line(2, "</SubfolderList>");
    }
    line(2, "<UnCheckFileList>");
    for (const auto& path : folder.m_unCheckFiles)
        element(3, "FilePath", EscapeText(path));
    line(2, "</UnCheckFileList>");
    line(1, "</Folder>");
}

// ---- reading ----

// Finds named children in a fixed order: each search starts after the child found last, so a
// child standing before one already found is not seen. A failed search keeps the position.
class ForwardSearch
{
  public:
    explicit ForwardSearch(pugi::xml_node parent) : m_parent(parent) {}

    // Calling it again with the same name steps through the siblings of that name, which is how
    // the lists are read. For the children CheckFlag 1, FolderPath, CheckFlag 2, a search for
    // FolderPath and then CheckFlag gives the 2.
    pugi::xml_node Find(const char* name)
    {
        pugi::xml_node node = m_last ? m_last.next_sibling() : m_parent.first_child();
        for (; node; node = node.next_sibling()) {
            if (node.type() == pugi::node_element && std::string_view(node.name()) == name) {
                m_last = node;
                return node;
            }
        }
        return {};
    }

  private:
    pugi::xml_node m_parent;
    pugi::xml_node m_last;
};

// Gives the element's first piece of character data, or an empty text when it has none.
std::u16string TextOf(pugi::xml_node element)
{
    return ToUtf16(element.text().get());
}

// A signed decimal number: leading white space and a sign allowed, reading stops at the first
// other character, no digits give 0, and a value out of range stops at the nearest limit.
int64_t ParseDecimal(const char* text, int64_t low, int64_t high)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    // One sign is consumed at most, so "+-5" stops at the second sign and gives 0.
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int digit = *text - '0';
        if (negative) {
            // Negative numbers are built downwards so that the lowest value can be reached without
            // overflow. The test comes before the multiplication: with the 32-bit low limit and
            // value -214748364, the digit 8 gives exactly -2147483648, while the digit 9 gives the
            // limit instead.
            value = value < (low + digit) / 10 ? low : value * 10 - digit;
        } else {
            // Once at the limit, further digits keep it there: 99999999999 read with the 32-bit
            // limits ends as 2147483647.
            value = value > (high - digit) / 10 ? high : value * 10 + digit;
        }
    }
    return value;
}

uint32_t U32Of(pugi::xml_node element)
{
    const int64_t value = ParseDecimal(element.text().get(), std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max());
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// The sign bit is carried over, so -2 becomes 0xFFFFFFFFFFFFFFFE, the inverse of the signed cast
// used in writing.
uint64_t U64Of(pugi::xml_node element)
{
    return static_cast<uint64_t>(ParseDecimal(element.text().get(),
                                              std::numeric_limits<int64_t>::min(),
                                              std::numeric_limits<int64_t>::max()));
}

// A child that is absent leaves the field as the new record has it, so an incomplete Folder
// element still yields a record. The searches share one position and must run in the order in
// which AppendFolder writes.
CBackupFolderInfo ReadFolder(pugi::xml_node node)
{
    CBackupFolderInfo folder;
    folder.m_strName = ToUtf16(node.attribute("name").value());
    folder.m_strGUID = ToUtf16(node.attribute("GUID").value());
    ForwardSearch search(node);
    if (auto e = search.Find("FolderPath"))
        folder.m_strFolderPath = TextOf(e);
    if (auto e = search.Find("CheckFlag"))
        folder.m_dwCheckFlag = U32Of(e);
    // Stays 0 when the count is absent, and then no subfolder is read even if the list is there. A
    // count of -1 becomes 4294967295, which in effect means no limit.
    uint32_t subfolderLimit = 0;
    if (auto e = search.Find("SubfolderCount"))
        subfolderLimit = U32Of(e);
    if (auto e = search.Find("FilterRule"))
        folder.m_strFilterRule = TextOf(e);
    if (auto e = search.Find("FilterRuleFlag"))
        folder.m_dwFilterRuleFlag = U32Of(e);
    if (auto e = search.Find("AutoMonitorNewFile"))
        folder.m_dwAutoMonitorFlag = U32Of(e);
    if (auto e = search.Find("TotalFileCount"))
        folder.m_dwFileCount = U32Of(e);
    if (auto e = search.Find("TotalFileSize"))
        folder.m_ullFileSize = U64Of(e);
    if (auto list = search.Find("SubfolderList")) {
        ForwardSearch subfolders(list);
        for (uint32_t read = 0; read < subfolderLimit; ++read) {
            pugi::xml_node subfolder = subfolders.Find("Subfolder");
            // A count larger than the list ends here, so the loop is bound by the elements present
            // and not by the number in the file.
            if (!subfolder)
                break;
            // Each subfolder gets its own search, starting at its first child. One without a
            // FolderPath is inserted under the empty path.
            ForwardSearch fields(subfolder);
            std::u16string path;
            uint32_t flag = 0;
            if (auto e = fields.Find("FolderPath"))
                path = TextOf(e);
            if (auto e = fields.Find("CheckFlag"))
                flag = U32Of(e);
            folder.InsertSubfolder(path, flag);
        }
    }
    if (auto list = search.Find("UnCheckFileList")) {
        ForwardSearch files(list);
        // This list has no count; the loop ends when Find returns an empty node.
        while (auto e = files.Find("FilePath"))
            folder.InsertUnCheckFile(TextOf(e));
    }
    return folder;
}

// ---- the walk ----

std::u16string JoinPath(const std::u16string& folder, std::u16string_view name)
{
    std::u16string path = folder;
    // A slash is added only where none ends the path, so "/" and "bin" give "/bin". The result
    // must be spelled like the recorded subfolder paths, because the walk compares them as text.
    if (path.empty() || path.back() != u'/')
        path += u'/';
    path += name;
    return path;
}

// Some file systems report no type in the directory entry; only then is the entry looked up. An
// entry that cannot be looked up counts as no directory.
bool IsDirectoryEntry(DIR* dir, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR; // a link reports DT_LNK, never DT_DIR
    struct stat st {
    };
    return ::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

// closedir also closes the descriptor that fdopendir took over, so the walk must not close it
// again.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A descriptor closed when it goes.
struct ClosedOnExit {
    int fd;
    ~ClosedOnExit() { ::close(fd); }
};

} // namespace

// All folders are checked before the first byte is written, so on failure the caller's document is
// left untouched. On success its earlier contents are replaced.
bool BuildFolderXml(const std::vector<CBackupFolderInfo>& folders, std::string& document,
                    std::string* error)
{
    if (!CheckFolders(folders, error))
        return false;
    document = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Folder_Setting> \r\n";
    for (const auto& folder : folders)
        AppendFolder(document, folder);
    document += "</Folder_Setting> \r\n";
    return true;
}

// The list is emptied before parsing, so a false return leaves no folders from an earlier call.
bool ParseFolderXml(std::string_view document, std::vector<CBackupFolderInfo>& folders)
{
    folders.clear();
    pugi::xml_document xml;
    // A text of white space alone is kept: a path may consist of spaces.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
    // The encoding is given outright, so pugixml does not guess it from the bytes. The white space
    // option keeps such text only where it is the sole child of its element, so the indentation
    // between elements adds no nodes.
    if (!xml.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8))
        return false;
    pugi::xml_node root = xml.document_element();
    if (std::string_view(root.name()) != "Folder_Setting")
        return false;
    // Only direct children named Folder are taken and others are skipped. A root without any is
    // still a valid document and returns true with an empty list.
    for (pugi::xml_node node : root.children("Folder"))
        folders.push_back(ReadFolder(node));
    return true;
}

bool CFolderManager::SetFolderList(const std::vector<CBackupFolderInfo>& folders,
                                   std::string* error)
{
    if (!CheckFolders(folders, error))
        return false;
    // The copy is made before the lock is taken, so other threads wait only for the move.
    std::vector<CBackupFolderInfo> copy = folders;
    std::lock_guard<CECMutex> lock(m_lock);
    m_folders = std::move(copy);
    return true;
}

size_t CFolderManager::CopyFolderList(std::vector<CBackupFolderInfo>& out)
{
    out.clear();
    std::lock_guard<CECMutex> lock(m_lock);
    out = m_folders;
    return out.size();
}

size_t CFolderManager::GetBackupFolderList(std::vector<CBackupFolderInfo>& out)
{
    out.clear();
    std::vector<CBackupFolderInfo> selected;
    {
        // The inner block ends the lock before the walk, which may take long on a large tree and
        // would otherwise hold up each other user of the list.
        std::lock_guard<CECMutex> lock(m_lock);
        for (const auto& folder : m_folders)
            if (folder.m_dwCheckFlag != 0)
                selected.push_back(folder);
    }
    out.reserve(selected.size());
    for (const auto& stored : selected) {
        CBackupFolderInfo copy = stored;
        // The map changes its meaning here: in the stored record it names the subfolders to leave
        // out, in the result it names those found. It is emptied so that the two do not mix, and
        // stored is passed along to supply the exclusions.
        copy.m_subfolders.clear();
        RecreateSubfolderList(stored.m_strFolderPath, copy, stored);
        out.push_back(std::move(copy));
    }
    return out.size();
}

void CFolderManager::RecreateSubfolderList(const std::u16string& path, CBackupFolderInfo& result,
                                           const CBackupFolderInfo& stored)
{
    // The selected folder is opened as the user named it; every folder found below it is
    // reached from it, one name at a time when need be, without following a link: a folder
    // deeper than a path the kernel takes whole (PATH_MAX) is walked as well.
    const int topFd = velmo::platform::OpenDirFollowingTop(ToUtf8(path));
    // The result stays as it was, so a selected folder that is gone is still returned by
    // GetBackupFolderList, with an empty map.
    if (topFd < 0)
        return;
    const ClosedOnExit top{topFd};
    struct Pending {
        std::u16string path;
        std::string below; // the path below the selected folder, "" for the folder itself
    };
    // A stack of folders still to list, not the call stack: depth costs heap only.
    std::vector<Pending> pending{{path, ""}};
    // Holds device and inode together because an inode number is unique only within one file
    // system.
    std::set<std::pair<dev_t, ino_t>> visited;
    while (!pending.empty()) {
        const Pending folder = std::move(pending.back());
        pending.pop_back();
        int fd = -1;
        if (folder.below.empty()) {
            // The stream opened below takes over its descriptor and closes it, while topFd is
            // still needed to reach the deeper folders, so the top folder is read through a
            // duplicate.
            fd = ::fcntl(topFd, F_DUPFD_CLOEXEC, 0);
        } else {
            // The whole relative path is tried in one call first; the name by name way is the
            // fallback when that fails.
            fd = velmo::platform::OpenBeneathAtOnce(topFd, folder.below, O_RDONLY | O_DIRECTORY);
            if (fd < 0)
                fd = velmo::platform::OpenDirBeneath(topFd, folder.below);
        }
        if (fd < 0)
            continue;
        struct stat st {
        };
        // The identity comes from the open descriptor, so it belongs to the very folder that is
        // about to be read. A second path to a visited folder keeps its own entry in the map but
        // gets none below it.
        if (::fstat(fd, &st) != 0 || !visited.emplace(st.st_dev, st.st_ino).second) {
            ::close(fd);
            continue;
        }
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
        // When fdopendir fails it has not taken the descriptor, so it is closed here.
        if (!dir) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == ".." || !IsDirectoryEntry(dir.get(), *entry))
                continue;
            // A name that is not UTF-8 has no UTF-16 text to record it under; the scan's
            // listing of this folder names it.
            if (!IsWellFormedUtf8(name))
                continue;
            std::u16string child = JoinPath(folder.path, ToUtf16(name));
            // The folder is neither recorded nor pushed, so nothing below it is reached either.
            // Only presence in the map counts; the recorded flag is not looked at.
            if (stored.m_subfolders.count(child) != 0)
                continue;
            result.InsertSubfolder(child, 1);
            // Two paths are carried along: the UTF-16 one is the key in the map, this one holds
            // the bytes of the names for opening. It grows from "" to "B" to "B/C".
            std::string below =
                folder.below.empty() ? std::string(name) : folder.below + "/" + std::string(name);
            pending.push_back({std::move(child), std::move(below)});
        }
    }
}

bool CFolderManager::WriteFolderDataToXmlFile(const std::string& path, std::string* error)
{
    if (path.empty()) {
        if (error != nullptr)
            *error = "no file path for the folder selection";
        return false;
    }
    // The lock is held until the file is written, so of two saves through this manager the later
    // one cannot be overtaken by an older list.
    std::lock_guard<CECMutex> lock(m_lock);
    std::string document;
    if (!BuildFolderXml(m_folders, document, error))
        return false;
    // The callback ignores the text it is given and returns the new document, since the save
    // replaces the file and merges nothing.
    return velmo::platform::UpdateFileLocked(
        path, std::numeric_limits<size_t>::max(),
        [&document](const std::string&) -> std::optional<std::string> { return document; }, false,
        error);
}

size_t CFolderManager::LoadFolderDataFromXmlFile(const std::string& path)
{
    std::lock_guard<CECMutex> lock(m_lock);
    // Emptied before anything can fail, so each early return below leaves an empty list and not
    // the earlier selection.
    m_folders.clear();
    if (path.empty())
        return 0;
    auto contents = velmo::platform::ReadWholeFile(path, kMaxFolderFileBytes);
    if (!contents)
        return 0;
    std::vector<CBackupFolderInfo> folders;
    if (!ParseFolderXml(*contents, folders))
        return 0;
    m_folders = std::move(folders);
    return m_folders.size();
}
