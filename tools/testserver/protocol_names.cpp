/*
 * Maps operation ids to names and back through one table in which position stands for the id, and
 * picks the element that wraps a reply's result.
 */
#include "tools/testserver/protocol_names.h"

#include <array>

#include "tools/testserver/text_fields.h"

namespace testserver
{
namespace
{

// The index plus 201 is the id: index 4, "UploadBlock", is 205. Inserting or reordering entries
// shifts ids away from the case labels in ResultElementOf.
constexpr std::array<std::string_view, 25> kNames = {
    "Login",
    "Logout",
    "GetProfile",
    "CreateUpload",
    "UploadBlock",
    "BackingUpDone",
    "QueryFilePhysicalSize",
    "BackingCancel",
    "RequestUploadOverStatus",
    "DeleteFile",
    "DownloadBlock",
    "DownloadUpdateFile",
    "CreateBUS",
    "RenameBUS",
    "RequestBUSTimeStamp",
    "RequestFileVersions",
    "RequestFolderList",
    "UploadFolderList",
    "UploadUnchangedList",
    "RequestMachineList",
    "RequestTimestampList",
    "RequestFileList",
    "RequestFileVersions",
    "RequestFileList",
    "QueryFileSignature",
};

} // namespace

std::string_view ProtocolName(int id)
{
    if (id < 201 || id > 225)
        return {};
    return kNames[static_cast<size_t>(id - 201)];
}

int ProtocolIdOfName(std::string_view name)
{
    // Scanning upwards makes a shared name give its lower id: "RequestFileList" stops at index 21,
    // so 222, and never reaches 224.
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (EqualsIgnoringCase(kNames[i], name))
            return static_cast<int>(i) + 201;
    }
    return 0;
}

std::string_view ResultElementOf(int id)
{
    switch (id) {
    case 205: // UploadBlock
    case 211: // DownloadBlock
    case 212: // DownloadUpdateFile
    case 219: // UploadUnchangedList
        return "blockresult";
    default:
        return "action-result";
    }
}

} // namespace testserver
