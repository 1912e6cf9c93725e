// Reads fuzzed bytes as each of the block files: the restore list, both resume files and the
// history files. Every read must stay inside its blocks and end, whatever counts the bytes hold.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"

namespace
{

// The static is set up by its lambda on the first call, so one process makes a single temporary
// folder and reuses it for each later input.
const std::string& Folder()
{
    static const std::string folder = [] {
        // A writable array is needed here because mkdtemp replaces the six X characters in place.
        char name[] = "/tmp/velmo_resume_fuzz_XXXXXX";
        const char* made = ::mkdtemp(name);
        if (made == nullptr)
            std::abort();
        return std::string(made);
    }();
    return folder;
}

// Truncating matters between inputs: a 10-byte input after a 4096-byte one must leave 10 bytes,
// not the old tail behind them.
void Put(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& folder = Folder();
    // Must come before the writes, since an ofstream does not create missing folders. A folder
    // that already exists is no error.
    std::filesystem::create_directories(folder + "/history");
    for (const char* name :
         {"/total_restore_persist.dat", "/backup_persist.dat", "/restore_persist.dat",
          "/history/Summary.dat", "/history/Backup.dat", "/history/Restore.dat"})
        Put(folder + name, data, size);

    PersistManager persist(folder, folder + "/registry");
    std::vector<CDownloadJob> jobs;
    persist.GetRestorePersistFile(persist.RestoreListPath(), jobs);
    persist.ReadBackupPersistFile();

    CHistoryManager history(folder);
    std::vector<CSummaryFileData> summaries;
    if (history.ReadSummaryData(summaries) > 0) {
        std::vector<CHistoryFileData> details;
        for (const auto& summary : summaries) {
            // The time key comes from the fuzzed summary itself, and both calls append to or
            // refill the same vector.
            history.ReadDetailData(summary.m_strTimeKey, 1, 0, details);
            history.ReadDetailData(summary.m_strTimeKey, 0, 0, details);
        }
    }
    return 0;
}
