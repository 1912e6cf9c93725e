/*
 * Keeps a scan's unchanged files as packed records and turns them into the XML list, as one string
 * or as a stream. The writing templates take an output type: LengthCounter adds up sizes and
 * DocumentText stores text, so one run of WriteDocument gives the exact length before any text is
 * made. ListSource does its counting run when it is built, and each ListReader then unpacks the
 * files again as its caller reads. Both routes refuse a list whose time cannot be formatted or
 * whose GUID, versions or folder ids are malformed.
 */
#include "operations/unchanged_list.h"

#include <algorithm>
#include <string_view>

#include "foundation/base64.h"
#include "foundation/time_util.h"
#include "platform/utf16.h"

namespace
{

using velmo::platform::IsWellFormed;
using velmo::platform::ToUtf8;

// Counts the bytes a document would take, so the document is allocated once at its final
// size: a list of tens of thousands of files would otherwise pass through every doubling of
// its buffer, each briefly held beside the one before.
struct LengthCounter {
    size_t length = 0;
    void Append(std::string_view text) { length += text.size(); }
    void AppendPathBase64(const std::vector<uint8_t>& bytes)
    {
        // A path of three units is 6 UTF-16 bytes and so 8 Base64 characters; the length follows
        // from the byte count alone, so nothing is encoded here.
        length += Util_Base64EncodedLength(bytes.size());
    }
};

// Must offer the same two calls as LengthCounter and add exactly as many bytes in each, or the
// size given beforehand would differ from the text written.
struct DocumentText {
    std::string& text;
    std::string base64; // reused from path to path
    void Append(std::string_view piece) { text += piece; }
    void AppendPathBase64(const std::vector<uint8_t>& bytes)
    {
        Util_Base64EncodeUtf8(bytes.data(), bytes.size(), base64);
        text += base64;
    }
};

// Element text as the XML writer escapes it. Escaped after the conversion: no byte of a
// multi-byte UTF-8 sequence is ASCII.
template <typename Out> void AppendEscaped(Out& out, const std::u16string& value)
{
    const std::string utf8 = ToUtf8(value);
    std::string_view rest = utf8;
    // For the value a<b the first turn appends "a" and the entity, leaving "b" for the Append
    // after the loop; text without a special character goes out in one piece.
    for (size_t at = rest.find_first_of("&<>"); at != std::string_view::npos;
         at = rest.find_first_of("&<>")) {
        out.Append(rest.substr(0, at));
        out.Append(rest[at] == '&' ? "&amp;" : rest[at] == '<' ? "&lt;" : "&gt;");
        rest.remove_prefix(at + 1);
    }
    out.Append(rest);
}

template <typename Out>
void AddElement(Out& out, std::string_view name, const std::u16string& value)
{
    out.Append("<");
    out.Append(name);
    out.Append(">");
    AppendEscaped(out, value);
    out.Append("</");
    out.Append(name);
    out.Append(">\r\n");
}

// The path's UTF-16LE bytes with every "\" as "/"; bytes is reused from path to path.
void PathBytes(const std::u16string& path, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    for (char16_t c : path) {
        const char16_t unit = c == u'\\' ? u'/' : c;
        // Low byte first whatever the machine's own byte order: "\" (0x5C) becomes "/" and goes in
        // as 2F 00. Surrogates pass through unit by unit.
        bytes.push_back(static_cast<uint8_t>(unit & 0xff));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
}

template <typename Out>
void WriteHead(Out& out, const std::u16string& time, const std::u16string& machineGUID)
{
    out.Append("<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<BUS>\r\n");
    AddElement(out, "BUSGUID", machineGUID);
    AddElement(out, "backuptime", time);
    out.Append("<filelist>\r\n");
}

// bytes is reused from file to file.
template <typename Out>
void WriteFile(Out& out, const CUnchangedFileEntry& file, std::vector<uint8_t>& bytes)
{
    out.Append("<file>\r\n<filefullpath>");
    PathBytes(file.m_strFullPath, bytes);
    out.AppendPathBase64(bytes);
    out.Append("</filefullpath>\r\n");
    AddElement(out, "version-value", file.m_strVersionValue);
    AddElement(out, "folder-id", file.m_strFolderGUID);
    out.Append("</file>\r\n");
}

constexpr std::string_view kTail = "</filelist>\r\n</BUS>\r\n</qvp>";

template <typename Out>
void WriteDocument(Out& out, const UnchangedFileList& files, const std::u16string& time,
                   const std::u16string& machineGUID)
{
    WriteHead(out, time, machineGUID);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < files.Size(); ++i)
        WriteFile(out, files.At(i), bytes);
    out.Append(kTail);
}

// Paths are left out of the check because their raw UTF-16 units go into Base64, which can carry a
// lone surrogate. The other texts go through ToUtf8, and a lone surrogate has no valid UTF-8 form.
bool SentAsTheyAre(const UnchangedFileList& files, const std::u16string& guid)
{
    if (!IsWellFormed(guid))
        return false;
    for (size_t i = 0; i < files.Size(); ++i) {
        const CUnchangedFileEntry file = files.At(i);
        if (!IsWellFormed(file.m_strVersionValue) || !IsWellFormed(file.m_strFolderGUID))
            return false;
    }
    return true;
}

// A text held whole: the empty list's.
class TextSource : public UnchangedListSource
{
  public:
    explicit TextSource(std::string text) : m_text(std::move(text)) {}
    uint64_t Size() const override { return m_text.size(); }
    std::unique_ptr<Reader> Open() const override
    {
        struct TextReader : Reader {
            std::string_view rest;
            size_t Read(uint8_t* out, size_t size) override
            {
                const size_t n = std::min(size, rest.size());
                std::copy_n(rest.data(), n, out);
                rest.remove_prefix(n);
                return n;
            }
        };
        auto reader = std::make_unique<TextReader>();
        // A view, not a copy: the source must outlive the reader.
        reader->rest = m_text;
        return reader;
    }

