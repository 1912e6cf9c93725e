#pragma once

#include <string>
#include <string_view>

// Ids and names of the protocol operations as the server sees them. A request names its
// operation by text only, so two pairs of ids share a name: "RequestFileVersions" (216 and 223)
// and "RequestFileList" (222 and 224); the server tells 224 from 222 by its parameters.
namespace testserver
{

// The name of an id, empty outside 201..225.
std::string_view ProtocolName(int id);
// The id of a name, compared without regard to case; 0 for an unknown name. Shared names give
// the lower id (216, 222).
int ProtocolIdOfName(std::string_view name);

// The result element of a reply: "blockresult" for block exchanges, else "action-result".
std::string_view ResultElementOf(int id);

} // namespace testserver
