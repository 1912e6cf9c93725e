#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalogue/run_records.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/service_api.h"

// The history page's two questions to the service.
namespace velmo::desktop
{

// Fills list with the run summaries. Returns the count the service reported (-1 for damaged
// history, after "History data is corrupted ." was shown), 0 without a service. The list
// changes only on S_OK. onLost runs when the service is gone.
int Util_QuerySummaryHisData(std::vector<CSummaryFileData>& list, ServiceApi* api,
                             Prompter& prompter, const std::function<void()>& onLost);

// Fills list with the files of the run with that time key; backupFlag is non-zero for a backup
// run. Returns the number delivered, or -1 when nothing was (not ready yet: ask again later;
// refused, no service, or damaged history, which is shown).
int Util_QueryHistoryDetailData(std::vector<CHistoryFileData>& list, const std::u16string& key,
                                int backupFlag, ServiceApi* api, Prompter& prompter);

// The same two in halves, for a caller that asks on one thread and takes the answer on the
// main thread: the service's answer as it came, then what the functions above make of it.
template <typename Record> struct HistoryAnswer {
    ServiceResult result;
    int32_t count = 0;
    std::vector<Record> records;
};
HistoryAnswer<CSummaryFileData> AskSummaryHisData(ServiceApi& api);
HistoryAnswer<CHistoryFileData> AskHistoryDetail(ServiceApi& api, const std::u16string& key,
                                                 int backupFlag);
int TakeSummaryHisData(HistoryAnswer<CSummaryFileData> answer, std::vector<CSummaryFileData>& list,
                       Prompter& prompter, const std::function<void()>& onLost);
int TakeHistoryDetailData(HistoryAnswer<CHistoryFileData> answer,
                          std::vector<CHistoryFileData>& list, Prompter& prompter);

} // namespace velmo::desktop
