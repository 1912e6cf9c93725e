// Feeds arbitrary bytes to the package reader as a package from the server: libzip opens it from
// memory and the first entry is read with the password "pw", alone and then paired with a copy
// of itself, as the placing threads read two packages at once.
#include <zip.h>

#include <cstddef>
#include <cstdint>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto first = OpenInMemory(data, size);
    auto second = OpenInMemory(data, size);
    if (!first || !second || zip_get_num_entries(first.get(), 0) < 1)
        return 0;
    std::vector<char> one(4096);
    std::vector<char> two(65536);
    {
        PackageEntryReader reader;
        if (reader.Open(first.get(), 0, "pw"))
            while (reader.Read(one.data(), one.size()) > 0) {
            }
    }
    PackageEntryReader a;
    PackageEntryReader b;
    if (!a.Open(first.get(), 0, "pw") || !b.Open(second.get(), 0, "pw"))
        return 0;
    for (int reads = 0; reads < 1 << 16; ++reads) {
        int64_t gotA = 0;
        int64_t gotB = 0;
        PackageEntryReader::ReadBoth(a, one.data(), one.size(), gotA, b, two.data(), two.size(),
                                     gotB);
        if (gotA <= 0 && gotB <= 0)
            break;
    }
    return 0;
}
