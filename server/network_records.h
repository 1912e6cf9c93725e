#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Records that travel with one network-manager request: the request the encoder reads, the
// unchanged-list payload it carries, the result the reply readers fill and the item records
// of the result's lists. Texts are UTF-16, 64-bit numbers unsigned.

// One folder of a folder list (request 218, reply 217). Held by value.
struct CFolderItem {
    std::u16string m_strFolderPath;
    std::u16string m_strFolderId;
    std::uint32_t m_fileCount = 0;
    std::uint64_t m_totalSize = 0;

    void Clear() { *this = CFolderItem{}; }
};

// One file of a file list or file-signature reply.
struct CFileItem {
    std::u16string m_strVersionValue;
    std::u16string m_strFileFullPath; // backslash separators
    std::u16string m_strFolderId;
    std::u16string m_strSignature;
    std::u16string m_strZipPassword;
    std::uint64_t m_lastModifyTime = 0;
    std::uint64_t m_backupFileSize = 0;
    std::uint64_t m_assetSize = 0;
};

// One file version of a RequestFileVersions reply.
struct CVersionItem {
    std::u16string m_strBackupSetGuid; // empty in every reply
    std::u16string m_strFilePath;      // the path the request named
    std::u16string m_strVersionValue;
    std::u16string m_strZipPassword; // the reply's, the same for every version
    std::u16string m_strReserved1;
    std::u16string m_strReserved2;
    std::uint64_t m_lastModifyTime = 0;
    std::uint64_t m_backupTime = 0;
    std::u16string m_strSignature;
    std::uint64_t m_backupFileSize = 0; // only the low 32 bits are ever filled
    std::uint64_t m_assetSize = 0;      // only the low 32 bits are ever filled
};

// One machine of a RequestMachineList reply.
struct CMachineItem {
    std::u16string m_strMachineGuid;
    std::u16string m_strMachineName;
    std::u16string m_strBackupSetGuid;
};

// One restore point of a RequestTimestampList reply.
struct CTimeStampItem {
    std::uint64_t m_backupTime = 0;
    std::uint32_t m_backupNumber = 0;
    std::uint64_t m_backupSize = 0;
    std::uint32_t m_status = 0; // 1 when the server's status is 1, otherwise 0
};

// An unchanged-file list document in UTF-8, shared by the backup that builds it and the
// request that sends it, so that a list of many files is never copied.
using UnchangedListDocument = std::shared_ptr<const std::string>;

// An unchanged-file list document written as it is sent: a list of a million files would be
// hundreds of megabytes as one text. Its length is known before the first block goes out, its
// bytes come in order from a reader, and every reader gives the same bytes: well-formed UTF-8.
class UnchangedListSource
{
  public:
    class Reader
    {
      public:
        virtual ~Reader() = default;
        // Writes the next bytes of the document, up to size; fewer only at its end.
        virtual std::size_t Read(std::uint8_t* out, std::size_t size) = 0;
    };

    virtual ~UnchangedListSource() = default;
    // Bytes of the document, without a zero byte.
    virtual std::uint64_t Size() const = 0;
    // A reader from the document's first byte.
    virtual std::unique_ptr<Reader> Open() const = 0;
};
using UnchangedListStream = std::shared_ptr<const UnchangedListSource>;

// The UTF-8 form of an unchanged-file list, its terminating zero byte included, handed out in
// blocks of 10240 bytes (the last one shorter). Held as one text, or written block by block from
// a source as the blocks are asked for in order (an earlier block again is written anew).
class CBlockPayload
{
  public:
    static constexpr std::uint32_t kBlockSize = 10240;

    CBlockPayload() { Reset(); }

    // Loads the empty text: one block of 1 byte.
    void Reset();
    // Takes the document (its zero byte is the one every std::string ends with). Returns false
    // (and holds nothing, length 0) when it is null, not well-formed UTF-8 or would not fit the
    // 32-bit length.
    bool SetText(UnchangedListDocument text);
    // Takes a document written as it is sent. Returns false (and holds nothing, length 0) when
    // it is null or would not fit the 32-bit length.
    bool SetSource(UnchangedListStream source);

    // 0 for an index at or beyond the block count (negative included), the last block's size
    // for the last index, else 10240.
    std::int32_t GetBlockSize(std::int32_t index) const;
    // The bytes of block index; empty where GetBlockSize is 0. Those of a source stay valid
    // until the next call.
    std::span<const std::uint8_t> GetBlock(std::int32_t index) const;
    // The next block index to hand out, advancing; -1 when all were handed out.
    std::int32_t GetNextBlockIndex();

