// Feeds arbitrary bytes to the package reader as a package from the server: libzip opens it from
// memory and the first entry is read with the password "pw", alone and then paired with a copy
// of itself, as the placing threads read two packages at once. The three readings must agree:
// the same end (whole or damaged) and the same bytes; a damaged entry may end a reading with a
// larger buffer sooner, so there one reading's bytes need only begin the other's.
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "operations/package_entry_reader.h"

namespace
{

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::unique_ptr<zip_t, ArchiveDiscard> OpenInMemory(const std::uint8_t* data, std::size_t size)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr && source != nullptr)
        zip_source_free(source);
    zip_error_fini(&error);
    return std::unique_ptr<zip_t, ArchiveDiscard>(archive);
}

// What one reading gave: its bytes and how it ended.
struct Reading {
    static constexpr int64_t kOpen = 1; // cut off before its end
    std::vector<char> bytes;
    int64_t end = kOpen; // 0 whole, -1 damaged

    bool Ended() const { return end != kOpen; }
    // Takes one read's result; false once the reading has ended or is long enough.
    bool Take(const std::vector<char>& buffer, int64_t given)
    {
        if (Ended())
            return false;
        if (given <= 0) {
            end = given < 0 ? -1 : 0;
            return false;
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + given);
        return bytes.size() < kMostBytes;
    }

    // A deflate bomb of a few kilobytes stops here rather than filling the memory.
    static constexpr size_t kMostBytes = size_t{64} << 20;
};

void Agree(const Reading& x, const Reading& y)
{
    const size_t common = std::min(x.bytes.size(), y.bytes.size());
    if (!std::equal(x.bytes.begin(), x.bytes.begin() + static_cast<std::ptrdiff_t>(common),
                    y.bytes.begin()))
        std::abort();
    if (!x.Ended() || !y.Ended())
        return;
    if (x.end != y.end || (x.end == 0 && x.bytes.size() != y.bytes.size()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto first = OpenInMemory(data, size);
    auto second = OpenInMemory(data, size);
    if (!first || !second || zip_get_num_entries(first.get(), 0) < 1)
        return 0;
    std::vector<char> one(4096);
    std::vector<char> two(65536);
    Reading alone;
    {
        PackageEntryReader reader;
        if (!reader.Open(first.get(), 0, "pw"))
            return 0;
        while (alone.Take(one, reader.Read(one.data(), one.size()))) {
        }
    }
    PackageEntryReader a;
    PackageEntryReader b;
    if (!a.Open(first.get(), 0, "pw") || !b.Open(second.get(), 0, "pw"))
        return 0;
    Reading pairedA;
    Reading pairedB;
    bool more = true;
    while (more) {
        int64_t gotA = 0;
        int64_t gotB = 0;
        PackageEntryReader::ReadBoth(a, one.data(), one.size(), gotA, b, two.data(), two.size(),
                                     gotB);
        const bool moreA = pairedA.Take(one, gotA);
        const bool moreB = pairedB.Take(two, gotB);
        // Past its end a reader gives its end again; the other reads on.
        more = moreA || moreB;
        if (pairedA.bytes.size() >= Reading::kMostBytes ||
            pairedB.bytes.size() >= Reading::kMostBytes)
            break;
    }
    Agree(alone, pairedA);
    Agree(alone, pairedB);
    Agree(pairedA, pairedB);
    return 0;
}
