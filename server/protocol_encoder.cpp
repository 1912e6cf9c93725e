/*
 * Builds the XML request texts for the login, network and transfer managers. Each EncodePayload
 * method has its Util_EncodeParams partner choose the parameter lines by protocol id, then wraps
 * them with Envelope. The lines go through a ParamWriter, so their order on the wire is the order
 * of the writer calls. A time that cannot be written is only noted in the writer; the encoders
 * that write times test Failed once at the end and give up the whole request. UploadBlock also
 * reads a block from the package and hands its bytes over beside the text.
 */
#include "server/protocol_access.h"

#include <cstdio>
#include <vector>

#include <zlib.h>

#include "catalogue/block_array.h"
#include "catalogue/transfer_job.h"
#include "foundation/base64.h"
#include "foundation/text_codec.h"
#include "foundation/time_util.h"
#include "platform/utf16.h"
#include "server/protocol_values.h"

namespace
{

// Restore points are always asked for against this fixed cache time.
constexpr char16_t kCacheTimestamp[] = u"1970-01-01 08:00:00";

// Widens byte by byte without decoding, so it suits only ASCII input. The step through unsigned
// char keeps a byte above 0x7F from being sign-extended into a 0xFFxx unit.
std::u16string Ascii(const char* text)
{
    std::u16string out;
    for (; *text != '\0'; ++text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

std::u16string Base64Text(std::span<const std::uint8_t> bytes)
{
    std::u16string text;
    Util_Base64EncodeToString(bytes.data(), bytes.size(), text);
    return text;
}

// Builds the parameter lines; a time that cannot be written marks the whole text failed.
class ParamWriter
{
  public:
    // A text value, with numeric references for the five XML special characters.
    void Text(const char* name, std::u16string_view value) { Line(name, Util_XmlEscape(value)); }
    // A value that is plain ASCII by construction (numbers, Base64, fixed words).
    void Plain(const char* name, std::u16string_view value) { Line(name, value); }
    // "%d" must match the signed type that Format passes on to snprintf; values that need the full
    // unsigned range go through UInt.
    void Int(const char* name, std::int32_t value) { Format(name, "%d", value); }
    void UInt(const char* name, std::uint32_t value) { Format(name, "%u", value); }
    // A local path: "\" turned into "/", then the Base64 of its UTF-8 bytes.
    void Path(const char* name, std::u16string_view path)
    {
        // For example C:\a becomes C:/a, whose four UTF-8 bytes give QzovYQ==. Base64 holds none
        // of the XML special characters, so the result needs no escaping.
        PathAsIs(name, Util_BackslashToSlash(path));
    }
    // A path-element value sent without separator conversion, Base64 as above.
    void PathAsIs(const char* name, std::u16string_view value)
    {
        const std::string utf8 = velmo::platform::ToUtf8(value);
        Plain(name, Base64Text({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}));
    }
    // Writes a time as text, or no line at all when it has no text form. The failure sticks: later
    // lines are still added, but the caller must drop the text once Failed is true.
    void Time(const char* name, std::uint64_t time)
    {
        // The formatter takes a signed value. Without this test a time above INT64_MAX would turn
        // negative in the cast and be formatted as a different time.
        const auto text = time > static_cast<std::uint64_t>(INT64_MAX)
                              ? std::nullopt
                              : Util_FormatTimeText(static_cast<std::int64_t>(time));
        if (!text) {
            m_failed = true;
            return;
        }
        Plain(name, *text);
    }
    // Adds the text as it stands, with neither escaping nor a line end, so the caller supplies the
    // CR LF. It serves elements that enclose other lines.
    void Raw(std::u16string_view line) { m_text += line; }

    bool Failed() const { return m_failed; }
    // Moves the text out, so it is called once, after the last line. The failure mark is not
    // touched by it.
    std::u16string Take() { return std::move(m_text); }

  private:
    template <typename T> void Format(const char* name, const char* format, T value)
    {
        // The longest value is -2147483648, 11 characters and the terminating zero, so 16 bytes
        // hold any 32-bit number.
        char buffer[16];
        std::snprintf(buffer, sizeof(buffer), format, value);
        Plain(name, Ascii(buffer));
    }
    // Every element except the raw ones ends up here. The value is not escaped at this point: Text
    // has done it already, and callers of Plain must pass something that needs none. An empty
    // value still writes its opening and closing tags.
    void Line(const char* name, std::u16string_view value)
    {
        const std::u16string tag = Ascii(name);
        m_text += u"<" + tag + u">";
        m_text += value;
        m_text += u"</" + tag + u">\r\n";
    }

    std::u16string m_text;
    bool m_failed = false;
};

// The parameter lines must be empty or end with CR LF, as ParamWriter leaves them; otherwise the
// closing protocol-params tag would not start a line of its own.
std::u16string Envelope(std::uint32_t id, std::u16string_view params)
{
    std::u16string text = u"<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<protocol-id>";
    text += GetProtocolName(id);
    text += u"</protocol-id>\r\n<protocol-params>\r\n";
    text += params;
    text += u"</protocol-params>\r\n</qvp>\r\n";
    return text;
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes)
{
    // With a null buffer zlib returns the starting value of the checksum, which is 0. An empty
    // block therefore has the CRC 0.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call; a block is far smaller.
    crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
    return static_cast<std::uint32_t>(crc);
}

} // namespace

// Has no time values to write, so it cannot fail and returns true for every id; an id it does not
// know leaves params empty.
bool COnlineStorageAccessProtocol::Util_EncodeParams_OLM(std::uint32_t id,
                                                         const LoginRequestValues& values,
                                                         std::u16string& params) const
{
    ParamWriter w;
    switch (id) {
    case PROTOCOL_ID_SIGNIN:
        w.Text("velmo-client-version", values.clientVersion);
        w.Int("login-level", values.loginLevel);
        w.Int("Velmo-version", values.productVersion);
        w.Text("machine-guid", values.machineGuid);
        w.Text("serial-number", values.serialNumber);
        w.Text("os-version", values.osVersion);
        w.Text("machine-encode", values.machineEncoding);
        w.Text("computer-name", values.computerName);
        w.Text("emailaddress", values.emailAddress);
        w.Text("password", values.password);
        break;
    // Both requests identify the sign-in by its session id alone.
    case PROTOCOL_ID_SIGNOUT:
    case PROTOCOL_ID_GETPROFILE:
        w.Int("session-id", values.sessionId);
        break;
    default:
        break;
    }
    params = w.Take();
    return true;
}

int COnlineStorageAccessProtocol::EncodePayload_OLM(std::u16string& request, std::uint32_t id,
                                                    const LoginRequestValues& values) const
{
    std::u16string params;
    // The result needs no test, because this encoder returns true on every path.
    Util_EncodeParams_OLM(id, values, params);
    request = Envelope(id, params);
    return 1;
}

// Fills params only when everything could be written. It is emptied first, so both an id outside
// the range and a failed time leave it empty; the return value tells the two apart.
bool COnlineStorageAccessProtocol::Util_EncodeParams_ONM(const CONMRequest& r, std::uint32_t id,
                                                         std::u16string& params) const
{
    params.clear();
    // Tested before the writer is used, because session-id is written ahead of the switch. Without
    // this an unknown id would give a lone session-id line instead of no parameters. A new id
    // beyond either end needs this range widened as well as a case.
    if (id < PROTOCOL_ID_CREATEBUS || id > PROTOCOL_ID_QUERYFILESIGNATURE)
        return true;
    ParamWriter w;
    w.Int("session-id", r.m_sessionId);
    switch (id) {
    case PROTOCOL_ID_CREATEBUS:
    case PROTOCOL_ID_RENAMEBUS:
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Text("backupsetguid", r.m_strBackupSetGuid);
        w.Text("backupsetname", r.m_strBackupSetName);
        break;
    case PROTOCOL_ID_REQUESTBUSTIMESTAMP:
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Text("backupsetguid", r.m_strBackupSetGuid);
        w.Text("backupsetname", r.m_strBackupSetName);
        w.Int("page-number", r.m_pageNumber);
        w.Int("perpage-rowcount", r.m_rowsPerPage);
        break;
    case PROTOCOL_ID_REQUESTFILEVERSION:
    case PROTOCOL_ID_REQUESTFILEVERSIONS:
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Text("backupsetguid", r.m_strBackupSetGuid);
        w.Path("filefullpath", r.m_strFilePath);
        w.Int("page-number", r.m_pageNumber);
        w.Int("perpage-rowcount", r.m_rowsPerPage);
        break;
    case PROTOCOL_ID_REQUESTFOLDERLIST:
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Time("timestamp", r.m_time);
        break;
    case PROTOCOL_ID_UPLOADFOLDERLIST: {
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Time("backuptime", r.m_time);
        // The list is nested: raw lines open and close the list and each folder, with the id and
        // path lines between them. With no folders the list element is still written, just empty.
        w.Raw(u"<folder-list>\r\n");
        for (const CFolderItem& folder : r.m_folderArray) {
            w.Raw(u"<folder>\r\n");
            w.Text("id", folder.m_strFolderId);
            w.Path("path", folder.m_strFolderPath);
            w.Raw(u"</folder>\r\n");
        }
        w.Raw(u"</folder-list>\r\n");
        break;
    }
    // Sends one block of the unchanged list held in the request. The index, the block's own size
    // and its bytes must all come from the same m_blockIndex, while the total and the asset size
    // describe the whole payload.
    case PROTOCOL_ID_UPLOADUNCHANGEDLIST: {
        const CBlockPayload& payload = r.m_blockPayload;
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Int("blockindex", r.m_blockIndex);
        w.Int("totalblocks", payload.GetBlockCount());
        w.Int("assetsize", static_cast<std::int32_t>(payload.GetLength()));
        w.Int("blocksize", payload.GetBlockSize(r.m_blockIndex));
        w.Time("backuptime", r.m_time);
        // Here the block travels inside the XML as Base64, unlike UploadBlock, which hands its
        // bytes over apart from the text.
        w.Plain("blockpayload", Base64Text(payload.GetBlock(r.m_blockIndex)));
        break;
    }
    case PROTOCOL_ID_REQUESTMACHINELIST:
        w.Text("machine-guid", r.m_strMachineGuid);
        break;
    case PROTOCOL_ID_REQUESTTIMESTAMP:
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Text("backupsetguid", r.m_strBackupSetGuid);
        // A constant without XML special characters, so it can skip the escaping.
        w.Plain("cache-timestamp", kCacheTimestamp);
        break;
    case PROTOCOL_ID_REQUESTFILELIST:
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Text("backupsetguid", r.m_strBackupSetGuid);
        w.Time("timestamp", r.m_time);
        w.Int("blockindex", r.m_blockIndex);
        break;
    case PROTOCOL_ID_REQUESTONEPAGEFILELIST:
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Text("backupsetguid", r.m_strBackupSetGuid);
        w.Time("timestamp", r.m_time);
        w.Int("page-number", r.m_pageNumber);
        w.Int("perpage-rowcount", r.m_rowsPerPage);
        break;
    case PROTOCOL_ID_QUERYFILESIGNATURE:
        w.Text("machine-guid", r.m_strMachineGuid);
        w.Text("backupsetguid", r.m_strBackupSetGuid);
        w.Path("filefullpath", r.m_strFilePath);
        break;
    default:
        break;
    }
    // A single test covers all the times written above; params is still empty from the start of
    // the method.
    if (w.Failed())
        return false;
    params = w.Take();
    return true;
}

int COnlineStorageAccessProtocol::EncodePayload_ONM(const CONMRequest& request,
                                                    std::u16string& text, std::uint32_t id) const
{
    // The parameters are built apart from the caller's text, so a failure cannot leave half a
    // request in it.
    std::u16string params;
    if (!Util_EncodeParams_ONM(request, id, params)) {
        text.clear();
        return 0;
    }
    text = Envelope(id, params);
    return 1;
}

// Builds the parameters of the upload requests and, for UploadBlock, the block data. Besides
// filling params it can change the job, whose empty machine GUID is replaced. It fails when a time
// cannot be written or the block cannot be read in full, and then params holds neither text nor
// data.
bool COnlineStorageAccessProtocol::Util_EncodeParams_OTM(CUploadJob& job, std::uint32_t id,
                                                         CBlockArrayFile& blockFile,
                                                         std::int32_t blockIndex,
                                                         COTMOutputPayload& params) const
{
    params = COTMOutputPayload();
    if (id < PROTOCOL_ID_CREATEUPLOAD || id > PROTOCOL_ID_DELETEFILE)
        return true;

    // A session id of 0 in the job means none was set, so the current sign-in's id is used for
    // this request. It is not written back to the job; without an environment 0 is sent.
    std::int32_t sessionId = static_cast<std::int32_t>(job.m_dwSessionID);
    if (sessionId == 0 && m_environment != nullptr)
        sessionId = m_environment->CurrentSessionId();
    // Stored in the job itself, so once a GUID has been filled in, later requests for the same job
    // send the same one without asking the environment again.
    if (job.m_strMachineGUID.empty() && m_environment != nullptr)
        job.m_strMachineGUID = m_environment->LocalMachineGuid();
    const char16_t* isTest = job.m_dwSkipMark != 0 ? u"1" : u"0";
    const std::uint32_t assetSize = static_cast<std::uint32_t>(blockFile.GetFileLength());

    ParamWriter w;
    w.Int("session-id", sessionId);
    switch (id) {
    case PROTOCOL_ID_CREATEUPLOAD: {
        const std::u16string& metadata = job.m_strMetadata;
        // The metadata is sent as the Base64 of its UTF-16 code units, low byte first and without
        // a byte order mark, not as UTF-8 like the paths. The letter A (0x0041) gives the bytes 41
        // 00 and so QQA=.
        std::vector<std::uint8_t> utf16le;
        utf16le.reserve(metadata.size() * 2);
        for (char16_t c : metadata) {
            utf16le.push_back(static_cast<std::uint8_t>(c & 0xFF));
            utf16le.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        w.Text("machine-guid", job.m_strMachineGUID);
        w.Plain("is-test", isTest);
        w.Text("backupsetguid", job.m_strBackupSetGUID);
        w.Path("filefullpath", job.m_strFilePath);
        w.Text("folder-id", job.m_strFolderID);
        w.UInt("backupfilesize", job.m_dwFileSizeLow);
        w.Text("signature", job.m_strSignature);
        w.Text("zip-passwd", job.m_strZipPassword);
        w.Time("lastmodifytime", job.m_ullLastModifyTime);
        w.Time("backuptime", job.m_ullBackupTime);
        // Blocks already marked done in the job, whereas the total on the next line is counted
        // from the package file.
        w.Int("completedblocks", static_cast<std::int32_t>(job.m_blockArray.GetDoneCount()));
        w.Int("totalblocks", static_cast<std::int32_t>(blockFile.GetBlockCount()));
        w.UInt("assetsize", assetSize);
        // The nominal block size, the same 40960 that UploadBlock multiplies by for its start
        // offset; the two must change together.
        w.Plain("blocksize", u"40960");
        w.Plain("metadata-xml", Base64Text(utf16le));
        break;
    }
    case PROTOCOL_ID_UPLOADBLOCK: {
        // A negative index names no block: size 0, no data.
        const std::uint32_t index = static_cast<std::uint32_t>(blockIndex);
        // The size comes from the package for this very block, and the cast index is not used for
        // reading when the size is 0.
        const std::uint32_t size = blockIndex < 0 ? 0 : blockFile.GetBlockSize(index);
        std::vector<std::uint8_t> block(size, 0);
        // A package that shrank or cannot be read is never sent as zeros under a valid CRC.
        if (size != 0 && blockFile.ReadBlock(index, block.data(), size) != size)
            return false;
        // Eight hexadecimal digits, padded with leading zeros, and the terminating zero need 9
        // bytes. A block without data gives 00000000.
        char crc[16];
        std::snprintf(crc, sizeof(crc), "%08X", Crc32(block));
        w.Plain("multithumbs-package", u"1");
        w.Text("machine-guid", job.m_strMachineGUID);
        w.Plain("is-test", isTest);
        w.Text("backupsetguid", job.m_strBackupSetGUID);
        w.Path("filefullpath", job.m_strFilePath);
        w.Text("folder-id", job.m_strFolderID);
        w.UInt("backupfilesize", job.m_dwFileSizeLow);
        w.Text("signature", job.m_strSignature);
        w.Text("zip-passwd", job.m_strZipPassword);
        // The id is cut to 32 bits and written as a signed number, so 4294967295 goes out as -1.
        w.Int("clientupload-id",
              static_cast<std::int32_t>(static_cast<std::uint32_t>(job.m_dwClientUploadID)));
        w.Time("lastmodifytime", job.m_ullLastModifyTime);
        w.Time("backuptime", job.m_ullBackupTime);
        w.Text("version-value", job.m_strVersionValue);
        w.Int("blockindex", blockIndex);
        w.Int("totalblocks", static_cast<std::int32_t>(blockFile.GetBlockCount()));
        w.UInt("assetsize", assetSize);
        // Counts every earlier block as a full 40960 bytes, so block 3 starts at 122880.
        w.UInt("start-offset", index * 40960u);
        // The number of bytes really read, which may differ from the nominal size sent by
        // CreateUpload.
        w.Int("blocksize", static_cast<std::int32_t>(size));
        w.Plain("blockCRC", Ascii(crc));
        // Comes last because the block is moved away: its CRC and size are already written, and
        // nothing may read it afterwards.
        params.SetData(std::move(block));
        break;
    }
    case PROTOCOL_ID_BACKINGUPDONE:
        w.Int("clientupload-id",
              static_cast<std::int32_t>(static_cast<std::uint32_t>(job.m_dwClientUploadID)));
        w.Text("machine-guid", job.m_strMachineGUID);
        w.Plain("is-test", isTest);
        // This request names no file, but the element is still sent, empty.
        w.Plain("filefullpath", u"");
        w.Time("backuptime", job.m_ullBackupTime);
        break;
    case PROTOCOL_ID_QUERYFILEPHYSICALSIZE:
        w.Text("machine-guid", job.m_strMachineGUID);
        w.Path("filefullpath", job.m_strFilePath);
        w.Time("backuptime", job.m_ullBackupTime);
        break;
    case PROTOCOL_ID_BACKINGCANCEL:
        w.Text("machine-guid", job.m_strMachineGUID);
        w.Time("backuptime", job.m_ullBackupTime);
        w.Plain("filefullpath", u"");
        break;
    case PROTOCOL_ID_REQUESTUPLOADOVERSTATUS:
        w.Text("machine-guid", job.m_strMachineGUID);
        w.Path("filefullpath", job.m_strFilePath);
        w.Text("version-value", job.m_strVersionValue);
        w.UInt("backupfilesize", job.m_dwFileSizeLow);
        w.UInt("assetsize", assetSize);
        break;
    case PROTOCOL_ID_DELETEFILE:
        w.Text("machine-guid", job.m_strMachineGUID);
        w.Path("filefullpath", job.m_strFilePath);
        w.Text("version-value", job.m_strVersionValue);
        w.UInt("assetsize", assetSize);
        w.UInt("backupfilesize", job.m_dwFileSizeLow);
        break;
    default:
        break;
    }
    // For UploadBlock the data is already in params by now, so the whole payload is reset;
    // otherwise a failed time would leave a block without its text.
    if (w.Failed()) {
        params = COTMOutputPayload();
        return false;
    }
    params.m_strText = w.Take();
    return true;
}

int COnlineStorageAccessProtocol::EncodePayload_OTM(CUploadJob& job, CBlockArrayFile& blockFile,
                                                    std::int32_t blockIndex, std::uint32_t id,
                                                    COTMOutputPayload& payload) const
{
    COTMOutputPayload params;
    if (!Util_EncodeParams_OTM(job, id, blockFile, blockIndex, params)) {
        // Clears text and data together, so a reused payload keeps nothing of an earlier request
        // after a failure.
        payload = COTMOutputPayload();
        return 0;
    }
    payload.m_strText += Envelope(id, params.m_strText);
    // The block bytes stay outside the XML; for requests other than UploadBlock this replaces any
    // earlier data with an empty block.
    payload.m_data = std::move(params.m_data);
    return 1;
}

// Builds the parameters for fetching a block of a backed-up file or of the update package. No
// times are written, so it returns true on every path. The job is const: its session id and
// machine GUID are sent as they stand, without the fallbacks the upload encoder has.
bool COnlineStorageAccessProtocol::Util_EncodeParams_OTMDownload(const CDownloadJob& job,
                                                                 std::uint32_t id,
                                                                 CBlockArrayFile& blockFile,
                                                                 std::int32_t blockIndex,
                                                                 COTMOutputPayload& params) const
{
    params = COTMOutputPayload();
    if (id != PROTOCOL_ID_DOWNLOADBLOCK && id != PROTOCOL_ID_DOWNLOADUPDATEFILE)
        return true;
    // The counts describe the local block file passed in, not anything the job stores.
    const std::int32_t totalBlocks = static_cast<std::int32_t>(blockFile.GetBlockCount());
    const std::int32_t assetSize =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(blockFile.GetFileLength()));

    ParamWriter w;
    w.Int("session-id", static_cast<std::int32_t>(job.m_dwSessionID));
    w.Text("machine-guid", job.m_strMachineGUID);
    w.Text("backupsetguid", job.m_strBackupSetGUID);
    if (id == PROTOCOL_ID_DOWNLOADBLOCK) {
        w.Path("filefullpath", job.m_strSourcePath);
        w.Text("version-value", job.m_strRequestVersionValue);
        // This request takes the size from m_dwFileSizeAsSent, while the update package request
        // below uses m_dwFileSize.
        w.Int("backupfilesize", static_cast<std::int32_t>(job.m_dwFileSizeAsSent));
        w.Text("signature", job.m_strSignature);
    } else {
        // The package's download address, as the sign-in gave it.
        const std::u16string url =
            m_environment != nullptr ? m_environment->UpdatePackageUrl() : std::u16string();
        // An address is not a local path, so its separators are left alone. Without an environment
        // the element is sent empty.
        w.PathAsIs("filefullpath", url);
        w.Int("backupfilesize", static_cast<std::int32_t>(job.m_dwFileSize));
    }
    w.Int("blockindex", blockIndex);
    w.Int("totalblocks", totalBlocks);
    w.Int("assetsize", assetSize);
    w.Plain("blocksize", u"40960");
    params.m_strText = w.Take();
    return true;
}

int COnlineStorageAccessProtocol::EncodePayload_OTMDownload(const CDownloadJob& job,
                                                            CBlockArrayFile& blockFile,
                                                            std::int32_t blockIndex,
                                                            std::uint32_t id,
                                                            COTMOutputPayload& payload) const
{
    COTMOutputPayload params;
    // The result can be ignored because the parameter encoder has no way to fail.
    Util_EncodeParams_OTMDownload(job, id, blockFile, blockIndex, params);
    payload.m_strText = Envelope(id, params.m_strText);
    // A download request carries no data, so a block left in a reused payload is dropped.
    payload.m_data = CBinaryBlock();
    return 1;
}