  private:
    const std::string m_text;
};

class ListSource : public UnchangedListSource
{
  public:
    // The length is counted once here, so Size() is exact before a byte is read; the list and
    // texts are const, so it holds for every reader opened later.
    ListSource(UnchangedFileList files, std::u16string time, std::u16string machineGUID)
        : m_files(std::move(files)), m_time(std::move(time)), m_guid(std::move(machineGUID))
    {
        LengthCounter counter;
        WriteDocument(counter, m_files, m_time, m_guid);
        m_size = counter.length;
    }
    uint64_t Size() const override { return m_size; }
    std::unique_ptr<Reader> Open() const override { return std::make_unique<ListReader>(*this); }

  private:
    // Writes the document a few files at a time into a small text it hands out from.
    class ListReader : public Reader
    {
      public:
        explicit ListReader(const ListSource& source) : m_source(source)
        {
            DocumentText out{m_chunk, {}};
            WriteHead(out, m_source.m_time, m_source.m_guid);
        }
        // Fills the caller's buffer across as many chunks as it takes; fewer bytes than asked for
        // mean the document has ended. Next() never succeeds with an empty chunk, as it writes at
        // least one file or the tail, so each turn makes progress.
        size_t Read(uint8_t* out, size_t size) override
        {
            size_t written = 0;
            while (written < size) {
                if (m_at == m_chunk.size() && !Next())
                    break;
                const size_t n = std::min(size - written, m_chunk.size() - m_at);
                std::copy_n(m_chunk.data() + m_at, n, out + written);
                m_at += n;
                written += n;
            }
            return written;
        }

      private:
        static constexpr size_t kChunkBytes = 8192;

        bool Next()
        {
            const UnchangedFileList& files = m_source.m_files;
            if (m_file > files.Size())
                return false;
            m_chunk.clear();
            m_at = 0;
            // DocumentText owns its Base64 string, so the buffer is lent to it and taken back
            // below, which lets its capacity serve the next chunk.
            DocumentText out{m_chunk, std::move(m_base64)};
            while (m_file < files.Size() && m_chunk.size() < kChunkBytes)
                WriteFile(out, files.At(m_file++), m_bytes);
            // If the last file brings the chunk to 8300 bytes, the tail waits: the next call
            // writes no file, finds the chunk empty, puts the tail in alone and moves m_file past
            // Size(), which makes the call after that return false.
            if (m_file == files.Size() && m_chunk.size() < kChunkBytes) {
                out.Append(kTail);
                ++m_file;
            }
            m_base64 = std::move(out.base64);
            return true;
        }

