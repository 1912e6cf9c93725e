#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Numeric protocol ids of the XML protocol. 200 stands for a name outside the table.
enum : std::uint32_t {
    PROTOCOL_ID_UNKNOWN = 200,
    PROTOCOL_ID_SIGNIN = 201,
    PROTOCOL_ID_SIGNOUT = 202,
    PROTOCOL_ID_GETPROFILE = 203,
    PROTOCOL_ID_CREATEUPLOAD = 204,
    PROTOCOL_ID_UPLOADBLOCK = 205,
    PROTOCOL_ID_BACKINGUPDONE = 206,
    PROTOCOL_ID_QUERYFILEPHYSICALSIZE = 207,
    PROTOCOL_ID_BACKINGCANCEL = 208,
    PROTOCOL_ID_REQUESTUPLOADOVERSTATUS = 209,
    PROTOCOL_ID_DELETEFILE = 210,
    PROTOCOL_ID_DOWNLOADBLOCK = 211,
    PROTOCOL_ID_DOWNLOADUPDATEFILE = 212,
    PROTOCOL_ID_CREATEBUS = 213,
    PROTOCOL_ID_RENAMEBUS = 214,
    PROTOCOL_ID_REQUESTBUSTIMESTAMP = 215,
    PROTOCOL_ID_REQUESTFILEVERSION = 216,
    PROTOCOL_ID_REQUESTFOLDERLIST = 217,
    PROTOCOL_ID_UPLOADFOLDERLIST = 218,
    PROTOCOL_ID_UPLOADUNCHANGEDLIST = 219,
    PROTOCOL_ID_REQUESTMACHINELIST = 220,
    PROTOCOL_ID_REQUESTTIMESTAMP = 221,
    PROTOCOL_ID_REQUESTFILELIST = 222,
    PROTOCOL_ID_REQUESTFILEVERSIONS = 223,
    PROTOCOL_ID_REQUESTONEPAGEFILELIST = 224,
    PROTOCOL_ID_QUERYFILESIGNATURE = 225,
};

// Endpoints; the network and transfer managers add the query below.
inline constexpr char kLoginManagerPath[] = "/client/loginmanager.php";
inline constexpr char kNetworkManagerPath[] = "/client/networkmanager.php";
inline constexpr char kTransferManagerPath[] = "/client/transfermanager.php";

// "?qvp=1-1-0&sid=<session id>" appended to the network or transfer manager path.
std::string BuildManagerQueryPath(const char* managerPath, std::int32_t sessionId);

// The name the "protocol-id" element carries; empty for ids of 200 and lower and above 225.
// 216 and 223 share "RequestFileVersions", 222 and 224 "RequestFileList".
std::u16string GetProtocolName(std::uint32_t id);
// The id of a reply's name, ignoring case; 200 for any name outside the reverse table
// ("DeleteFile" included). Shared names give 223 and 222.
std::uint32_t GetProtocolID(std::u16string_view name);
// The id under which the reply to a request of this id comes back (216 -> 223, 224 -> 222).
std::uint32_t ReplyIdOf(std::uint32_t requestId);
