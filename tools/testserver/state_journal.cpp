/*
 * Keeps change records in append-only segment files and reads back those that survived a crash.
 * Old records have to be read before a segment is started, because starting one empties a file of
 * the same name. The byte count of the current segment ties writing together: it grows only after
 * a complete record and is the length a failed write is cut back to. Reading and removal find
 * files through the same name filter, so other files in the folder are left alone.
 */
#include "tools/testserver/state_journal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace testserver
{
namespace
{

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "journal-";
constexpr std::string_view kSuffix = ".log";

uint32_t Crc(std::string_view text)
{
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                       reinterpret_cast<const Bytef*>(text.data()),
                                       static_cast<uInt>(text.size())));
}

// Segment files by their first record number.
std::map<uint64_t, fs::path> Segments(const fs::path& folder)
{
    std::map<uint64_t, fs::path> segments;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // More than 12 characters, so at least one lies between the 8 of the prefix and the 4 of
        // the suffix and the substr length below cannot wrap.
        if (name.size() <= kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        const std::string digits =
            name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        segments[std::strtoull(digits.c_str(), nullptr, 10)] = entry.path();
    }
    return segments;
}

// Reads records from the start of `bytes` until one is torn or damaged.
void ReadRecords(std::string_view bytes, std::vector<StateJournal::Record>* records)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t lineEnd = bytes.find('\n', at);
        if (lineEnd == std::string_view::npos || lineEnd - at > 64)
            return;
        const std::string header(bytes.substr(at, lineEnd - at));
        uint64_t number = 0;
        uint64_t length = 0;
        uint32_t crc = 0;
        int used = 0;
        if (std::sscanf(header.c_str(), "%" SCNu64 " %" SCNu64 " %8" SCNx32 "%n", &number, &length,
                        &crc, &used) != 3 ||
            static_cast<size_t>(used) != header.size())
            return;
        const size_t textStart = lineEnd + 1;
        // The first test keeps the subtraction in the second from wrapping. With 4 bytes left and
        // a length of 4, the first passes and the second finds 0 bytes over, so a missing line end
        // is caught before it is indexed.
        if (length > bytes.size() - textStart || bytes.size() - textStart - length < 1 ||
            bytes[textStart + length] != '\n')
            return;
        const std::string_view text = bytes.substr(textStart, length);
        if (Crc(text) != crc)
            return;
        records->push_back({number, std::string(text)});
        at = textStart + length + 1;
    }
}

} // namespace

StateJournal::StateJournal(fs::path folder) : folder_(std::move(folder)) {}

StateJournal::~StateJournal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<StateJournal::Record> StateJournal::ReadAll() const
{
    std::vector<Record> records;
    for (const auto& [first, path] : Segments(folder_)) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        ReadRecords(bytes, &records);
    }
    return records;
}

bool StateJournal::StartSegment(uint64_t first)
{
    const fs::path path =
        folder_ / (std::string(kPrefix) + std::to_string(first) + std::string(kSuffix));
    // Anything already there is numbered from `first` on and was never taken up: it is torn.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open counts only for a new file and is narrowed by the umask; an existing
    // file keeps its own until this call.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return false;
    }
    // The old segment is closed only here, so a failure above leaves it open for further appends.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    segmentBytes_ = 0;
    return true;
}

bool StateJournal::Append(uint64_t number, std::string_view text)
{
    if (fd_ < 0)
        return false;
    // The longest header is 20 + 1 + 20 + 1 + 8 + 1 = 51 characters and the terminator.
    char header[64];
    std::snprintf(header, sizeof(header), "%" PRIu64 " %zu %08" PRIx32 "\n", number, text.size(),
                  Crc(text));
    std::string bytes = header;
    bytes.append(text);
    bytes += '\n';
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A part of a record would hide every later one from the reader.
            if (::ftruncate(fd_, static_cast<off_t>(segmentBytes_)) != 0) {
                ::close(fd_);
                // Appends fail from here until StartSegment succeeds, since a torn tail may remain
                // in the file.
                fd_ = -1;
            }
            // After a cut the next write lands at the new end, not at the old offset, because the
            // file is open in append mode.
            return false;
        }
        done += static_cast<size_t>(n);
    }
    segmentBytes_ += bytes.size();
    return true;
}

void StateJournal::RemoveSegmentsBefore(const fs::path& folder, uint64_t first)
{
    std::error_code ec;
    for (const auto& [start, path] : Segments(folder)) {
        // Only the starting number counts: a segment holding 7 to 12 goes as a whole when `first`
        // is 10.
        if (start < first)
            fs::remove(path, ec);
    }
}

} // namespace testserver
