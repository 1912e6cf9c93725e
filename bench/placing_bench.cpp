// Placing restored files at their former places, each over an old copy that goes to the owner's
// home trash, as a restore's placing does it: unpacked two at a time, each new file recorded in
// the placing's ledger, synced (the ledger with them) and put in place in batches of 64, the
// names synced with the next batch. The files lie in folders of their own
// under a temporary home on the disk (real syncs), and are named all alike or all apart:
//   distinct/N      N files, each name its own
//   one name/N      N files of one name ("copyright")
//   one name, full trash/N   as above, over a trash already holding 1,000 copies of that name
// Each iteration starts from the old copies and an empty trash (untimed). Reports files/s.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "operations/restore_placing.h"
#include "platform/utf16.h"

namespace
{

namespace fs = std::filesystem;
using velmo::platform::ToUtf16;

constexpr size_t kBatch = 64;
const std::string kContent(2000, 'r');

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scratch home with one package of the restored content, made by zip -P.
struct Scratch {
    std::string root;
    std::shared_ptr<const std::vector<uint8_t>> package;
    std::u16string signature;

    Scratch()
    {
        char pattern[] = "/tmp/velmo-bench-placing-XXXXXX";
        root = mkdtemp(pattern);
        const std::string source = root + "/file";
        std::ofstream(source, std::ios::binary) << kContent;
        const std::string zip = root + "/file.zip";
        if (std::system(("zip -q -j -P pw '" + zip + "' '" + source + "'").c_str()) != 0)
            std::abort();
        const std::string bytes = ReadAll(zip);
        package = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
        FILE* pipe = popen(("md5sum '" + source + "'").c_str(), "r");
        char digest[33] = {};
        if (pipe == nullptr || fread(digest, 1, 32, pipe) != 32)
            std::abort();
        pclose(pipe);
        signature = ToUtf16(digest);
        fs::remove(source);
        fs::remove(zip);
    }
    ~Scratch() { fs::remove_all(root); }
};

Scratch& TheScratch()
{
    static Scratch scratch;
    return scratch;
}

void BM_PlaceOverOldCopies(benchmark::State& state)
{
    Scratch& scratch = TheScratch();
    const int kind = static_cast<int>(state.range(0));
    const auto count = static_cast<size_t>(state.range(1));
    state.SetLabel(kind == 0 ? "distinct" : kind == 1 ? "one name" : "one name, full trash");
    const std::string home = scratch.root + "/home";
    const std::string trash = home + "/.local/share/Trash";
    std::vector<std::string> targets;
    for (size_t i = 0; i < count; ++i)
        targets.push_back(home + "/pkg/" + std::to_string(i) + "/" +
                          (kind == 0 ? "file" + std::to_string(i) : std::string("copyright")));
    for (const std::string& target : targets)
        fs::create_directories(fs::path(target).parent_path());

    PlacingLedger ledger(scratch.root + "/placing_persist.dat");
    std::vector<PlacingRequest> requests(count);
    for (size_t i = 0; i < count; ++i) {
        PlacingRequest& request = requests[i];
        request.root = ToUtf16(home);
        request.targetPath = ToUtf16(targets[i]);
        request.tempPath = ToUtf16(fs::path(targets[i]).parent_path().string() + "/f.Velmo");
        request.package = scratch.package;
        request.signature = scratch.signature;
        request.zipPassword = u"pw";
        request.fileSize = static_cast<uint32_t>(kContent.size());
        request.homeOf = [home](uint32_t) { return home; };
        request.ledger = &ledger;
    }

    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(home + "/.local");
        for (size_t i = 0; i < count; ++i)
            std::ofstream(targets[i], std::ios::binary) << "old copy " << i << "\n";
        if (kind == 2) {
            fs::create_directories(trash + "/files");
            fs::create_directories(trash + "/info");
            for (int n = 1; n <= 1000; ++n) {
                const std::string name = "copyright" + (n == 1 ? "" : "." + std::to_string(n));
                std::ofstream(trash + "/files/" + name) << "held\n";
                std::ofstream(trash + "/info/" + name + ".trashinfo")
                    << "[Trash Info]\nPath=/elsewhere/copyright\n"
                       "DeletionDate=2020-01-01T00:00:00\n";
            }
        }
        sync();
        state.ResumeTiming();

        std::vector<UnpackedFile> files(count);
        std::vector<int> results(count, kPlacingDone);
        PlacingBatch placed, none;
        for (size_t first = 0; first < count; first += kBatch) {
            const size_t here = std::min(kBatch, count - first);
            std::vector<const PlacingRequest*> asked;
            std::vector<UnpackedFile*> unpacked;
            for (size_t i = first; i < first + here; ++i) {
                asked.push_back(&requests[i]);
                unpacked.push_back(&files[i]);
            }
            Util_UnpackRestoredFiles(asked.data(), unpacked.data(), &results[first], here);
            PlacingBatch batch{unpacked, {results.begin() + first, results.begin() + first + here}};
            Util_SyncPlacingBatch(batch, placed);
            Util_PutBatchInPlace(batch);
            placed = std::move(batch);
        }
        Util_SyncPlacingBatch(none, placed);

        state.PauseTiming();
        size_t wrong = 0;
        for (size_t i = 0; i < count; ++i)
            wrong += ReadAll(targets[i]) != kContent;
        size_t trashed = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(trash + "/info"))
            ++trashed;
        if (wrong != 0 || trashed != count + (kind == 2 ? 1000 : 0))
            state.SkipWithError("a file was not placed, or an old copy not trashed");
        ledger.Clear(); // as the batch's end
        state.ResumeTiming();
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(count),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlaceOverOldCopies)
    ->ArgNames({"kind", "files"})
    ->Args({0, 300})
    ->Args({1, 300})
    ->Args({2, 300})
    ->Args({0, 1200})
    ->Args({1, 1200})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