    std::uint32_t GetLength() const { return m_length; }
    std::int32_t GetBlockCount() const { return m_blockCount; }
    std::int32_t GetLastBlockSize() const { return m_lastBlockSize; }
    // The whole text with its zero byte; empty when the payload is written from a source.
    std::span<const std::uint8_t> GetData() const;

  private:
    void Load(UnchangedListDocument text, std::uint32_t length);
    std::span<const std::uint8_t> WrittenBlock(std::int32_t index, std::int32_t size) const;

    UnchangedListDocument m_text;
    UnchangedListStream m_source;
    // The block last written from the source and the reader that goes on after it; the
    // record is used by one worker at a time.
    mutable std::unique_ptr<UnchangedListSource::Reader> m_reader;
    mutable std::int32_t m_readerBlock = 0; // the block m_reader writes next
    mutable std::int32_t m_heldBlock = -1;
    mutable std::vector<std::uint8_t> m_block;
    std::uint32_t m_length = 0;
    std::int32_t m_blockCount = 0;
    std::int32_t m_lastBlockSize = 0;
    std::int32_t m_nextBlockIndex = 0;
};

struct CONAccessResults;

// The request record of one network-manager message; the encoder reads it, the network
// manager keeps its own connection and wait objects beside it.
struct CONMRequest {
    std::uint32_t m_requestHandle = 0;
    std::int32_t m_sessionId = 0;
    std::u16string m_strSessionSecret;
    std::u16string m_strMachineGuid;
    std::u16string m_strBackupSetGuid;
    std::u16string m_strBackupSetName;
    CBlockPayload m_blockPayload;
    std::vector<CFolderItem> m_folderArray;
    std::function<int(CONAccessResults*)> m_callback;
    std::uint32_t m_callbackArgument = 0;
    std::int32_t m_timeout = -1; // milliseconds, -1 when none was given
    std::u16string m_strFilePath;
    std::uint64_t m_time = 0; // seconds since 1970
    std::int32_t m_pageNumber = 0;
    std::int32_t m_rowsPerPage = 0;
    std::int32_t m_blockIndex = 0;
};

// The result of one network-manager request, handed to the requester's callback. The reply
// readers add items only to the lists the handler pointed at; the handler owns the lists.
struct CONAccessResults {
    CONAccessResults() = default;
    virtual ~CONAccessResults() = default;
    CONAccessResults(const CONAccessResults&) = delete;
    CONAccessResults& operator=(const CONAccessResults&) = delete;

    std::u16string m_strMachineGuid;
    std::uint64_t m_time = 0;
    std::uint32_t m_requestHandle = 0;
    std::int32_t m_resultCode = 0;
    std::uint32_t m_callbackArgument = 0;
    std::int32_t m_specialKind = -1; // 3: the computer was deleted on the server
    // A failure the server did not answer: not reached (no connection, the request or its
    // reply cut off or timed out, a 5xx, 408 or 429), broken off by a stop, or a message that
    // never ran; asking again later may succeed. A failure the server answered (a refusal, a
    // refusing 4xx, a reply that cannot be deciphered or read) leaves it false.
    bool m_unreached = false;
    std::u16string m_strReplyText;
    std::vector<std::u16string>* m_pBackupSetTimestamps = nullptr;
    std::vector<std::unique_ptr<CTimeStampItem>>* m_pTimeStampArray = nullptr;
    std::vector<std::unique_ptr<CVersionItem>>* m_pVersionArray = nullptr;
    std::vector<std::unique_ptr<CMachineItem>>* m_pMachineArray = nullptr;
    std::vector<CFolderItem>* m_pFolderArray = nullptr;
    std::vector<std::unique_ptr<CFileItem>>* m_pFileArray = nullptr;
    std::int32_t m_pageNumber = 0;
    std::int32_t m_secondCount = 0;
    std::int32_t m_total = 0;
    std::uint32_t m_parsed = 0;
};

// Result codes a handler leaves in CONAccessResults::m_resultCode.
inline constexpr std::int32_t RESULT_FAILURE = 0;
inline constexpr std::int32_t RESULT_SUCCESS = 1;
inline constexpr std::int32_t RESULT_DELETE_COMPUTER = 3;
