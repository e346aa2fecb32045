/*
 * Converts between bytes, UTF-8 and wide strings, whose units may be 16 or 32 bits wide. Wide
 * input passes through ForEachCodePoint, and AppendCodePoint encodes what it hands out; UTF-8
 * input is decoded and checked in Utf8ToWide, and AppendWideUnit stores the result. Utf8ToWide and
 * NativeFromWide belong together: bytes that are not valid UTF-8 travel through the wide text as
 * lone low surrogates and come out unchanged. WideToUtf8 gives these marks no special meaning and
 * replaces them.
 */
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

constexpr char32_t ReplacementCharacter = 0xFFFD;

bool IsHighSurrogate (char32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate (char32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Writes one to four bytes, with six bits in each byte after the lead: 0xE9 becomes C3 A9. Nothing
// is checked here, so a caller that needs valid UTF-8 must first replace surrogates and values
// above 0x10FFFF.
void AppendCodePoint (char32_t codePoint, std::string* out)
{
    if (codePoint < 0x80)
    {
        out->push_back (static_cast<char> (codePoint));
    }
    else if (codePoint < 0x800)
    {
        out->push_back (static_cast<char> (0xC0 | (codePoint >> 6)));
        out->push_back (static_cast<char> (0x80 | (codePoint & 0x3F)));
    }
    else if (codePoint < 0x10000)
    {
        out->push_back (static_cast<char> (0xE0 | (codePoint >> 12)));
        out->push_back (static_cast<char> (0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back (static_cast<char> (0x80 | (codePoint & 0x3F)));
    }
    else
    {
        out->push_back (static_cast<char> (0xF0 | (codePoint >> 18)));
        out->push_back (static_cast<char> (0x80 | ((codePoint >> 12) & 0x3F)));
        out->push_back (static_cast<char> (0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back (static_cast<char> (0x80 | (codePoint & 0x3F)));
    }
}

void AppendWideUnit (char32_t codePoint, std::wstring* out)
{
    if constexpr (sizeof (wchar_t) >= 4)
    {
        out->push_back (static_cast<wchar_t> (codePoint));
    }
    else if (codePoint < 0x10000)
    {
        out->push_back (static_cast<wchar_t> (codePoint));
    }
    else
    {
        // Splits the offset into two ten-bit halves: 0x1F600 leaves 0xF600, whose halves 0x3D and
        // 0x200 give D83D and DE00.
        const char32_t offset = codePoint - 0x10000;
        out->push_back (static_cast<wchar_t> (0xD800 + (offset >> 10)));
        out->push_back (static_cast<wchar_t> (0xDC00 + (offset & 0x3FF)));
    }
}

// Walks a wide text as code points; a valid surrogate pair is joined, and
// lone surrogates are handed on as they are for the caller to judge.
template <typename Visit>
void ForEachCodePoint (std::wstring_view text, Visit visit)
{
    for (size_t i = 0; i < text.size (); ++i)
    {
        char32_t unit = static_cast<char32_t> (text[i]);
        if (IsHighSurrogate (unit) && i + 1 < text.size () && IsLowSurrogate (static_cast<char32_t> (text[i + 1])))
        {
            const char32_t low = static_cast<char32_t> (text[i + 1]);
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            // The low half is used up; without this step it would be visited again as a lone
            // surrogate.
            ++i;
        }
        visit (unit);
    }
}

}

std::wstring WidenBytes (std::string_view bytes)
{
    std::wstring wide;
    wide.reserve (bytes.size ());
    // The step through unsigned char keeps 0xE9 at 0x00E9; a signed char would be sign-extended.
    for (const char byte : bytes)
        wide.push_back (static_cast<wchar_t> (static_cast<unsigned char> (byte)));
    return wide;
}

std::string WideToUtf8 (std::wstring_view text)
{
    std::string out;
    out.reserve (text.size ());
    ForEachCodePoint (text, [&out] (char32_t codePoint) {
        const bool invalid = IsHighSurrogate (codePoint) || IsLowSurrogate (codePoint) || codePoint > 0x10FFFF;
        AppendCodePoint (invalid ? ReplacementCharacter : codePoint, &out);
    });
    return out;
}

size_t CountLeadingAscii (std::string_view bytes)
{
    size_t count = 0;
    while (count < bytes.size () && static_cast<unsigned char> (bytes[count]) < 0x80)
        ++count;
    return count;
}

// Appends what WideToUtf8 (WidenBytes (bytes)) would give, without the wide string in between:
// ASCII runs are copied whole, and each other byte becomes two.
void AppendWidenedBytesAsUtf8 (std::string_view bytes, std::string* out)
{
    if (out == nullptr)
        return;
    while (!bytes.empty ())
    {
        const size_t ascii = CountLeadingAscii (bytes);
        out->append (bytes.data (), ascii);
        bytes.remove_prefix (ascii);
        if (!bytes.empty ())
        {
            AppendCodePoint (static_cast<unsigned char> (bytes.front ()), out);
            bytes.remove_prefix (1);
        }
    }
}

std::wstring Utf8ToWide (std::string_view text)
{
    std::wstring wide;
    wide.reserve (text.size ());
    size_t i = 0;
    while (i < text.size ())
    {
        const unsigned char lead = static_cast<unsigned char> (text[i]);
        // Stays 0 for a byte that cannot start a sequence (80 to C1, F5 to FF), which makes it
        // invalid below.
        size_t length = 0;
        char32_t codePoint = 0;
        char32_t minimum = 0;
        if (lead < 0x80)
        {
            length = 1;
            codePoint = lead;
        }
        else if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
            codePoint = lead & 0x1F;
            minimum = 0x80;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        }

        bool valid = length != 0 && i + length <= text.size ();
        for (size_t k = 1; valid && k < length; ++k)
        {
            const unsigned char next = static_cast<unsigned char> (text[i + k]);
            if ((next & 0xC0) != 0x80)
                valid = false;
            else
                codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Refuses what has the right shape but a forbidden value: E0 80 80 gives 0, below the
        // minimum 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
        if (valid && length > 1)
            valid = codePoint >= minimum && codePoint <= 0x10FFFF && !IsHighSurrogate (codePoint) &&
                    !IsLowSurrogate (codePoint);

        if (valid)
        {
            AppendWideUnit (codePoint, &wide);
            i += length;
        }
        else
        {
            // Only the lead byte is marked, and the next byte is tried as a new start: E2 41
            // becomes DCE2 and then "A". ASCII is always valid, so marks lie between DC80 and
            // DCFF, the range that NativeFromWide turns back into bytes.
            wide.push_back (static_cast<wchar_t> (0xDC00 + lead));
            ++i;
        }
    }
    return wide;
}

std::string NativeFromWide (std::wstring_view text)
{
    std::string out;
    out.reserve (text.size ());
    ForEachCodePoint (text, [&out] (char32_t codePoint) {
        if (codePoint >= 0xDC80 && codePoint <= 0xDCFF)
            out.push_back (static_cast<char> (codePoint - 0xDC00));
        else
            AppendCodePoint (codePoint, &out);
    });
    return out;
}

}
