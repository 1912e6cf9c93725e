/*
 * Turns the service's answers about past runs into a list, a count and, for damaged history, a
 * message. The Ask functions just carry the call and touch neither list nor prompter; the Take
 * functions judge the result and move the records over. The Util_ functions chain the two on the
 * calling thread.
 */
#include "desktop/shell/history_queries.h"

#include "desktop/shell/ui_text.h"

namespace velmo::desktop
{

namespace
{

void ShowCorrupted(Prompter& prompter)
{
    prompter.ShowMessage(MessageBoxRequest{UiText(uitext::IDC_STATUS_FILE_ERROR),
                                           UiText(uitext::IDD_LOGIN_DIALOG), BoxIcon::None,
                                           BoxButtons::Ok});
}

} // namespace

int Util_QuerySummaryHisData(std::vector<CSummaryFileData>& list, ServiceApi* api,
                             Prompter& prompter, const std::function<void()>& onLost)
{
    if (api == nullptr)
        return 0;
    return TakeSummaryHisData(AskSummaryHisData(*api), list, prompter, onLost);
}

int Util_QueryHistoryDetailData(std::vector<CHistoryFileData>& list, const std::u16string& key,
                                int backupFlag, ServiceApi* api, Prompter& prompter)
{
    if (api == nullptr)
        return -1;
    return TakeHistoryDetailData(AskHistoryDetail(*api, key, backupFlag), list, prompter);
}

HistoryAnswer<CSummaryFileData> AskSummaryHisData(ServiceApi& api)
{
    HistoryAnswer<CSummaryFileData> answer;
    answer.result = api.ReadSummaryHisData(answer.count, answer.records);
    return answer;
}

HistoryAnswer<CHistoryFileData> AskHistoryDetail(ServiceApi& api, const std::u16string& key,
                                                 int backupFlag)
{
    HistoryAnswer<CHistoryFileData> answer;
    answer.result = api.QueryHistoryDetail(key, backupFlag, answer.count, answer.records);
    return answer;
}

int TakeSummaryHisData(HistoryAnswer<CSummaryFileData> answer, std::vector<CSummaryFileData>& list,
                       Prompter& prompter, const std::function<void()>& onLost)
{
    const ServiceResult& result = answer.result;
    // Tested before Lost(), so a service that was not connected gives 0 and does not run onLost.
    if (result.status == ServiceStatus::NotConnected)
        return 0;
    if (result.Lost()) {
        if (onLost)
            onLost();
        return answer.count;
    }
    if (result.Ok()) {
        // A count of -1 can come with a successful call. The records still replace the list, so
        // old runs do not stay beside the message.
        if (answer.count == -1)
            ShowCorrupted(prompter);
        list = std::move(answer.records);
    }
    return answer.count;
}

int TakeHistoryDetailData(HistoryAnswer<CHistoryFileData> answer,
                          std::vector<CHistoryFileData>& list, Prompter& prompter)
{
    // Stricter than the summaries: a failed call or a negative count leaves the list alone and
    // gives -1. The message depends on the count alone, so -1 shows it even when the call failed.
    if (!answer.result.Ok() || answer.count < 0) {
        if (answer.count == -1)
            ShowCorrupted(prompter);
        return -1;
    }
    list = std::move(answer.records);
    return answer.count;
}

} // namespace velmo::desktop
