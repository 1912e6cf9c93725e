#include "operations/zip_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <vector>

#include "foundation/file_util.h"
#include "foundation/kept_zlib_stream.h"
#include "catalogue/package_growth.h"
#include "operations/aside_worker.h"
#include "operations/file_access.h"
#include "operations/package_cipher.h"
#include "platform/fd_io.h"
#include "platform/utf16.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;
using velmo::platform::ReadAllAt;
using velmo::platform::WriteAllAt;

namespace
{

// A name fits 255 bytes with the 7 of the writer's temporary name (".XXXXXX") beside it.
constexpr size_t kMaxNameBytes = 255 - 7;
constexpr size_t kLongPathUnits = 258;

// Starts at the process's start in microseconds, not at 0: a resume record of an earlier
// process may still name a package that is gone (its upload completed just before a crash, or
// the service stopped), and a new package given that name would be taken for it.
uint64_t CounterStart()
{
    timespec now {
    };
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

std::atomic<uint64_t> g_packageCounter{CounterStart()};

// Files from this size on are probed before they are packed: deflating bytes that do not
// shrink (media, archives, encrypted data) costs the most CPU of a backup and saves nothing.
constexpr off_t kProbeFromSize = 256 * 1024;
constexpr size_t kProbeSize = 64 * 1024;
// Stored when the probe's deflated size is above this share of its bytes.
constexpr double kIncompressibleShare = 0.97;

std::string FolderWithoutSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string CutUtf8(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Deflate settings of the packages: zlib's default level and memory, as `zip -6` uses. The
// writer's own default (level 9) costs several times the CPU for a few per cent of size.
constexpr int kDeflateLevel = 6;
constexpr int kDeflateMemLevel = 8;
constexpr size_t kReadChunk = 64 * 1024;
// Files up to this size are read whole and deflated in one call by libdeflate: at the same level
// it makes entries of about zlib's size in well under half of zlib's time, and deflate is the
// largest cost of a backup. Larger files stream through zlib, so a thread never holds one whole.
constexpr off_t kWholeDeflateUpTo = 1024 * 1024;
// The whole-file buffers a thread keeps between packages; larger ones are let go after use.
constexpr size_t kKeptWholeBuffer = 256 * 1024;

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const
    {
        libdeflate_free_compressor(compressor);
    }
};

// One raw deflate stream, one probe stream and their buffers per packaging thread, reset for
// every package: streams and buffers set up anew for every file cost more than packing a small
// file itself, and their freed pages went back to the system and were faulted in again.
class ThreadDeflater
{
  public:
    // The stream ready for a new package, or null when zlib could not set it up.
    z_stream* Fresh() { return m_stream.Fresh(); }
    // The fastest level's zlib stream for the probe, ready for new input, or null.
    z_stream* FreshProbe() { return m_probe.Fresh(); }
    unsigned char* Buffer() { return m_buffer.data(); }
    std::vector<unsigned char>& ProbeOutput() { return m_probeOutput; }
    // The whole-file compressor, or null when it could not be set up.
    libdeflate_compressor* Whole()
    {
        if (!m_whole)
            m_whole.reset(libdeflate_alloc_compressor(kDeflateLevel));
        return m_whole.get();
    }
    // The package bytes on their way to the disk: kPackageChunk and room for the headers.
    std::vector<unsigned char>& PackageBytes() { return m_packageBytes; }
    std::vector<unsigned char>& WholeInput() { return m_wholeInput; }
    std::vector<unsigned char>& WholeOutput() { return m_wholeOutput; }
    void TrimWholeBuffers()
    {
        for (std::vector<unsigned char>* buffer : {&m_wholeInput, &m_wholeOutput})
            if (buffer->capacity() > kKeptWholeBuffer)
                std::vector<unsigned char>().swap(*buffer);
    }

  private:
    KeptDeflateStream m_stream{kDeflateLevel, -MAX_WBITS, kDeflateMemLevel};
    KeptDeflateStream m_probe{1, MAX_WBITS, kDeflateMemLevel};
    std::vector<unsigned char> m_buffer = std::vector<unsigned char>(kReadChunk);
    std::vector<unsigned char> m_probeOutput;
    std::vector<unsigned char> m_packageBytes;
    std::unique_ptr<libdeflate_compressor, CompressorFree> m_whole;
    std::vector<unsigned char> m_wholeInput;
    std::vector<unsigned char> m_wholeOutput;
};

thread_local ThreadDeflater t_deflater;

// The zip writer's source: the file, read through a descriptor opened without following links,
// digested as it is read. Every open after the first reads the file afresh. A deflated entry
// is deflated here, so the writer only encrypts it.
struct PackSource {
    std::string path;
    std::string top; // the selected folder the file was found under
    int fd = -1;
    bool unread = false; // fd is the one opened before packing and nothing was read from it
    bool deflate = false;
    bool whole = false; // deflate only: read whole and deflated in one call (this pass)
    EVP_MD_CTX* digest = nullptr;
    z_stream* stream = nullptr; // deflate only, not whole
    uint32_t crc = 0;           // deflate only: CRC-32 of the bytes read
    bool complete = false;      // every byte read and digested
    bool finished = false;      // deflate only: every deflated byte handed to the writer
    uint64_t deflatedSize = 0;  // deflate only: the entry's size once finished
    size_t wholeHanded = 0;     // whole only: deflated bytes handed to the writer
    bool changed = false;
    // Deflated bytes past this make a package past the limit: the packing gives up there.
    uint64_t deflatedLimit = UINT64_MAX;
    bool tooLarge = false;
    // The caller digests the bytes read (on another thread) and sets the signature itself.
    bool digestedElsewhere = false;
    uint64_t bytesRead = 0;
    struct stat opened {
    };
    std::u16string signature;
    zip_error_t error{};

    PackSource() { zip_error_init(&error); }
    PackSource(const PackSource&) = delete;
    PackSource& operator=(const PackSource&) = delete;
    ~PackSource()
    {
        if (fd >= 0)
            ::close(fd);
        EVP_MD_CTX_free(digest);
        zip_error_fini(&error);
    }
};

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the bytes read at the end of the file may mix two contents: the file grew or shrank,
// or was written (last-write or change time moved) since it was opened.
bool SourceChanged(const PackSource& source)
{
    struct stat now {
    };
    if (::fstat(source.fd, &now) != 0)
        return true;
    const struct stat& then = source.opened;
    return source.bytesRead != static_cast<uint64_t>(then.st_size) || now.st_size != then.st_size ||
           !SameTime(now.st_mtim, then.st_mtim) || !SameTime(now.st_ctim, then.st_ctim);
}

// Opens the file for a pass over it; false with the writer's error set.
bool OpenPass(PackSource& source)
{
    if (!source.unread) {
        if (source.fd >= 0)
            ::close(source.fd);
        source.fd = OpenRegularFileForRead(source.path, source.top);
        if (source.fd < 0) {
            zip_error_set(&source.error, ZIP_ER_OPEN, errno);
            return false;
        }
        if (::fstat(source.fd, &source.opened) != 0) {
            zip_error_set(&source.error, ZIP_ER_READ, errno);
            return false;
        }
    }
    source.unread = false;
    source.complete = false;
    source.finished = false;
    source.changed = false;
    source.bytesRead = 0;
    source.signature.clear();
    source.crc = 0;
    source.deflatedSize = 0;
    source.wholeHanded = 0;
    source.whole = source.deflate && source.opened.st_size <= kWholeDeflateUpTo;
    if (EVP_DigestInit_ex(source.digest, EVP_md5(), nullptr) != 1) {
        zip_error_set(&source.error, ZIP_ER_INTERNAL, 0);
        return false;
    }
    if (source.deflate && !source.whole) {
        source.stream = t_deflater.Fresh();
        if (source.stream == nullptr) {
            zip_error_set(&source.error, ZIP_ER_MEMORY, 0);
            return false;
        }
        // A reset keeps the input of a pass given up halfway: it is another file's.
        source.stream->next_in = nullptr;
        source.stream->avail_in = 0;
    }
    return true;
}

// Reads the next bytes of the file into data and digests them; 0 once every byte was read
// (the digest then final), -1 with the writer's error set.
zip_int64_t ReadPlain(PackSource& source, void* data, zip_uint64_t length)
{
    // No further than the size at the open: a file that grows faster than it is read would
    // otherwise never end; the change shows at the end.
    const uint64_t size = static_cast<uint64_t>(source.opened.st_size);
    const uint64_t left = size > source.bytesRead ? size - source.bytesRead : 0;
    ssize_t got = 0;
    if (left > 0) {
        do {
            got = ::read(source.fd, data, std::min<uint64_t>(length, left));
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
        zip_error_set(&source.error, ZIP_ER_READ, errno);
        return -1;
    }
    if (got > 0) {
        if (!source.digestedElsewhere)
            EVP_DigestUpdate(source.digest, data, static_cast<size_t>(got));
        source.bytesRead += static_cast<uint64_t>(got);
    } else if (source.digestedElsewhere && !source.complete) {
        source.changed = SourceChanged(source);
        source.complete = true;
    } else if (!source.complete) {
        source.changed = SourceChanged(source);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned mdLength = 0;
        EVP_DigestFinal_ex(source.digest, md, &mdLength);
        source.signature = Util_DigestText(md, mdLength);
        source.complete = true;
    }
    return got;
}

// Gives the packing up: its package would pass the limit.
zip_int64_t TooLarge(PackSource& source)
{
    source.tooLarge = true;
    zip_error_set(&source.error, ZIP_ER_WRITE, EFBIG);
    return -1;
}

// Fills data with the next deflated bytes; 0 after the stream's end.
zip_int64_t ReadDeflated(PackSource& source, void* data, zip_uint64_t length)
{
    z_stream& stream = *source.stream;
    const uInt room = static_cast<uInt>(std::min<zip_uint64_t>(length, 1u << 30));
    stream.next_out = static_cast<Bytef*>(data);
    stream.avail_out = room;
    while (stream.avail_out > 0 && !source.finished) {
        if (stream.avail_in == 0 && !source.complete) {
            unsigned char* buffer = t_deflater.Buffer();
            const zip_int64_t got = ReadPlain(source, buffer, kReadChunk);
            if (got < 0)
                return -1;
            source.crc = libdeflate_crc32(source.crc, buffer, static_cast<size_t>(got));
            stream.next_in = buffer;
            stream.avail_in = static_cast<uInt>(got);
        }
        const int status = deflate(&stream, source.complete ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            source.finished = true;
            source.deflatedSize = stream.total_out;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            zip_error_set(&source.error, ZIP_ER_ZLIB, status);
            return -1;
        }
        if (stream.total_out > source.deflatedLimit)
            return TooLarge(source);
    }
    return static_cast<zip_int64_t>(room - stream.avail_out);
}

// Fills data with the next deflated bytes of a file read whole at the first call; 0 after the
// last.
zip_int64_t ReadDeflatedWhole(PackSource& source, void* data, zip_uint64_t length)
{
    std::vector<unsigned char>& deflated = t_deflater.WholeOutput();
    if (!source.complete) {
        // Sized by the open; the read goes no further, and a file that shrank ends early.
        std::vector<unsigned char>& bytes = t_deflater.WholeInput();
        bytes.resize(static_cast<size_t>(source.opened.st_size));
        size_t have = 0;
        for (;;) {
            const zip_int64_t got = ReadPlain(source, bytes.data() + have, bytes.size() - have);
            if (got < 0)
                return -1;
            if (got == 0)
                break;
            have += static_cast<size_t>(got);
        }
        source.crc = libdeflate_crc32(source.crc, bytes.data(), have);
        libdeflate_compressor* compressor = t_deflater.Whole();
        if (compressor == nullptr) {
            zip_error_set(&source.error, ZIP_ER_MEMORY, 0);
            return -1;
        }
        deflated.resize(libdeflate_deflate_compress_bound(compressor, have));
        const size_t size = libdeflate_deflate_compress(compressor, bytes.data(), have,
                                                        deflated.data(), deflated.size());
        if (size == 0) {
            zip_error_set(&source.error, ZIP_ER_INTERNAL, 0);
            return -1;
        }
        deflated.resize(size);
        if (size > source.deflatedLimit)
            return TooLarge(source);
    }
    const size_t count = static_cast<size_t>(
        std::min<zip_uint64_t>(length, deflated.size() - source.wholeHanded));
    std::memcpy(data, deflated.data() + source.wholeHanded, count);
    source.wholeHanded += count;
    if (source.wholeHanded == deflated.size()) {
        source.finished = true;
        source.deflatedSize = deflated.size();
    }
    return static_cast<zip_int64_t>(count);
}

zip_int64_t PackSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd)
{
    auto* source = static_cast<PackSource*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        return OpenPass(*source) ? 0 : -1;
    case ZIP_SOURCE_READ:
        if (!source->deflate)
            return ReadPlain(*source, data, length);
        return source->whole ? ReadDeflatedWhole(*source, data, length)
                             : ReadDeflated(*source, data, length);
    case ZIP_SOURCE_CLOSE:
        if (source->fd >= 0)
            ::close(source->fd);
        source->fd = -1;
        return 0;
    case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&source->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        // The size of the open (the writer plans the entry by it), the bytes read once known.
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = source->complete ? source->bytesRead
                                    : static_cast<zip_uint64_t>(source->opened.st_size);
        st->mtime = source->opened.st_mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        if (source->deflate) {
            st->comp_method = ZIP_CM_DEFLATE;
            st->valid |= ZIP_STAT_COMP_METHOD;
            if (source->finished) {
                st->crc = static_cast<zip_uint32_t>(source->crc);
                st->comp_size = source->deflatedSize;
                st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
            }
        }
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The writer's output: the package itself, created at its final name (a name no record points
// to until the package is handed on, and one the run's end sweeps if the service stops
// halfway), written through a buffer. The writer's own file output goes through a stdio
// stream of 4 KiB writes, a temporary name, a rename and a mode change: per package, more
// system calls than a small file's packing itself costs.
constexpr size_t kPackageWriteBuffer = 128 * 1024;

struct PackageOutput {
    std::string path;
    int fd = -1;
    std::vector<unsigned char> buffer;
    uint64_t bufferStart = 0; // the package offset of buffer[0]
    uint64_t position = 0;    // where the next write goes
    uint64_t size = 0;        // bytes of the package so far
    zip_error_t error{};

    PackageOutput() { zip_error_init(&error); }
    PackageOutput(const PackageOutput&) = delete;
    PackageOutput& operator=(const PackageOutput&) = delete;
    ~PackageOutput()
    {
        if (fd >= 0)
            ::close(fd);
        zip_error_fini(&error);
    }
};

bool FlushOutput(PackageOutput& out)
{
    size_t done = 0;
    while (done < out.buffer.size()) {
        const ssize_t n = ::pwrite(out.fd, out.buffer.data() + done, out.buffer.size() - done,
                                   static_cast<off_t>(out.bufferStart + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            zip_error_set(&out.error, ZIP_ER_WRITE, n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    out.buffer.clear();
    out.bufferStart = out.position;
    return true;
}

zip_int64_t WriteOutput(PackageOutput& out, const void* data, zip_uint64_t length)
{
    // Bytes that do not follow the buffered ones (a header written again after a seek) start
    // a new buffer.
    if (out.position != out.bufferStart + out.buffer.size() ||
        out.buffer.size() + length > kPackageWriteBuffer) {
        if (!FlushOutput(out))
            return -1;
        out.bufferStart = out.position;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (length >= kPackageWriteBuffer) {
        out.buffer.assign(bytes, bytes + length); // one write of its own
        out.position += length;
        if (!FlushOutput(out))
            return -1;
    } else {
        out.buffer.insert(out.buffer.end(), bytes, bytes + length);
        out.position += length;
    }
    out.size = std::max(out.size, out.position);
    return static_cast<zip_int64_t>(length);
}

void CloseOutput(PackageOutput& out, bool keep)
{
    if (out.fd >= 0)
        ::close(out.fd);
    out.fd = -1;
    out.buffer.clear();
    if (!keep)
        ::unlink(out.path.c_str());
}

zip_int64_t PackageOutputCallback(void* state, void* data, zip_uint64_t length,
                                  zip_source_cmd_t cmd)
{
    auto* out = static_cast<PackageOutput*>(state);
    switch (cmd) {
    case ZIP_SOURCE_STAT:
        // A new archive: the writer then reads nothing of it.
        zip_error_set(&out->error, ZIP_ER_READ, ENOENT);
        return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
        out->fd = ::open(out->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out->fd < 0) {
            zip_error_set(&out->error, ZIP_ER_OPEN, errno);
            return -1;
        }
        out->buffer.reserve(kPackageWriteBuffer);
        out->buffer.clear();
        out->bufferStart = out->position = out->size = 0;
        return 0;
    case ZIP_SOURCE_WRITE:
        return WriteOutput(*out, data, length);
    case ZIP_SOURCE_SEEK_WRITE: {
        const auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &out->error);
        if (args == nullptr)
            return -1;
        const int64_t base = args->whence == SEEK_SET   ? 0
                             : args->whence == SEEK_CUR ? static_cast<int64_t>(out->position)
                             : args->whence == SEEK_END ? static_cast<int64_t>(out->size)
                                                        : -1;
        if (base < 0 || base + args->offset < 0) {
            zip_error_set(&out->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        out->position = static_cast<uint64_t>(base + args->offset);
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(out->position);
    case ZIP_SOURCE_COMMIT_WRITE: {
        const bool flushed = FlushOutput(*out);
        const bool closed = ::close(out->fd) == 0;
        if (!closed && flushed)
            zip_error_set(&out->error, ZIP_ER_WRITE, errno);
        out->fd = -1;
        if (flushed && closed)
            return 0;
        CloseOutput(*out, false);
        return -1;
    }
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
        CloseOutput(*out, false);
        return 0;
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
        zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&out->error, data, length);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS,
            -1);
    default:
        zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The writer's archive on the package path, or null.
zip_t* OpenPackage(PackageOutput& out)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_function_create(PackageOutputCallback, &out, &error);
    zip_t* archive = nullptr;
    if (target != nullptr) {
        archive = zip_open_from_source(target, ZIP_CREATE | ZIP_EXCL, &error);
        if (archive == nullptr)
            zip_source_free(target);
    }
    zip_error_fini(&error);
    return archive;
}

// Whether the file's bytes look incompressible, judged by deflating its first kProbeSize
// bytes at the fastest level. Small or unreadable files are left to the normal deflate.
bool LooksIncompressible(int fd, const struct stat& info)
{
    static_assert(kProbeSize <= kReadChunk, "the probe reads into the thread's read buffer");
    if (info.st_size < kProbeFromSize)
        return false;
    unsigned char* probe = t_deflater.Buffer();
    ssize_t got;
    do {
        got = ::pread(fd, probe, kProbeSize, 0);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(kProbeSize))
        return false;
    z_stream* stream = t_deflater.FreshProbe();
    if (stream == nullptr)
        return false;
    std::vector<unsigned char>& out = t_deflater.ProbeOutput();
    out.resize(deflateBound(stream, static_cast<uLong>(kProbeSize)));
    stream->next_in = probe;
    stream->avail_in = static_cast<uInt>(kProbeSize);
    stream->next_out = out.data();
    stream->avail_out = static_cast<uInt>(out.size());
    if (deflate(stream, Z_FINISH) != Z_STREAM_END)
        return false;
    const double packed = static_cast<double>(stream->total_out);
    return packed > kIncompressibleShare * static_cast<double>(kProbeSize);
}

// ---- a package written here ----
//
// A package whose entry fits the 32-bit sizes is written here in the layout libzip gives it
// (one entry, traditional cipher, the CRC and sizes in a trailing descriptor and in the local
// header written again at the end): libzip reads its source 8 KiB at a time and enciphers with
// two calls into zlib per byte, which made the cipher most of a large file's packing.

// Sources up to this size are written here; their entry stays within 32 bits even when
// deflate grows it. Larger ones need the 64-bit extension and go through libzip.
constexpr uint64_t kDirectUpTo = 0xffffffffull - (64ull << 20);
// Bytes read, enciphered and written at a time.
constexpr size_t kPackageChunk = 256 * 1024;
constexpr size_t kCipherHeaderSize = 12;

void Put16(unsigned char*& at, uint32_t value)
{
    *at++ = static_cast<unsigned char>(value & 0xff);
    *at++ = static_cast<unsigned char>((value >> 8) & 0xff);
}

void Put32(unsigned char*& at, uint32_t value)
{
    Put16(at, value & 0xffff);
    Put16(at, value >> 16);
}

struct EntryFields {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint32_t packedSize = 0;
    uint32_t size = 0;
};

// The fields from the version needed on, as the local and the central header share them.
void PutSharedFields(unsigned char*& at, const EntryFields& entry, const std::string& name)
{
    Put16(at, 20); // version needed: deflate and the traditional cipher
    Put16(at, entry.flags);
    Put16(at, entry.method);
    Put16(at, entry.dosTime);
    Put16(at, entry.dosDate);
    Put32(at, entry.crc);
    Put32(at, entry.packedSize);
    Put32(at, entry.size);
    Put16(at, static_cast<uint32_t>(name.size()));
    Put16(at, 0); // extra field
}

size_t LocalHeaderSize(const std::string& name)
{
    return 30 + name.size();
}

void PutLocalHeader(unsigned char* at, const EntryFields& entry, const std::string& name)
{
    Put32(at, 0x04034b50);
    PutSharedFields(at, entry, name);
    std::memcpy(at, name.data(), name.size());
}

// The descriptor, the central record and the end record; returns the bytes put.
size_t PutTrailer(unsigned char* at, const EntryFields& entry, const std::string& name)
{
    unsigned char* const start = at;
    Put32(at, 0x08074b50);
    Put32(at, entry.crc);
    Put32(at, entry.packedSize);
    Put32(at, entry.size);
    const uint32_t centralAt = static_cast<uint32_t>(LocalHeaderSize(name) + entry.packedSize + 16);
    unsigned char* const central = at;
    Put32(at, 0x02014b50);
    Put16(at, 0x033f); // made on Unix by version 6.3
    PutSharedFields(at, entry, name);
    Put16(at, 0);              // comment
    Put16(at, 0);              // disk
    Put16(at, 0);              // internal attributes
    Put32(at, 0100666u << 16); // external attributes: a regular file, mode 0666
    Put32(at, 0);              // the local header's offset
    std::memcpy(at, name.data(), name.size());
    at += name.size();
    const uint32_t centralSize = static_cast<uint32_t>(at - central);
    Put32(at, 0x06054b50);
    Put32(at, 0); // this disk, the central directory's disk
    Put16(at, 1);
    Put16(at, 1);
    Put32(at, centralSize);
    Put32(at, centralAt);
    Put16(at, 0); // comment
    return static_cast<size_t>(at - start);
}

size_t TrailerSize(const std::string& name)
{
    return 16 + 46 + name.size() + 22;
}

// The DOS time and date libzip gives an entry: local time, years before 1980 as 1980,
// 1980-01-01 00:00 when the time cannot be turned.
void DosTimeOf(time_t when, uint16_t& dosTime, uint16_t& dosDate)
{
    struct tm local {
    };
    if (localtime_r(&when, &local) == nullptr) {
        dosDate = (1 << 5) + 1;
        dosTime = 0;
        return;
    }
    if (local.tm_year < 80)
        local.tm_year = 80;
    dosDate = static_cast<uint16_t>(((local.tm_year + 1900 - 1980) << 9) +
                                    ((local.tm_mon + 1) << 5) + local.tm_mday);
    dosTime =
        static_cast<uint16_t>((local.tm_hour << 11) + (local.tm_min << 5) + (local.tm_sec >> 1));
}

// The entry's fields known before its data: flags, method, time.
EntryFields EntryOf(const PackSource& source, const std::string& name)
{
    EntryFields entry;
    // UTF-8 flag only for a name beyond ASCII, as libzip sets it.
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    entry.flags = ascii ? 0x0009 : 0x0809;
    entry.method = source.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    DosTimeOf(source.opened.st_mtime, entry.dosTime, entry.dosDate);
    return entry;
}

// The entry's 12-byte cipher header at `at`, enciphered; false when no random bytes came.
bool PutCipherHeader(unsigned char* at, const EntryFields& entry, PackageCipherKeys& keys)
{
    if (RAND_bytes(at, static_cast<int>(kCipherHeaderSize - 1)) != 1)
        return false;
    // With the CRC not known before the data, the check byte is the DOS time's high byte.
    at[kCipherHeaderSize - 1] = static_cast<unsigned char>(entry.dosTime >> 8);
    keys.Encipher(at, kCipherHeaderSize);
    return true;
}

// Stored files from this size on are digested on a thread of their own while the writer
// enciphers: the MD5 and the CRC together cost about half as much as the cipher.
constexpr uint64_t kDigestAsideFrom = 8 * 1024 * 1024;

// Packs the source into a new file at packagePath; false (the file removed) when it cannot be
// read or written, the source changed, or the progress asked to give up.
bool WriteDirectPackage(PackSource& source, const std::string& packagePath, const std::string& name,
                        const std::string& password, MyZipProgress& progress)
{
    const int fd = ::open(packagePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    EntryFields entry = EntryOf(source, name);

    std::vector<unsigned char>& bytes = t_deflater.PackageBytes();
    const size_t headerSize = LocalHeaderSize(name);
    bytes.resize(std::max(kPackageChunk, headerSize + kCipherHeaderSize + TrailerSize(name)));
    // The local header goes in again at the end, with the CRC and sizes.
    PutLocalHeader(bytes.data(), entry, name);
    size_t used = headerSize;
    PackageCipherKeys keys(password);
    if (!PutCipherHeader(bytes.data() + used, entry, keys)) {
        ::close(fd);
        ::unlink(packagePath.c_str());
        return false;
    }
    used += kCipherHeaderSize;

    uint32_t crc = 0;
    uint64_t packed = kCipherHeaderSize;
    long long written = 0;
    // A large stored file is read into two pieces in turn: one is digested while the other
    // is enciphered into the package bytes.
    // The pieces and the digest outlive the digest's thread.
    std::vector<unsigned char> pieces[2];
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(nullptr, EVP_MD_CTX_free);
    bool digested = true;
    uint32_t asideCrc = 0;
    std::unique_ptr<AsideWorker> aside;
    size_t piece = 0;
    if (!source.deflate && static_cast<uint64_t>(source.opened.st_size) >= kDigestAsideFrom) {
        digest.reset(EVP_MD_CTX_new());
        digested = digest && EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) == 1;
        aside = std::make_unique<AsideWorker>([&](const unsigned char* data, size_t length) {
            digested = digested && EVP_DigestUpdate(digest.get(), data, length) == 1;
            asideCrc = libdeflate_crc32(asideCrc, data, length);
        });
        source.digestedElsewhere = true;
        pieces[0].resize(kPackageChunk);
        pieces[1].resize(kPackageChunk);
    }
    bool ok = PackSourceCallback(&source, nullptr, 0, ZIP_SOURCE_OPEN) == 0;
    while (ok) {
        if (progress.QueryAbort() != 0) {
            ok = false;
            break;
        }
        if (used == bytes.size()) {
            ok = WriteAllAt(fd, bytes.data(), used, written);
            written += static_cast<long long>(used);
            used = 0;
            if (!ok)
                break;
        }
        unsigned char* fresh = bytes.data() + used;
        const size_t room = bytes.size() - used;
        if (aside) {
            const zip_int64_t got = PackSourceCallback(&source, pieces[piece].data(),
                                                       std::min(room, kPackageChunk),
                                                       ZIP_SOURCE_READ);
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            const size_t count = static_cast<size_t>(got);
            aside->Add(pieces[piece].data(), count);
            keys.Encipher(pieces[piece].data(), fresh, count);
            piece ^= 1;
            used += count;
            packed += count;
            continue;
        }
        const zip_int64_t got = PackSourceCallback(&source, fresh, room, ZIP_SOURCE_READ);
        if (got < 0) {
            ok = false;
        } else if (got == 0) {
            break;
        } else {
            const size_t count = static_cast<size_t>(got);
            if (!source.deflate)
                crc = libdeflate_crc32(crc, fresh, count);
            keys.Encipher(fresh, count);
            used += count;
            packed += count;
        }
    }
    if (aside) {
        aside->Wait();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned mdLength = 0;
        if (digested && EVP_DigestFinal_ex(digest.get(), md, &mdLength) == 1)
            source.signature = Util_DigestText(md, mdLength);
        else
            ok = false;
        crc = asideCrc;
    }
    ok = ok && source.complete && !source.changed && (!source.deflate || source.finished) &&
         packed <= 0xffffffffull && source.bytesRead <= 0xffffffffull;
    if (ok) {
        entry.crc = source.deflate ? source.crc : crc;
        entry.packedSize = static_cast<uint32_t>(packed);
        entry.size = static_cast<uint32_t>(source.bytesRead);
        if (bytes.size() - used < TrailerSize(name)) {
            ok = WriteAllAt(fd, bytes.data(), used, written);
            written += static_cast<long long>(used);
            used = 0;
        }
    }
    if (ok) {
        used += PutTrailer(bytes.data() + used, entry, name);
        ok = WriteAllAt(fd, bytes.data(), used, written);
        PutLocalHeader(bytes.data(), entry, name);
        ok = ok && WriteAllAt(fd, bytes.data(), headerSize, 0);
    }
    PackSourceCallback(&source, nullptr, 0, ZIP_SOURCE_CLOSE);
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(packagePath.c_str());
    if (bytes.capacity() > 2 * kPackageChunk)
        std::vector<unsigned char>().swap(bytes);
    return ok;
}

// The entry's CRC and the file's digest, read once before its package is written: the package's
// first bytes and its upload's requests carry them. The digest runs beside the CRC. False when
// the file cannot be read, changed meanwhile, or the progress asked to give up.
bool DigestBeforehand(PackSource& source, MyZipProgress& progress, uint32_t& crc,
                      std::u16string& signature)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool digested = digest && EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) == 1;
    {
        AsideWorker aside([&](const unsigned char* data, size_t length) {
            digested = digested && EVP_DigestUpdate(digest.get(), data, length) == 1;
        });
        std::vector<unsigned char> pieces[2] = {std::vector<unsigned char>(kPackageChunk),
                                                std::vector<unsigned char>(kPackageChunk)};
        const uint64_t size = static_cast<uint64_t>(source.opened.st_size);
        crc = 0;
        size_t piece = 0;
        for (uint64_t at = 0; at < size; piece ^= 1) {
            if (progress.QueryAbort() != 0)
                return false;
            ssize_t got;
            do {
                got = ::pread(source.fd, pieces[piece].data(),
                              static_cast<size_t>(std::min<uint64_t>(kPackageChunk, size - at)),
                              static_cast<off_t>(at));
            } while (got < 0 && errno == EINTR);
            if (got <= 0)
                return false;
            aside.Add(pieces[piece].data(), static_cast<size_t>(got));
            crc = libdeflate_crc32(crc, pieces[piece].data(), static_cast<size_t>(got));
            at += static_cast<uint64_t>(got);
        }
        aside.Wait();
    }
    source.bytesRead = static_cast<uint64_t>(source.opened.st_size);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLength = 0;
    source.changed = SourceChanged(source);
    if (!digested || EVP_DigestFinal_ex(digest.get(), md, &mdLength) != 1 || source.changed)
        return false;
    signature = Util_DigestText(md, mdLength);
    return true;
}

// Writes a stored file's package from its start on while its upload reads it: the file read
// once beforehand for the CRC and digest, the local header written whole at once, the package
// handed over with its final size, then the rest written and shown as it goes. The bytes are
// those WriteDirectPackage writes. False (the file removed, the growth ended) when the file
// cannot be read or written, changed between or during the reads, or the progress asked to give
// up; result describes the package once handed over.
bool WriteStreamedPackage(PackSource& source, const std::string& packagePath,
                          const std::string& name, const std::string& password,
                          MyZipProgress& progress, const PackageHandOver& handOver,
                          ZipPackageResult& result)
{
    uint32_t expectedCrc = 0;
    std::u16string signature;
    if (!DigestBeforehand(source, progress, expectedCrc, signature))
        return false;
    const int fd = ::open(packagePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    EntryFields entry = EntryOf(source, name);
    const uint64_t size = static_cast<uint64_t>(source.opened.st_size);
    entry.crc = expectedCrc;
    entry.packedSize = static_cast<uint32_t>(size + kCipherHeaderSize);
    entry.size = static_cast<uint32_t>(size);
    const size_t headerSize = LocalHeaderSize(name);
    const uint64_t packageSize = headerSize + entry.packedSize + TrailerSize(name);

    std::vector<unsigned char>& bytes = t_deflater.PackageBytes();
    bytes.resize(std::max(kPackageChunk, headerSize + kCipherHeaderSize + TrailerSize(name)));
    PutLocalHeader(bytes.data(), entry, name);
    size_t used = headerSize;
    PackageCipherKeys keys(password);
    bool ok = PutCipherHeader(bytes.data() + used, entry, keys);
    used += kCipherHeaderSize;
    long long written = 0;
    ok = ok && WriteAllAt(fd, bytes.data(), used, written);
    written += static_cast<long long>(used);
    used = 0;

    auto growth = std::make_shared<PackageGrowth>(packageSize);
    growth->Written(static_cast<uint64_t>(written));
    if (ok) {
        ZipPackageResult described = result;
        described.value = kZipSucceeded;
        described.signature = signature;
        described.packageSize = packageSize;
        described.sourceSize = size;
        described.sourceModifyTime = static_cast<int64_t>(source.opened.st_mtim.tv_sec);
        result.handedOver = handOver(described, growth);
    }

    // The second read: the bytes enciphered must be those digested.
    source.digestedElsewhere = true;
    ok = ok && PackSourceCallback(&source, nullptr, 0, ZIP_SOURCE_OPEN) == 0;
    uint32_t crc = 0;
    while (ok) {
        if (progress.QueryAbort() != 0) {
            ok = false;
            break;
        }
        const zip_int64_t got = PackSourceCallback(&source, bytes.data(), kPackageChunk,
                                                   ZIP_SOURCE_READ);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        const size_t count = static_cast<size_t>(got);
        crc = libdeflate_crc32(crc, bytes.data(), count);
        keys.Encipher(bytes.data(), count);
        ok = WriteAllAt(fd, bytes.data(), count, written);
        written += static_cast<long long>(count);
        growth->Written(static_cast<uint64_t>(written));
    }
    ok = ok && source.complete && !source.changed && crc == expectedCrc;
    if (ok) {
        used = PutTrailer(bytes.data(), entry, name);
        ok = WriteAllAt(fd, bytes.data(), used, written);
    }
    PackSourceCallback(&source, nullptr, 0, ZIP_SOURCE_CLOSE);
    ok = ::close(fd) == 0 && ok;
    if (ok) {
        source.signature = signature;
        growth->End(PackageGrowth::State::Whole);
    } else {
        // Ended before the file goes: the upload reads nothing more of it.
        growth->End(progress.QueryAbort() != 0 ? PackageGrowth::State::Stopped
                                               : PackageGrowth::State::Failed);
        ::unlink(packagePath.c_str());
    }
    if (bytes.capacity() > 2 * kPackageChunk)
        std::vector<unsigned char>().swap(bytes);
    return ok;
}

int CancelCallback(zip_t*, void* state)
{
    return static_cast<MyZipProgress*>(state)->QueryAbort();
}

// The failure value once a write failed.
int WriteFailure(const std::u16string& fullPath, const std::string& top)
{
    if (fullPath.size() > kLongPathUnits)
        return kZipPathTooLong;
    const std::string path = ToUtf8(fullPath);
    const int fd = OpenRegularFileForRead(path, top);
    if (fd < 0)
        return kZipOtherFailure;
    ::close(fd);
    return IsFileFreeToRead(path, top) ? kZipOtherFailure : kZipFileInUse;
}

// The result once the package was written (or not).
ZipPackageResult& Finish(ZipPackageResult& result, const PackSource& source, bool written,
                         const std::u16string& fullPath, uint64_t packageLimit)
{
    const std::string packagePath = ToUtf8(result.packagePath);
    if (!written || !source.complete || source.changed) {
        ::unlink(packagePath.c_str());
        result.value = source.tooLarge  ? kZipPackageTooLarge
                       : source.changed ? kZipSourceChanged
                                        : WriteFailure(fullPath, source.top);
        if (source.tooLarge)
            result.sourceSize = source.bytesRead;
        result.packagePath.clear();
        return result;
    }
    struct stat info {
    };
    if (::lstat(packagePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        result.value = kZipFileInUse;
        result.packagePath.clear();
        return result;
    }
    // Within a few hundred bytes of the limit, the headers decide.
    if (static_cast<uint64_t>(info.st_size) > packageLimit) {
        ::unlink(packagePath.c_str());
        result.value = kZipPackageTooLarge;
        result.sourceSize = source.bytesRead;
        result.packagePath.clear();
        return result;
    }
    result.signature = source.signature;
    result.packageSize = static_cast<uint64_t>(info.st_size);
    result.sourceSize = source.bytesRead;
    result.sourceModifyTime = static_cast<int64_t>(source.opened.st_mtim.tv_sec);
    result.value = kZipSucceeded;
    return result;
}

} // namespace

std::u16string Util_NextPackagePath(const std::string& dataFolder, const std::u16string& fileName)
{
    const size_t dot = fileName.rfind(u'.');
    const std::string base =
        ToUtf8(dot == std::u16string::npos ? fileName : fileName.substr(0, dot));
    const std::string folder = FolderWithoutSlash(dataFolder);
    for (;;) {
        const std::string suffix = "_" + std::to_string(++g_packageCounter) + ".zip";
        const std::string name = CutUtf8(base, kMaxNameBytes - suffix.size()) + suffix;
        const std::string path = folder + "/" + name;
        struct stat info {
        };
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT)
            return ToUtf16(path);
    }
}

bool Util_IsPackagePath(const std::u16string& path, const std::string& dataFolder)
{
    const std::string text = ToUtf8(path);
    const std::string folder = FolderWithoutSlash(dataFolder) + "/";
    if (text.size() <= folder.size() || text.compare(0, folder.size(), folder) != 0)
        return false;
    const std::string name = text.substr(folder.size());
    if (name.find('/') != std::string::npos || name.size() < 6 ||
        name.compare(name.size() - 4, 4, ".zip") != 0)
        return false;
    const size_t underscore = name.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 >= name.size() - 4)
        return false;
    for (size_t i = underscore + 1; i < name.size() - 4; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

ZipPackageResult ZipFileWithPassword(const std::string& dataFolder, const std::u16string& fileName,
                                     const std::u16string& fullPath,
                                     const std::u16string& zipPassword, MyZipProgress& progress,
                                     const std::u16string& topFolder, bool lockedTest,
                                     uint64_t packageLimit, const PackageHandOver& handOver)
{
    ZipPackageResult result;
    if (zipPassword.empty())
        return result; // never a package without a password
    if (!Util_CreateDirectoryTree(dataFolder, true))
        return result;
    result.packagePath = Util_NextPackagePath(dataFolder, fileName);
    const std::string packagePath = ToUtf8(result.packagePath);

    PackSource source;
    source.path = ToUtf8(fullPath);
    source.top = ToUtf8(topFolder);
    // One descriptor serves the writer's questions, the probe and the first pass.
    source.fd = OpenRegularFileForRead(source.path, source.top);
    if (source.fd < 0 || ::fstat(source.fd, &source.opened) != 0) {
        // The locked-file test counts a file it cannot open as held by another program.
        result.value = lockedTest ? kZipFileInUse : WriteFailure(fullPath, source.top);
        result.packagePath.clear();
        return result;
    }
    if (lockedTest && !IsFreeToRead(source.fd)) {
        result.value = kZipFileInUse;
        result.packagePath.clear();
        return result;
    }
    source.unread = true;
    // Bytes that do not shrink, and an empty file, are stored as they are; the rest is deflated.
    const bool store = source.opened.st_size == 0 || LooksIncompressible(source.fd, source.opened);
    source.deflate = !store;
    // The entry's bytes follow the cipher header: a stored file that cannot fit is refused
    // before its package is made; deflated bytes are counted as they come.
    const uint64_t entryLimit =
        packageLimit > kCipherHeaderSize ? packageLimit - kCipherHeaderSize : 0;
    if (store && static_cast<uint64_t>(source.opened.st_size) > entryLimit) {
        result.value = kZipPackageTooLarge;
        result.packagePath.clear();
        return result;
    }
    source.deflatedLimit = entryLimit;

    const std::string entryName = ToUtf8(fileName);
    const std::string password = ToUtf8(zipPassword);
    if (store && handOver && static_cast<uint64_t>(source.opened.st_size) <= kDirectUpTo) {
        source.digest = EVP_MD_CTX_new();
        const bool written = source.digest != nullptr &&
                             WriteStreamedPackage(source, packagePath, entryName, password,
                                                  progress, handOver, result);
        return Finish(result, source, written, fullPath, packageLimit);
    }
    if (static_cast<uint64_t>(source.opened.st_size) <= kDirectUpTo) {
        source.digest = EVP_MD_CTX_new();
        const bool written = source.digest != nullptr &&
                             WriteDirectPackage(source, packagePath, entryName, password, progress);
        t_deflater.TrimWholeBuffers();
        return Finish(result, source, written, fullPath, packageLimit);
    }

    PackageOutput output;
    output.path = packagePath;
    zip_t* archive = OpenPackage(output);
    if (archive == nullptr) {
        result.packagePath.clear();
        return result;
    }
    source.digest = EVP_MD_CTX_new();
    zip_source_t* zipSource = source.digest != nullptr
                                  ? zip_source_function(archive, PackSourceCallback, &source)
                                  : nullptr;
    zip_int64_t index = -1;
    if (zipSource != nullptr) {
        index = zip_file_add(archive, entryName.c_str(), zipSource, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            zip_source_free(zipSource);
    }
    bool written =
        index >= 0 &&
        (!store || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                            0) == 0) &&
        zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE,
                                password.c_str()) == 0 &&
        zip_register_cancel_callback_with_state(archive, CancelCallback, nullptr, &progress) == 0;
    if (written && zip_close(archive) == 0) {
        archive = nullptr;
    } else {
        written = false;
    }
    if (archive != nullptr)
        zip_discard(archive);
    t_deflater.TrimWholeBuffers();
    return Finish(result, source, written, fullPath, packageLimit);
}

bool Util_IsWholePackage(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto get = [](const unsigned char* at, int bytes) {
        uint32_t value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = (value << 8) | at[i];
        return value;
    };
    auto readAt = [fd](unsigned char* into, size_t size, uint64_t at) {
        return ReadAllAt(fd, into, size, static_cast<long long>(at));
    };
    struct stat info {
    };
    unsigned char end[22];
    unsigned char central[46];
    unsigned char local[30];
    bool whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 22 + 46 + 30 &&
                 readAt(end, sizeof(end), static_cast<uint64_t>(info.st_size) - sizeof(end));
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // One entry: the end record where the file ends, the central record it names, the local
    // header at the start, and the entry's data between them as long as the records say.
    whole = whole && get(end, 4) == 0x06054b50 && get(end + 8, 2) == 1 && get(end + 10, 2) == 1 &&
            get(end + 20, 2) == 0 &&
            uint64_t{get(end + 16, 4)} + get(end + 12, 4) + sizeof(end) == size;
    const uint64_t centralAt = whole ? get(end + 16, 4) : 0;
    whole = whole && readAt(central, sizeof(central), centralAt) && get(central, 4) == 0x02014b50 &&
            get(central + 42, 4) == 0 && readAt(local, sizeof(local), 0) &&
            get(local, 4) == 0x04034b50 && get(local + 26, 2) == get(central + 28, 2);
    if (whole) {
        const uint64_t packed = get(central + 20, 4);
        const uint64_t dataEnd = 30 + uint64_t{get(local + 26, 2)} + get(local + 28, 2) + packed;
        // Sizes in a 64-bit extension are not looked into; the records around them were.
        whole = packed == 0xffffffffu || dataEnd <= centralAt;
    }
    ::close(fd);
    return whole;
}

void Util_DeleteTempZipFiles(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const std::string prefix = FolderWithoutSlash(folder) + "/";
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
            struct stat info {
            };
            if (::lstat((prefix + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
                doomed.push_back(prefix + name);
        }
    }
    ::closedir(dir);
    for (const std::string& path : doomed)
        ::unlink(path.c_str());
}
