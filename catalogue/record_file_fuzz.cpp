// Scans fuzzed slot areas behind a valid table header: the scan must end, stay inside its
// buffers and index each key at most once; deleting and inserting afterwards must not fail.
#include "catalogue/record_file.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The lambda runs once per process, on the first call, so every input reuses one folder. mkdtemp
// overwrites the X characters in place, which is why name is a writable array.
const std::string& Folder()
{
    static const std::string folder = [] {
        char name[] = "/tmp/velmo_gdb_fuzz_XXXXXX";
        const char* made = ::mkdtemp(name);
        if (made == nullptr)
            std::abort();
        return std::string(made);
    }();
    return folder;
}

std::vector<uint8_t> Header()
{
    // These values have to agree with the arguments of Open below, version 3.0, table F, signature
    // VELMO and 1024 header bytes, or Open refuses the file and every run aborts.
    CGGDBFileHeader header;
    header.m_dwVersionMajor = 3;
    header.m_dwNextRecordID = 1;
    header.m_strDBName = u"F";
    header.m_strSignature = u"VELMO";
    std::vector<uint8_t> image;
    if (!header.Serialize(1024, image))
        std::abort();
    return image;
}

struct CleanUp {
    ~CleanUp()
    {
        std::remove((Folder() + "/F.gdb").c_str());
        ::rmdir(Folder().c_str());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string& folderName = Folder(); // made before, removed after cleanUp
    static CleanUp cleanUp;
    static const std::vector<uint8_t> header = Header();
    const std::string path = folderName + "/F.gdb";
    // "wb" truncates, so nothing of the previous input's slots is left in the file.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        std::abort();
    std::fwrite(header.data(), 1, header.size(), out);
    if (size > 0)
        std::fwrite(data, 1, size, out);
    std::fclose(out);

    CGGDBFile store;
    std::u16string folder(folderName.begin(), folderName.end());
    if (store.Open(nullptr, 3, 0, 1, 1024, 2048, folder, u"F", u"VELMO") != kDbFileOk)
        std::abort();
    store.BeginRead(u"ID");
    std::set<uint32_t> keys;
    CPropertyBag record;
    // A record needs a first slot of its own, and a cut last slot can add one more; 5000 bytes
    // begin 3 slots and the limit is 4.
    const size_t maxRecords = size / 2048 + 2;
    while (store.ReadNext(record) == kDbFileOk) {
        uint32_t valueSize = 0;
        const uint8_t* value = record.GetValue(u"ID", valueSize);
        if (value == nullptr || valueSize < 4 || !keys.insert(LoadLE32(value)).second ||
            keys.size() > maxRecords)
            std::abort(); // unkeyed, repeated or endless
    }
    if (store.GetRecordCount() != keys.size())
        std::abort();
    // Emptying the index also makes sure that key 1 is unused when the Insert below takes it.
    for (uint32_t key : keys) {
        if (store.Delete(key) != kDbFileOk)
            std::abort();
    }
    CPropertyBag fresh;
    fresh.SetU32(u"ID", 1);
    fresh.SetText(u"DATA", std::u16string(1500, u'x'));
    if (store.Insert(1, fresh) != kDbFileOk)
        std::abort();
    store.Close(1);
    return 0;
}
