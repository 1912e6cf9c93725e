/*
 * Sorts a reply's HRESULT into the status the caller acts on; a code without a branch of its own
 * counts as Failed.
 */
#include "desktop/shell/service_api.h"

namespace velmo::desktop
{

ServiceResult ResultFromHr(int32_t hr)
{
    ServiceResult result;
    result.hr = hr;
    if (hr == kS_OK)
        result.status = ServiceStatus::Ok;
    else if (hr == kS_FALSE)
        result.status = ServiceStatus::NotReady;
    else if (hr == kRpcServerUnavailable || hr == kObjectDisconnected)
        result.status = ServiceStatus::ServiceLost;
    else
        result.status = ServiceStatus::Failed;
    return result;
}

ServiceResult NotConnectedResult()
{
    // ResultFromHr(kE_FAIL) would say Failed, so the status is set directly.
    return ServiceResult{kE_FAIL, ServiceStatus::NotConnected};
}

} // namespace velmo::desktop