        // Not owned: the ListSource must stay alive as long as its reader.
        const ListSource& m_source;
        std::string m_chunk;
        size_t m_at = 0;
        size_t m_file = 0; // the next file to write; past the last once the tail is written
        std::string m_base64;
        std::vector<uint8_t> m_bytes;
    };

    const UnchangedFileList m_files;
    const std::u16string m_time;
    const std::u16string m_guid;
    uint64_t m_size = 0;
};

} // namespace

UnchangedFileList::UnchangedFileList(const std::vector<CUnchangedFileEntry>& files)
{
    for (const CUnchangedFileEntry& file : files)
        Add(file.m_strFullPath, file.m_strVersionValue, file.m_strFolderGUID);
}

UnchangedFileList::UnchangedFileList(std::initializer_list<CUnchangedFileEntry> files)
{
    for (const CUnchangedFileEntry& file : files)
        Add(file.m_strFullPath, file.m_strVersionValue, file.m_strFolderGUID);
}

// The order of the three puts is the record's layout, and At() must read in the same order.
// Duplicates are not merged: each call adds one place, so indexes follow the order of adding.
void UnchangedFileList::Add(const std::u16string& fullPath, const std::u16string& versionValue,
                            const std::u16string& folderGUID)
{
    std::string record;
    record.reserve(8 + fullPath.size());
    compact_text::PutText(record, fullPath);
    m_shared.Put(record, versionValue);
    m_shared.Put(record, folderGUID);
    m_places.push_back(m_bytes.Append(record));
}

// The index is not checked and must be below Size(). One pointer serves all three reads, each
// starting where the one before it stopped.
CUnchangedFileEntry UnchangedFileList::At(size_t index) const
{
    const uint8_t* at = m_bytes.At(m_places[index]);
    CUnchangedFileEntry file;
    file.m_strFullPath = compact_text::Text(at);
    file.m_strVersionValue = m_shared.Get(at);
    file.m_strFolderGUID = m_shared.Get(at);
    return file;
}

std::vector<CUnchangedFileEntry> UnchangedFileList::ToVector() const
{
    std::vector<CUnchangedFileEntry> files;
    files.reserve(Size());
    for (size_t i = 0; i < Size(); ++i)
        files.push_back(At(i));
    return files;
}

void UnchangedFileList::Clear()
{
    m_bytes.Clear();
    // Swapping with an empty vector frees the storage; clear() alone would keep the capacity.
    decltype(m_places)().swap(m_places);
    m_shared.Clear();
}

int Util_BuildUnchangedListXml(const UnchangedFileList& files,
                               uint64_t restorePointTime, const std::u16string& machineGUID,
                               std::string& text)
{
    text.clear();
    // Comes before the checks, so an empty list succeeds whatever the time and GUID are.
    if (files.Empty()) {
        text = "</qvp>";
        return 1;
    }
    const auto time = Util_FormatTimeText(static_cast<int64_t>(restorePointTime));
    if (!time || !SentAsTheyAre(files, machineGUID))
        return 0;
    LengthCounter counter;
    WriteDocument(counter, files, *time, machineGUID);
    text.reserve(counter.length);
    DocumentText out{text, {}};
    WriteDocument(out, files, *time, machineGUID);
    return 1;
}

UnchangedListStream Util_UnchangedListDocument(UnchangedFileList files, uint64_t restorePointTime,
                                               const std::u16string& machineGUID)
{
    if (files.Empty())
        return std::make_shared<const TextSource>("</qvp>");
    const auto time = Util_FormatTimeText(static_cast<int64_t>(restorePointTime));
    if (!time || !SentAsTheyAre(files, machineGUID))
        return nullptr;
    return std::make_shared<const ListSource>(std::move(files), *time, machineGUID);
}
