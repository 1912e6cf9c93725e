/*
 * Turns request XML into a ProtocolRequest in two passes: the tree is first copied into parameters
 * and folders, then path values are decoded in place. Decoding comes last because whether folder
 * paths are decoded depends on the whole parameter list. A failure in either pass discards the
 * partly filled request, so callers get a complete one or nothing.
 */
#include "tools/testserver/request_parser.h"

#include <pugixml.hpp>

#include "tools/testserver/payload_cipher.h"
#include "tools/testserver/protocol_names.h"

namespace testserver
{
namespace
{

// Returns false in every case, so a bool helper can report and leave in one statement; a null
// error drops the text.
bool Fail(std::string* error, std::string text)
{
    if (error != nullptr)
        *error = std::move(text);
    return false;
}

bool DecodePath(std::string& value, std::string* error)
{
    auto decoded = Base64Decode(value);
    if (!decoded)
        return Fail(error, "path element is not Base64");
    value = std::move(*decoded);
    return true;
}

bool UndoPathEncoding(ProtocolRequest& request, PathEncoding encoding, std::string* error)
{
    if (encoding == PathEncoding::None)
        return true;
    bool sawFileFullPath = false;
    for (auto& [name, value] : request.params) {
        if (name != "filefullpath")
            continue;
        // One undecodable path fails the whole request.
        if (!DecodePath(value, error))
            return false;
        sawFileFullPath = true;
        if (encoding == PathEncoding::FirstFileFullPath)
            return true;
    }
    // A single "filefullpath" is enough to leave all folder paths as they were sent.
    if (encoding == PathEncoding::AllPathElements && !sawFileFullPath) {
        for (auto& folder : request.folders) {
            if (!DecodePath(folder.path, error))
                return false;
        }
    }
    return true;
}

} // namespace

// Tells an absent parameter from an empty one, which Get returns alike.
bool ProtocolRequest::Has(std::string_view name) const
{
    for (const auto& param : params) {
        if (param.first == name)
            return true;
    }
    return false;
}

std::string ProtocolRequest::Get(std::string_view name) const
{
    for (const auto& param : params) {
        if (param.first == name)
            return param.second;
    }
    return {};
}

std::optional<ProtocolRequest> ParseProtocolRequest(std::string_view xml, PathEncoding encoding,
                                                    std::string* error)
{
    pugi::xml_document document;
    const auto parsed = document.load_buffer(
        xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
    if (!parsed) {
        Fail(error, std::string("request is not XML: ") + parsed.description());
        return std::nullopt;
    }
    // Skips the declaration node that parse_declaration keeps in the tree.
    const pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) != "qvp") {
        Fail(error, "request root is not qvp");
        return std::nullopt;
    }
    const pugi::xml_node id = root.child("protocol-id");
    const pugi::xml_node params = root.child("protocol-params");
    if (!id || !params) {
        Fail(error, "request lacks protocol-id or protocol-params");
        return std::nullopt;
    }
    ProtocolRequest request;
    request.protocolName = id.child_value();
    // An unknown name gives id 0 and parsing still succeeds.
    request.protocolId = ProtocolIdOfName(request.protocolName);
    for (const pugi::xml_node child : params.children()) {
        if (child.type() != pugi::node_element)
            continue;
        const std::string_view name = child.name();
        if (name == "folder-list") {
            // Set even for an empty list, which folders alone could not show.
            request.hasFolderList = true;
            for (const pugi::xml_node folder : child.children("folder")) {
                // A missing "id" or "path" becomes an empty string.
                request.folders.push_back(
                    {folder.child("id").child_value(), folder.child("path").child_value()});
            }
            continue;
        }
        // Repeated names are all kept, in order; Get sees the first.
        request.params.emplace_back(std::string(name), child.child_value());
    }
    if (!UndoPathEncoding(request, encoding, error))
        return std::nullopt;
    return request;
}

} // namespace testserver
