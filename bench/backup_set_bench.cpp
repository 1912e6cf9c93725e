// The backup-set page's selection of one folder with 20,000 chosen files: built into the
// folder list, handed to the service and read back as the service reads it; and the restore
// list of 100,000 files built into its memory file.
#include <benchmark/benchmark.h>

#include <string>

#include "catalogue/key_lists.h"
#include "desktop/pages/backup_set_saver.h"
#include "desktop/pages/restore_list.h"
#include "desktop/shell/fake_service.h"

namespace
{

// Times how large file selections are turned into the forms the service reads. Each benchmark
// builds its input before the timed loop, so only the conversion counts. The folder selection is
// measured twice, once as a full round trip through a fake service and once as the build alone,
// and the difference is roughly the cost of handing over and parsing. The restore list is measured
// by its build only.
std::vector<CBackupFolderInfo> OneFolder(int files)
{
    CBackupFolderInfo folder;
    folder.m_strName = u"My Documents";
    folder.m_strGUID = u"{11111111-2222-3333-4444-555555555555}";
    folder.m_strFolderPath = u"/home/ann/Documents";
    folder.m_dwCheckFlag = 1;
    for (int i = 0; i < files; ++i) {
        const std::string name =
            "/home/ann/Documents/projects/report-" + std::to_string(i) + ".odt";
        // Widening char by char is right only because the path is plain ASCII.
        folder.InsertUnCheckFile(std::u16string(name.begin(), name.end()));
    }
    return {folder};
}

void BuildSendParseSelection(benchmark::State& state)
{
    const std::vector<CBackupFolderInfo> folders = OneFolder(int(state.range(0)));
    velmo::desktop::FakeService service;
    for (auto _ : state) {
        const velmo::desktop::Bytes blob = velmo::desktop::BuildFolderListBlob(folders);
        service.AddNewFolder(1, blob);
        // The bag and the vector are new in each iteration, so every parse starts empty.
        CPropertyBag list;
        list.ParseBuffer(service.folderList.data(), service.folderList.size());
        std::vector<CBackupFolderInfo> received;
        Util_ParseFolderList(received, list);
        benchmark::DoNotOptimize(received);
        // Overwritten in each iteration, so the report shows the size of the last blob, not a sum.
        state.counters["bytes"] = double(blob.size());
    }
}
// The argument arrives as state.range(0), the number of files.
BENCHMARK(BuildSendParseSelection)->Arg(20000)->Unit(benchmark::kMillisecond);

// The build alone, to tell it from the reading.
void BuildSelection(benchmark::State& state)
{
    const std::vector<CBackupFolderInfo> folders = OneFolder(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(velmo::desktop::BuildFolderListBlob(folders));
}
BENCHMARK(BuildSelection)->Arg(20000)->Unit(benchmark::kMillisecond);

void BuildRestoreListOfManyFiles(benchmark::State& state)
{
    velmo::desktop::CDownLoadData request;
    request.m_strDestination = u"/home/ann/Restored";
    for (int i = 0; i < state.range(0); ++i) {
        CRestoreBackupFileItem file;
        const std::string path =
            "/home/ann/Documents/projects/report-" + std::to_string(i) + ".odt";
        file.m_strFullPath = std::u16string(path.begin(), path.end());
        file.m_strLastModifyTime = u"2026-01-02 03:04:05";
        file.m_strVersionValue = u"3";
        file.m_strSignature = u"0123456789abcdef0123456789abcdef";
        file.m_strZipPassword = u"password-of-the-package";
        file.m_ullFileSize = 1536;
        request.m_files.push_back(file);
    }
    for (auto _ : state) {
        // The list is destroyed at the end of each iteration, so its clean-up is part of the
        // measured time.
        const velmo::desktop::RestoreList list = velmo::desktop::BuildRestoreList(request);
        benchmark::DoNotOptimize(list.fd.Get());
    }
}
BENCHMARK(BuildRestoreListOfManyFiles)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main(), which runs the benchmarks registered above and takes the library's own options,
// such as a name filter.
BENCHMARK_MAIN();
