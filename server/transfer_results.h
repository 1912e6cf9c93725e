#pragma once

#include <cstdint>

#include "catalogue/transfer_job.h"

// What one UploadBlock exchange gave: the task's own values (0, 5, the read error) or the
// server's "blockresult" as it came.
enum : int32_t {
    UPLOAD_BLOCK_RESULT_FAILURE_UNKNOWN = 0, // request failed or the reply was unreadable
    UPLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST = 1,
    UPLOAD_BLOCK_RESULT_SUCCESS_LAST = 2,
    UPLOAD_BLOCK_RESULT_FAILURE_NOSPACE = 3,
    UPLOAD_BLOCK_RESULT_DISCONNECT = 4,
    UPLOAD_BLOCK_RESULT_STOP = 5,
    UPLOAD_BLOCK_RESULT_FAILURE_DELETEMACHINE = 9,
    UPLOAD_BLOCK_RESULT_FILESIZEERROR = 10,
    UPLOAD_BLOCK_RESULT_COMPARE_CRC32_ERROR = 11,
    UPLOAD_BLOCK_RESULT_EXPIRED = 12,
    UPLOAD_BLOCK_RESULT_TIMESTAMP_EXPIRED = 13,
    UPLOAD_BLOCK_RESULT_FAILURE_OUT_OF_STORAGE = -1,
    UPLOAD_BLOCK_RESULT_FAILURE_SERVER_API_ERROR = -2,
    // The block could not be read whole from the package: nothing was sent.
    UPLOAD_BLOCK_RESULT_READ_ERROR = -100,
};

// How an upload task (and then its admin) ended.
enum : int32_t {
    UPLOADTASK_RESULT_FAILURE = 0,
    UPLOADTASK_RESULT_SUCCESS = 1,
    RESULT_TRANSFER_DELETECOMPUTER = 2,
    UPLOADTASK_RESULT_EXPIRED = 3,
    UPLOADTASK_RESULT_TIMESTAMP_EXPIRED = 4,
    UPLOADTASK_RESULT_CANCELLED = -1,
    UPLOADTASK_RESULT_EXCEED_MAXRETRIES = -2,
    UPLOADTASK_RESULT_SERVER_CONNECT_ERROR = -3,
    UPLOADTASK_RESULT_THREAD_HANG = -4,
    UPLOADTASK_RESULT_OUT_OF_STORAGE = -5,
    UPLOADTASK_RESULT_SERVER_API_ERROR = -6,
};

// How a download admin ended.
enum : int32_t {
    DOWNLOADTASK_RESULT_FAILURE = 0,
    DOWNLOADTASK_RESULT_SUCCESS = 1,
    DOWNLOADTASK_RESULT_DELETE_COMPUTER = 2,
    DOWNLOADTASK_RESULT_PAUSE = 3,
    DOWNLOADTASK_RESULT_EXPIRED = 4,
    DOWNLOADTASK_RESULT_LOCAL_DIRECTORY_ERROR = 5,
    DOWNLOADTASK_RESULT_DELETE_OTHER_COMPUTER = 6,
    DOWNLOADTASK_RESULT_CANCELLED = -1,
    DOWNLOADTASK_RESULT_EXCEED_MAXRETRIES = -2,
    DOWNLOADTASK_RESULT_SERVER_CONNECT_ERROR = -3,
    DOWNLOADTASK_RESULT_THREAD_HANG = -4,
};

// The upload side's names of three job status words.
inline constexpr int32_t UPLOAD_STATUS_PENDING = 2;
inline constexpr int32_t UPLOAD_STATUS_STARTING = 3;
inline constexpr int32_t UPLOAD_STATUS_RUNNING = 4;

// Error codes of an upload job that the upload side sets and the engine reads.
inline constexpr uint32_t kUploadErrorRemoved = 1; // removed before it reached an admin
inline constexpr uint32_t kUploadErrorNoSpace = 7;
inline constexpr uint32_t kUploadErrorComputerDeleted = 9;
inline constexpr uint32_t kUploadErrorStopped = 10; // stopped or shut down
inline constexpr uint32_t kUploadErrorComputerExpired = 11;
inline constexpr uint32_t kUploadErrorTimestampExpired = 12;

// Error codes of a download job that the manager sets itself.
inline constexpr uint32_t kDownloadErrorRemoved = 1;
inline constexpr uint32_t kDownloadErrorRemovedPending = 7;

// The job error codes a failed start of the engine's admins turns into.
struct StartFailureReport {
    int32_t result;
    uint32_t errorCode;
    bool keepUploadIndex; // else the upload index becomes -3
};
StartFailureReport UploadStartFailureReport(uint32_t jobErrorCode);

// Result kind, status and error code that a final admin result gives a job. errorCode is the
// value the admin passed.
struct JobOutcome {
    int32_t resultKind;
    int32_t status;
    uint32_t errorCode;
};
JobOutcome UploadOutcomeOf(int32_t result, uint32_t errorCode);
JobOutcome DownloadOutcomeOf(int32_t result, uint32_t value);
