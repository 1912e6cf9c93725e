/*
 * Turns the elements of a reply's XML into typed values and tells whether the reply is the one
 * expected. OpenReply comes first: it loads the text, checks the reply's id and stops on the
 * results element, which the caller enters before reading fields. Each reader then looks its
 * element up by name on the shared cursor, converts the text and reports the outcome as a
 * FieldRead, so a caller can tell a missing element from one it cannot use.
 */
#include "server/reply_fields.h"

#include <optional>

#include "foundation/text_codec.h"
#include "foundation/time_util.h"
#include "server/payload_transform.h"
#include "server/protocol_ids.h"
#include "server/protocol_values.h"

namespace
{

// The convert callback stores the value itself and returns whether it did. It is not called for an
// absent element, so the caller's target then keeps its old value.
template <typename Convert>
FieldRead ReadConverted(XmlCursor& cursor, const char* name, Convert convert)
{
    if (!cursor.FindElem(name))
        return FieldRead::Absent;
    return convert(cursor.GetData()) ? FieldRead::Found : FieldRead::Malformed;
}

} // namespace

FieldRead ReadText(XmlCursor& cursor, const char* name, std::u16string& target)
{
    if (!cursor.FindElem(name))
        return FieldRead::Absent;
    target = cursor.GetData();
    return FieldRead::Found;
}

FieldRead ReadInt(XmlCursor& cursor, const char* name, std::int32_t& target)
{
    return ReadConverted(cursor, name, [&](const std::u16string& text) {
        const auto value = ParseReplyInt(text);
        if (value)
            target = *value;
        return value.has_value();
    });
}

FieldRead ReadU64(XmlCursor& cursor, const char* name, std::uint64_t& target)
{
    return ReadConverted(cursor, name, [&](const std::u16string& text) {
        const auto value = ParseReplyU64(text);
        if (value)
            target = *value;
        return value.has_value();
    });
}

FieldRead ReadLow32(XmlCursor& cursor, const char* name, std::uint64_t& target)
{
    return ReadConverted(cursor, name, [&](const std::u16string& text) {
        // Sizes of 2 GiB and more come as unsigned 32-bit numbers.
        std::optional<std::uint32_t> low;
        // The signed reading is tried first and its bits are kept: -1 becomes 0xFFFFFFFF.
        if (const auto value = ParseReplyInt(text))
            low = static_cast<std::uint32_t>(*value);
        else if (const auto big = ParseReplyU64(text); big && *big <= UINT32_MAX)
            low = static_cast<std::uint32_t>(*big);
        // The high half survives: 0x500000000 with a low part of 7 becomes 0x500000007.
        if (low)
            target = (target & 0xFFFFFFFF00000000ull) | *low;
        return low.has_value();
    });
}

FieldRead ReadTime(XmlCursor& cursor, const char* name, std::uint64_t& target)
{
    if (!cursor.FindElem(name))
        return FieldRead::Absent;
    // One odd time (before 1970, or no date at all) must not cost the whole list its items.
    const auto value = Util_TextToTime64(cursor.GetData());
    // A stored 0 may thus mean an unusable time, and the result is still Found.
    target = value && *value >= 0 ? static_cast<std::uint64_t>(*value) : 0;
    return FieldRead::Found;
}

std::u16string DecodeProfile(const std::u16string& base64)
{
    const auto bytes = DecodeBase64Strict(std::u16string_view(base64));
    if (!bytes || bytes->empty())
        return {};
    const std::string_view utf8(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return Util_XmlUnescape(Util_Utf8ToString(utf8));
}

FieldRead ReadProfile(XmlCursor& cursor, const char* name, std::u16string& target)
{
    if (!cursor.FindElem(name))
        return FieldRead::Absent;
    // Bad Base64 gives an empty target and Found, so callers must test the text, not the result.
    target = DecodeProfile(cursor.GetData());
    return FieldRead::Found;
}

namespace
{

bool EnterReply(XmlCursor& cursor, std::uint32_t expectedReplyId)
{
    if (!cursor.FindElem("") || !cursor.IntoElem())
        return false;
    if (!cursor.FindElem("protocol-id"))
        return false;
    const std::uint32_t id = GetProtocolID(cursor.GetData());
    // An expected id of PROTOCOL_ID_UNKNOWN matches no reply either.
    if (id == PROTOCOL_ID_UNKNOWN || id != expectedReplyId)
        return false;
    return cursor.FindElem("protocol-results");
}

} // namespace

bool OpenReply(XmlCursor& cursor, std::u16string_view reply, std::uint32_t expectedReplyId)
{
    return cursor.Load(reply) && EnterReply(cursor, expectedReplyId);
}

bool OpenReply(XmlCursor& cursor, std::span<char> utf8Reply, std::uint32_t expectedReplyId)
{
    return cursor.LoadInPlace(utf8Reply) && EnterReply(cursor, expectedReplyId);
}
