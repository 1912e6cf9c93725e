#pragma once

#include <cstdint>
#include <string>

#include "server/reply_cursor.h"

// Reading one reply element at the cursor's level, by the protocol's conversion rules. A value
// that does not convert is Malformed, which ends the reader: the reply is unreadable rather than
// half-read with a guessed value. The target is written only when the element was Found.
enum class FieldRead { Found, Absent, Malformed };

FieldRead ReadText(XmlCursor& cursor, const char* name, std::u16string& target);
FieldRead ReadInt(XmlCursor& cursor, const char* name, std::int32_t& target);
FieldRead ReadU64(XmlCursor& cursor, const char* name, std::uint64_t& target);
// A 32-bit number, signed or unsigned, written into the low 32 bits of target.
FieldRead ReadLow32(XmlCursor& cursor, const char* name, std::uint64_t& target);
// A local date and time "%d-%d-%d %d:%d:%d" as seconds since 1970. A time that cannot be
// read, or one before 1970, is 0: never Malformed.
FieldRead ReadTime(XmlCursor& cursor, const char* name, std::uint64_t& target);
// Base64 of UTF-8 text: the bytes up to the first zero byte, unescaped. A value that decodes
// to nothing (empty or not Base64) is the empty profile.
FieldRead ReadProfile(XmlCursor& cursor, const char* name, std::u16string& target);

// The profile rule on a value already read.
std::u16string DecodeProfile(const std::u16string& base64);

// Loads the reply, enters its root, checks that "protocol-id" names expectedReplyId and leaves
// the cursor on "protocol-results" (found, not entered). False for anything else.
bool OpenReply(XmlCursor& cursor, std::u16string_view reply, std::uint32_t expectedReplyId);
// The UTF-8 form is parsed in the reply's own bytes (XmlCursor::LoadInPlace).
bool OpenReply(XmlCursor& cursor, std::span<char> utf8Reply, std::uint32_t expectedReplyId);
