/*
 * Takes one encrypted zip entry out of a package that another thread is still writing. Start makes
 * the follower and its thread; ThreadFunc runs Follow, which parses the local header and then lets
 * a PackageEntryReader pull the packed bytes through Fetch. Fetch reads no further than
 * WrittenPackage says is written, and waits there for more. The plain pieces go to an AsideWorker
 * to be written and digested, and the result reaches Take under m_lock. The read position and
 * m_seen belong to the thread and need no lock; Stop reaches it through an atomic flag and the
 * shared WrittenPackage.
 */
#include "operations/package_follower.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "foundation/thread_lib.h"
#include "operations/aside_worker.h"
#include "operations/file_access.h"
#include "operations/package_entry_reader.h"
#include "operations/restore_placing.h"
#include "platform/event_log.h"
#include "platform/fd_io.h"
#include "platform/utf16.h"

using velmo::platform::ToUtf8;

// Named apart: the folder's files are compiled together.
namespace package_follower_parts
{

constexpr size_t kFollowedLocalHeader = 30;
constexpr uint64_t kFollowedCipherHeader = 12;
constexpr size_t kPiece = 256 * 1024;

uint16_t Le16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint32_t Le32(const uint8_t* at)
{
    // Widened before the shift: a high half of 0x8000 or more, moved up 16 bits, would not fit the
    // int that uint16_t is promoted to.
    return Le16(at) | (static_cast<uint32_t>(Le16(at + 2)) << 16);
}

uint64_t Le64(const uint8_t* at)
{
    return Le32(at) | (static_cast<uint64_t>(Le32(at + 4)) << 32);
}

// What the local header at the package's start tells of its entry.
struct LocalEntry {
    bool deflated = false;
    uint8_t checks[2] = {0, 0}; // the cipher header's last byte: the CRC's or the time's high byte
    std::optional<uint64_t> packedSize; // the cipher header included
    std::optional<uint64_t> size;
};

// Reads the local header's fields; nothing for a shape that is not followed.
std::optional<LocalEntry> ParseLocalHeader(const uint8_t* header, const std::vector<uint8_t>& extra)
{
    if (Le32(header) != 0x04034b50)
        return std::nullopt;
    const uint16_t flags = Le16(header + 6);
    const uint16_t method = Le16(header + 8);
    // Encrypted, and not by the strong scheme.
    if ((flags & 0x0001) == 0 || (flags & 0x0040) != 0 ||
        (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE))
        return std::nullopt;
    LocalEntry entry;
    entry.deflated = method == ZIP_CM_DEFLATE;
    const uint32_t crc = Le32(header + 14);
    entry.checks[0] = static_cast<uint8_t>(crc >> 24);
    entry.checks[1] = static_cast<uint8_t>(Le16(header + 10) >> 8);
    uint64_t packed = Le32(header + 18);
    uint64_t size = Le32(header + 22);
    // The 64-bit sizes stand in the extra field when the header's say so: size first.
    if (packed == 0xFFFFFFFFu || size == 0xFFFFFFFFu) {
        // A field is a two-byte id, a two-byte length and its body. A length that runs past the
        // end stops the walk, and a size still at 0xFFFFFFFF then counts as not said. A step is at
        // least 4 bytes, so an empty field cannot hold the loop.
        for (size_t at = 0; at + 4 <= extra.size();) {
            const uint16_t id = Le16(&extra[at]);
            const size_t length = Le16(&extra[at + 2]);
            if (at + 4 + length > extra.size())
                break;
            if (id == 0x0001) {
                size_t field = at + 4;
                // A 64-bit size is looked for just when its header field is all ones. With both
                // all ones, packed is read 8 bytes into the body; with packed alone, at the body's
                // start.
                if (size == 0xFFFFFFFFu && field + 8 <= at + 4 + length) {
                    size = Le64(&extra[field]);
                    field += 8;
                }
                if (packed == 0xFFFFFFFFu && field + 8 <= at + 4 + length)
                    packed = Le64(&extra[field]);
            }
            at += 4 + length;
        }
    }
    // With a trailing descriptor the header may hold no sizes.
    const bool unsaid = (flags & 0x0008) != 0 && packed == 0;
    // Less than 12 bytes cannot hold the cipher header. Left unset here, such a size cannot make
    // the subtraction in Follow wrap.
    if (!unsaid && packed != 0xFFFFFFFFu && packed >= kFollowedCipherHeader)
        entry.packedSize = packed;
    if (!unsaid && size != 0xFFFFFFFFu)
        entry.size = size;
    // A stored entry's end is known only from its size.
    if (!entry.deflated && (!entry.packedSize || !entry.size ||
                            *entry.packedSize != *entry.size + kFollowedCipherHeader))
        return std::nullopt;
    return entry;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace package_follower_parts

using namespace package_follower_parts;

std::shared_ptr<PackageFollower> PackageFollower::Start(const PlacingRequest& request,
                                                        OwnedFd package,
                                                        std::shared_ptr<WrittenPackage> written)
{
    std::shared_ptr<PackageFollower> follower(
        new PackageFollower(request, std::move(package), std::move(written)));
    // The thread gets a bare pointer and does not keep the follower alive, so the destructor has
    // to join it.
    PackageFollower* raw = follower.get();
    const uint32_t id = ThreadLib::Create(ThreadFunc, raw, [raw] { raw->Stop(); });
    if (id == 0)
        return nullptr;
    // Kept before Resume, so that the destructor also waits for the thread when Resume fails.
    raw->m_thread = id;
    ThreadLib::SetName(u"CRestoreManager::Package Follower Thread", id);
    if (!ThreadLib::Resume(id)) {
        // Stopped at its gate, it never runs; the follower waits for it to go.
        ThreadLib::Kill(id);
        return nullptr;
    }
    return follower;
}

PackageFollower::PackageFollower(const PlacingRequest& request, OwnedFd package,
                                 std::shared_ptr<WrittenPackage> written)
    : m_root(request.root), m_caller(request.caller), m_targetPath(request.targetPath),
      m_password(ToUtf8(request.zipPassword)), m_listedSize(request.fileSize),
      m_package(std::move(package)), m_written(std::move(written))
{
}

PackageFollower::~PackageFollower()
{
    // Stopped first, or the join could last as long as a stalled download.
    Stop();
    if (m_thread == 0)
        return;
    // A join that times out is reported and tried again: returning would free members the thread
    // still uses.
    while (!ThreadLib::Join(m_thread, 60000)) {
        velmo::platform::ReportEvent("Velmo Backup Service", velmo::platform::EventType::Warning,
                                     "Package follower: still waiting for its thread to end");
    }
}

void PackageFollower::Stop()
{
    // The flag is for a thread between reads, Abandon for one waiting in WaitBeyond.
    m_stop = true;
    m_written->Abandon();
}

std::optional<PackageFollower::Unpacked> PackageFollower::Take()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_ended.wait(lock, [this] { return m_done; });
    // The entry and its descriptor are moved out, so call Take once.
    return std::move(m_result);
}

unsigned PackageFollower::ThreadFunc(void* argument)
{
    auto* follower = static_cast<PackageFollower*>(argument);
    std::optional<Unpacked> result = follower->Follow();
    std::lock_guard<std::mutex> lock(follower->m_lock);
    // Set under the lock before m_done, and for a failed run too, so Take does not wait in vain.
    follower->m_result = std::move(result);
    follower->m_done = true;
    follower->m_ended.notify_all();
    return 0;
}

int64_t PackageFollower::Fetch(uint8_t* data, size_t length)
{
    for (;;) {
        if (m_stop.load() || m_seen.abandoned)
            return -1;
        if (m_offset < m_seen.written) {
            // Cut to what is written, as the file may already be longer than that. At offset 40000
            // with 40960 written, a request for 262144 bytes reads 960.
            const size_t asked = static_cast<size_t>(
                std::min<uint64_t>(length, m_seen.written - m_offset));
            const ssize_t got = pread(m_package.Get(), data, asked, static_cast<off_t>(m_offset));
            if (got < 0 && errno == EINTR)
                continue;
            // An early end of file is a failure here: a 0 passed on would look like the package's
            // whole end.
            if (got <= 0)
                return -1;
            m_offset += static_cast<uint64_t>(got);
            return got;
        }
        // Looked at after the written bytes are used up, so the last ones are still handed out
        // when the download has ended.
        if (m_seen.ended)
            return m_seen.whole ? 0 : -1;
        m_seen = m_written->WaitBeyond(m_offset);
    }
}

bool PackageFollower::FetchAll(uint8_t* data, size_t length)
{
    for (size_t have = 0; have < length;) {
        const int64_t got = Fetch(data + have, length - have);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

std::optional<PackageFollower::Unpacked> PackageFollower::Follow()
{
    uint8_t header[kFollowedLocalHeader];
    if (!FetchAll(header, sizeof header))
        return std::nullopt;
    // At most 65535 + 65535 bytes. The name is not used, but reading past it leaves m_offset at
    // the cipher header, where the reader must begin.
    std::vector<uint8_t> nameAndExtra(Le16(header + 26) + size_t{Le16(header + 28)});
    if (!FetchAll(nameAndExtra.data(), nameAndExtra.size()))
        return std::nullopt;
    const std::vector<uint8_t> extra(nameAndExtra.begin() + Le16(header + 26), nameAndExtra.end());
    const std::optional<LocalEntry> entry = ParseLocalHeader(header, extra);
    if (!entry || (entry->size && !Util_EntrySizeMatchesList(*entry->size, m_listedSize)))
        return std::nullopt;
    // A deflated entry of no said size is taken up to the listed size: the placing checks it
    // against the package's directory and the list.
    const uint64_t most = entry->size ? *entry->size : m_listedSize;

    std::u16string folderPath;
    std::string targetName;
    if (!Util_SplitFilePath(m_targetPath, folderPath, targetName))
        return std::nullopt;
    OwnedFd folder = OpenRestoreFolder(m_root, m_caller, folderPath, false);
    if (!folder.Valid())
        return std::nullopt;
    Unpacked unpacked;
    // Made through the opened folder, so the path is not resolved again. Without a name, the file
    // vanishes when its descriptor closes, which covers the failing returns below.
    unpacked.file = OwnedFd(openat(folder.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!unpacked.file.Valid())
        return std::nullopt;
    unpacked.method = entry->deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;

    PackageEntryReader reader;
    // A packed size of 1012 leaves 1000 bytes of data. An unsaid one occurs here just for deflated
    // entries, whose stream marks its own end.
    const uint64_t rawSize =
        entry->packedSize ? *entry->packedSize - kFollowedCipherHeader : UINT64_MAX;
    if (!reader.OpenRaw([this](uint8_t* data, size_t length) { return Fetch(data, length); },
                        rawSize, entry->deflated, m_password, entry->checks[0],
                        entry->checks[1]))
        return std::nullopt;

    std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1)
        return std::nullopt;
    // One piece is written aside while the reader fills the other; this relies on no more than one
    // piece being aside at a time.
    std::vector<char> pieces[2] = {std::vector<char>(kPiece), std::vector<char>(kPiece)};
    std::atomic<bool> failed{false};
    bool whole = false;
    {
        // The write and the digest go aside while the next piece is deciphered.
        const int out = unpacked.file.Get();
        AsideWorker aside([&](const unsigned char* data, size_t length) {
            if (failed.load())
                return;
            if (!velmo::platform::WriteAll(out, data, length) ||
                EVP_DigestUpdate(digest.get(), data, length) != 1)
                failed = true;
        });
        size_t which = 0;
        while (!failed.load()) {
            // One byte more than the most still fits a read, so a longer entry shows.
            const uint64_t room = most - unpacked.size + 1;
            // With 1000 bytes allowed and 1000 taken, one byte is asked for: 0 back means the end,
            // 1 makes 1001 and the entry is refused.
            const size_t ask = room < kPiece ? static_cast<size_t>(room) : kPiece;
            const int64_t got = reader.Read(pieces[which].data(), ask);
            if (got == 0) {
                // A said size must be met exactly. The other ways out of the loop leave whole
                // false.
                whole = !entry->size || unpacked.size == *entry->size;
                break;
            }
            if (got < 0 || unpacked.size + static_cast<uint64_t>(got) > most)
                break;
            unpacked.size += static_cast<uint64_t>(got);
            aside.Add(reinterpret_cast<const unsigned char*>(pieces[which].data()),
                      static_cast<size_t>(got));
            which ^= 1;
        }
        // Until this returns the worker may still be changing digest and failed, so both are used
        // below it.
        aside.Wait();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // failed is read again because the last piece may have gone wrong after the loop ended.
    if (!whole || failed.load() || EVP_DigestFinal_ex(digest.get(), md, &length) != 1)
        return std::nullopt;
    unpacked.digest = Util_DigestText(md, length);
    unpacked.crc = reader.Crc();
    return unpacked;
}
