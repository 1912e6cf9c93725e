#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

// Forward-search reader over one XML document, the way the protocol's readers walk a reply:
// at each level a search for a named child starts after the element found last and stops at
// the end of the level, so an element is seen only when it stands after the ones read before
// it. A search that finds nothing leaves the position where it was.
class XmlCursor
{
  public:
    XmlCursor();
    ~XmlCursor();
    XmlCursor(const XmlCursor&) = delete;
    XmlCursor& operator=(const XmlCursor&) = delete;

    // Parses the document and puts the position before its first top-level element. False
    // (and an empty document) when the text is not well-formed XML.
    bool Load(std::u16string_view text);
    bool Load(std::string_view utf8);
    // The same over the bytes themselves, which the document then uses (and changes): they must
    // outlive it. No copy of a large reply is made.
    bool LoadInPlace(std::span<char> utf8);

    // Finds the next element of this name (any name when empty) at the current level, after
    // the current element.
    bool FindElem(std::string_view name);
    // Makes the current element the level to search, positioned before its first child.
    bool IntoElem();
    // Returns to the enclosing level with its element current again.
    bool OutOfElem();

    // Text of the current element (entities resolved); empty when there is none.
    std::u16string GetData() const;
    // The same text as UTF-8, as the document holds it: valid until the next Load.
    std::string_view GetDataUtf8() const;
    // Name of the current element; empty before the first one at a level.
    std::string GetTagName() const;

  private:
    template <typename Parser> bool Parse(Parser parse);

    struct State;
    std::unique_ptr<State> state_;
};
