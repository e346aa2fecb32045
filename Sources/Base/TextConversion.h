#pragma once

#include <string>
#include <string_view>

namespace StickwellTool
{

// Narrow text entering the log is widened byte by byte: each byte becomes one
// wide unit of the same value, so ASCII passes unchanged.
std::wstring WidenBytes (std::string_view bytes);

// UTF-8 of a wide text. A valid surrogate pair becomes one four-byte sequence;
// a lone surrogate, or a unit above U+10FFFF, becomes U+FFFD.
std::string WideToUtf8 (std::wstring_view text);

// Appends the UTF-8 of the bytes of a narrow text, each byte taken as one
// code point (what WideToUtf8 (WidenBytes (bytes)) gives, without the copy).
void AppendWidenedBytesAsUtf8 (std::string_view bytes, std::string* out);

// The number of leading bytes below 0x80: that much of a narrow text is
// already its own widened UTF-8.
size_t CountLeadingAscii (std::string_view bytes);

// Decodes UTF-8 into a wide text (code points on platforms with 32-bit
// wchar_t, UTF-16 units otherwise). A byte that is not part of a valid
// sequence becomes U+DC80 + byte, so that NativeFromWide gives it back.
std::wstring Utf8ToWide (std::string_view text);

// Inverse of Utf8ToWide for paths and arguments handed to a POSIX system:
// UTF-8, with U+DC80..U+DCFF turned back into the single byte they stand for.
std::string NativeFromWide (std::wstring_view text);

}
