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
    int32_t count = 0;
    std::vector<CSummaryFileData> records;
    const ServiceResult result = api->ReadSummaryHisData(count, records);
    if (result.status == ServiceStatus::NotConnected)
        return 0;
    if (result.Lost()) {
        if (onLost)
            onLost();
        return count;
    }
    if (result.Ok()) {
        if (count == -1)
            ShowCorrupted(prompter);
        list = std::move(records);
    }
    return count;
}

int Util_QueryHistoryDetailData(std::vector<CHistoryFileData>& list, const std::u16string& key,
                                int backupFlag, ServiceApi* api, Prompter& prompter)
{
    if (api == nullptr)
        return -1;
    int32_t count = 0;
    std::vector<CHistoryFileData> records;
    const ServiceResult result = api->QueryHistoryDetail(key, backupFlag, count, records);
    if (!result.Ok() || count < 0) {
        if (count == -1)
            ShowCorrupted(prompter);
        return -1;
    }
    list = std::move(records);
    return count;
}

} // namespace velmo::desktop
