/*
 * Translates result codes through fixed tables that hold no state. A failed upload start takes two
 * steps: UploadStartFailureReport turns the job's error code into a result and a code, and
 * UploadOutcomeOf turns that pair into what the job finally shows. Downloads have one table,
 * DownloadOutcomeOf. Some rows pass the caller's code on and others replace it, so a code given by
 * the first step may not survive the second.
 */
#include "server/transfer_results.h"

StartFailureReport UploadStartFailureReport(uint32_t jobErrorCode)
{
    switch (jobErrorCode) {
    case kUploadErrorNoSpace:
        // UploadOutcomeOf replaces this 6 with 7 for an out-of-storage result, so the job ends
        // with the code it started from.
        return {UPLOADTASK_RESULT_OUT_OF_STORAGE, 6, false};
    case kUploadErrorComputerDeleted:
        return {RESULT_TRANSFER_DELETECOMPUTER, 9, false};
    case kUploadErrorStopped:
        return {UPLOADTASK_RESULT_CANCELLED, 0, true};
    case kUploadErrorComputerExpired:
        return {UPLOADTASK_RESULT_EXPIRED, 11, true};
    case kUploadErrorTimestampExpired:
        return {UPLOADTASK_RESULT_TIMESTAMP_EXPIRED, 12, true};
    default:
        // Here the 6 does survive, because UploadOutcomeOf passes the code on for a plain failure.
        return {UPLOADTASK_RESULT_FAILURE, 6, false};
    }
}

JobOutcome UploadOutcomeOf(int32_t result, uint32_t errorCode)
{
    switch (result) {
    case UPLOADTASK_RESULT_FAILURE:
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, errorCode};
    case UPLOADTASK_RESULT_SUCCESS:
        // A success clears the error code, whatever the caller passed.
        return {kJobResultSuccess, DOWNLOAD_STATUS_COMPLETED, 0};
    case RESULT_TRANSFER_DELETECOMPUTER:
        return {kJobResultComputerDeleted, DOWNLOAD_STATUS_STOPPED, errorCode};
    case UPLOADTASK_RESULT_EXPIRED:
        return {kJobResultExpired, DOWNLOAD_STATUS_STOPPED, errorCode};
    case UPLOADTASK_RESULT_TIMESTAMP_EXPIRED:
        return {kJobResultTimestampExpired, DOWNLOAD_STATUS_STOPPED, errorCode};
    case UPLOADTASK_RESULT_CANCELLED:
        return {kJobResultCancelled, DOWNLOAD_STATUS_STOPPED, errorCode};
    // From here down the caller's code is dropped, and the fixed code alone tells these failures
    // apart.
    case UPLOADTASK_RESULT_EXCEED_MAXRETRIES:
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, 5};
    case UPLOADTASK_RESULT_SERVER_CONNECT_ERROR:
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, 2};
    case UPLOADTASK_RESULT_OUT_OF_STORAGE:
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, 7};
    case UPLOADTASK_RESULT_SERVER_API_ERROR:
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, 8};
    default: // thread hang and anything unknown
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, 0};
    }
}

JobOutcome DownloadOutcomeOf(int32_t result, uint32_t value)
{
    // Upload and download results share numbers with different meanings: 3 is a pause here but an
    // expiry in UploadOutcomeOf. A result must go to the table of its own direction.
    switch (result) {
    case DOWNLOADTASK_RESULT_FAILURE:
    case DOWNLOADTASK_RESULT_LOCAL_DIRECTORY_ERROR:
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, value};
    case DOWNLOADTASK_RESULT_SUCCESS:
        return {kJobResultSuccess, DOWNLOAD_STATUS_COMPLETED, 0};
    case DOWNLOADTASK_RESULT_DELETE_COMPUTER:
        // Both deletion results give the same result kind; code 8 here and 9 below keep them
        // distinguishable.
        return {kJobResultComputerDeleted, DOWNLOAD_STATUS_FAILED, 8};
    case DOWNLOADTASK_RESULT_PAUSE:
        // A pause is the one download result that ends as stopped; cancelled and expired downloads
        // end as failed, unlike uploads.
        return {kJobResultPaused, DOWNLOAD_STATUS_STOPPED, 1};
    case DOWNLOADTASK_RESULT_EXPIRED:
        return {kJobResultExpired, DOWNLOAD_STATUS_FAILED, 12};
    case DOWNLOADTASK_RESULT_DELETE_OTHER_COMPUTER:
        return {kJobResultComputerDeleted, DOWNLOAD_STATUS_FAILED, 9};
    case DOWNLOADTASK_RESULT_CANCELLED:
        return {kJobResultCancelled, DOWNLOAD_STATUS_FAILED, value};
    case DOWNLOADTASK_RESULT_EXCEED_MAXRETRIES:
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, 5};
    case DOWNLOADTASK_RESULT_SERVER_CONNECT_ERROR:
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, 2};
    default: // thread hang and anything unknown
        return {kJobResultFailure, DOWNLOAD_STATUS_FAILED, 0};
    }
}
