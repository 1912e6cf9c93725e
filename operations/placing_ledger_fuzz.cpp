// Feeds arbitrary bytes to the placing ledger as the file a stopped run left. The load may say at
// most one thing; what it keeps is the file as it stands then (a second load keeps the same and
// says nothing), and a record written after it is read back with everything kept.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "operations/placing_ledger.h"

namespace
{

char g_folder[] = "/tmp/velmo-ledger-fuzz-XXXXXX";

void RemoveFolder()
{
    unlink((std::string(g_folder) + "/placing_persist.dat").c_str());
    rmdir(g_folder);
}

// One folder for the whole run, its ledger written anew for each input; gone at the end.
const std::string& LedgerPath()
{
    static const std::string path = [] {
        if (mkdtemp(g_folder) == nullptr)
            std::abort();
        std::atexit(RemoveFolder);
        return std::string(g_folder) + "/placing_persist.dat";
    }();
    return path;
}

bool Same(const std::vector<PlacingLedger::Entry>& a, const std::vector<PlacingLedger::Entry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].file == b[i].file) || a[i].root != b[i].root || a[i].caller != b[i].caller ||
            a[i].targetPath != b[i].targetPath || a[i].written != b[i].written)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = LedgerPath();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    int said = 0;
    const auto count = [&said](const std::string&) { ++said; };
    std::vector<PlacingLedger::Entry> kept;
    {
        PlacingLedger ledger(path, count);
        if (said > 1)
            std::abort();
        kept = ledger.Entries();
    }
    said = 0;
    PlacingLedger::Entry added;
    added.file = {7, 11};
    added.root = u"/r";
    added.targetPath = u"/r/added \u00e9";
    added.written = PlacingFileState{3, 4, 5};
    {
        PlacingLedger ledger(path, count);
        if (said != 0 || !Same(ledger.Entries(), kept))
            std::abort();
        if (!ledger.Record(added))
            std::abort();
    }
    PlacingLedger again(path, count);
    if (said != 0)
        std::abort();
    size_t expected = kept.size() + 1;
    for (const PlacingLedger::Entry& entry : kept)
        expected -= entry.targetPath == added.targetPath ? 1 : 0;
    const std::optional<PlacingLedger::Entry> found = again.RecordOf(added.targetPath);
    if (!found || !(found->file == added.file) || found->written != added.written ||
        again.Entries().size() != expected)
        std::abort();
    return 0;
}
