#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reads one request document of the protocol: the "qvp" root, its "protocol-id" and the flat
// parameter elements under "protocol-params" (plus the folder list of UploadFolderList).
namespace testserver
{

struct RequestFolder {
    std::string id;
    std::string path;
};

struct ProtocolRequest {
    std::string protocolName;
    int protocolId = 0; // 0 for a name the server does not know
    std::vector<std::pair<std::string, std::string>> params; // in document order
    std::vector<RequestFolder> folders;
    bool hasFolderList = false;

    bool Has(std::string_view name) const;
    // The first parameter of that name, or the empty text.
    std::string Get(std::string_view name) const;
};

// How path elements were encoded by the sender before the body transform.
enum class PathEncoding {
    None,
    // Network manager: every "filefullpath" value is Base64, or, when the request has none,
    // every folder "path" value.
    AllPathElements,
    // Transfer manager: only the first "filefullpath" value is Base64.
    FirstFileFullPath,
};

// Parses the document and undoes the path encoding. On failure returns nothing and says why.
std::optional<ProtocolRequest> ParseProtocolRequest(std::string_view xml, PathEncoding encoding,
                                                    std::string* error);

} // namespace testserver
