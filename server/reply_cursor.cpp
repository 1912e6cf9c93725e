/*
 * Wraps a pugixml document in a position made of two nodes, the level being searched and the
 * element found last on it. Loading resets both, FindElem moves the second one forward, and
 * IntoElem and OutOfElem shift the pair one level down or up. A reader therefore finds an element
 * before entering it or taking its text.
 */
#include "server/reply_cursor.h"

#include <pugixml.hpp>

#include "platform/utf16.h"

struct XmlCursor::State {
    pugi::xml_document document;
    pugi::xml_node parent;  // the level being searched
    pugi::xml_node current; // null before the first element found at this level
};

XmlCursor::XmlCursor() : state_(std::make_unique<State>())
{
    state_->parent = state_->document;
}

// Defined here because std::unique_ptr needs the complete State to delete it.
XmlCursor::~XmlCursor() = default;

bool XmlCursor::Load(std::u16string_view text)
{
    // The converted text lives until the inner Load returns, which is long enough because
    // load_buffer parses a copy.
    return Load(std::string_view(velmo::platform::ToUtf8(text)));
}

bool XmlCursor::Load(std::string_view utf8)
{
    return Parse([&](pugi::xml_document& document) {
        return document.load_buffer(utf8.data(), utf8.size(), pugi::parse_default,
                                    pugi::encoding_utf8);
    });
}

bool XmlCursor::LoadInPlace(std::span<char> utf8)
{
    return Parse([&](pugi::xml_document& document) {
        return document.load_buffer_inplace(utf8.data(), utf8.size(), pugi::parse_default,
                                            pugi::encoding_utf8);
    });
}

template <typename Parser> bool XmlCursor::Parse(Parser parse)
{
    // Resetting the document invalidates the old node handles, so parent and current are replaced
    // along with it.
    state_->document.reset();
    state_->parent = state_->document;
    state_->current = pugi::xml_node();
    const pugi::xml_parse_result result = parse(state_->document);
    if (!result || !state_->document.document_element()) {
        // A failed parse can leave a partial tree; it is dropped so that later searches find
        // nothing.
        state_->document.reset();
        state_->parent = state_->document;
        return false;
    }
    return true;
}

bool XmlCursor::FindElem(std::string_view name)
{
    // With a, b, c on a level and b current, a search for a fails and leaves b current, so c can
    // still be found.
    pugi::xml_node node =
        state_->current ? state_->current.next_sibling() : state_->parent.first_child();
    for (; node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element && (name.empty() || name == node.name())) {
            state_->current = node;
            return true;
        }
    }
    return false;
}

bool XmlCursor::IntoElem()
{
    if (!state_->current)
        return false;
    state_->parent = state_->current;
    state_->current = pugi::xml_node();
    return true;
}

bool XmlCursor::OutOfElem()
{
    if (state_->parent == state_->document)
        return false;
    // The element just left becomes current, so the next search goes on behind it instead of
    // finding it again.
    state_->current = state_->parent;
    state_->parent = state_->parent.parent();
    return true;
}

std::u16string XmlCursor::GetData() const
{
    if (!state_->current)
        return {};
    return velmo::platform::ToUtf16(state_->current.text().get());
}

std::string_view XmlCursor::GetDataUtf8() const
{
    if (!state_->current)
        return {};
    return state_->current.text().get();
}

std::string XmlCursor::GetTagName() const
{
    return state_->current ? state_->current.name() : std::string();
}
