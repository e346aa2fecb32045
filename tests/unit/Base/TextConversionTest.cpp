/*
 * Checks the conversions between raw bytes, UTF-8 and wide text, mostly by comparing them with
 * byte sequences written out by hand. Two ways into wide text are kept apart: WidenBytes makes one
 * unit of each byte, while Utf8ToWide decodes and turns bytes it cannot decode into lone low
 * surrogates. Two ways lead out again: NativeFromWide gives those bytes back unchanged, and
 * WideToUtf8 puts U+FFFD in their place. The later tests build their input from small helpers and
 * slide it through texts of growing length, so that a result may not depend on where a character
 * stands.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "Base/TextConversion.h"

using namespace StickwellTool;

TEST (TextConversion, WidenBytesKeepsEveryByteAsOneUnit)
{
    // The length is given because the literal holds a NUL; without it the string would end after
    // the 'a'.
    const std::string bytes ("a\0\x7f\x80\xff", 5);
    const std::wstring wide = WidenBytes (bytes);
    ASSERT_EQ (wide.size (), 5u);
    EXPECT_EQ (wide[0], L'a');
    EXPECT_EQ (wide[1], L'\0');
    EXPECT_EQ (wide[2], static_cast<wchar_t> (0x7F));
    // From here on the bytes are negative where char is signed. A plain cast would extend the
    // sign, so that 0xFF became a unit with all bits set instead of 0xFF.
    EXPECT_EQ (wide[3], static_cast<wchar_t> (0x80));
    EXPECT_EQ (wide[4], static_cast<wchar_t> (0xFF));
}

TEST (TextConversion, WideToUtf8EncodesAndRepairs)
{
    struct Case
    {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {L"", ""},
        {L"plain ASCII", "plain ASCII"},
        {std::wstring (1, static_cast<wchar_t> (0xE9)), "\xC3\xA9"},
        {std::wstring (1, static_cast<wchar_t> (0x20AC)), "\xE2\x82\xAC"},
        // A surrogate pair written as two units becomes one four-byte sequence.
        {std::wstring {static_cast<wchar_t> (0xD83D), static_cast<wchar_t> (0xDE00)}, "\xF0\x9F\x98\x80"},
        // Lone surrogates are not UTF-8: they become U+FFFD.
        {std::wstring {L'a', static_cast<wchar_t> (0xD83D), L'b'}, "a\xEF\xBF\xBD" "b"},
        {std::wstring {static_cast<wchar_t> (0xDE00)}, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ (WideToUtf8 (c.wide), c.utf8);
}

TEST (TextConversion, Utf8RoundTripsThroughWide)
{
    // Sequences of one, two, three and four bytes, and the empty text.
    const std::string texts[] = {"", "abc", "J\xC3\xBCrgen", "\xF0\x9F\x98\x80 smile", "\xE2\x82\xAC"};
    for (const std::string& text : texts)
    {
        EXPECT_EQ (WideToUtf8 (Utf8ToWide (text)), text);
        EXPECT_EQ (NativeFromWide (Utf8ToWide (text)), text);
    }
}

TEST (TextConversion, InvalidUtf8SurvivesTheWayToTheSystemButNotIntoTheLog)
{
    // The literal is split because 'b' is a hex digit and would be read as part of \xFF. 0xFF
    // starts no sequence, and 0xC3 lacks the byte that should follow, so they become the units
    // 0xDCFF and 0xDCC3. NativeFromWide maps these back; to WideToUtf8 they are lone surrogates.
    const std::string bytes = "a\xFF" "b\xC3";
    EXPECT_EQ (NativeFromWide (Utf8ToWide (bytes)), bytes);
    EXPECT_EQ (WideToUtf8 (Utf8ToWide (bytes)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST (TextConversion, AppendWidenedBytesMatchesTheWideWay)
{
    std::string bytes;
    // Bytes below 0x80 stay single and the other 128 become two bytes each, so with the leading
    // "x" the result has 1 + 128 + 256 = 385 bytes. The "x" shows that the function appends and
    // does not overwrite.
    for (int i = 0; i < 256; ++i)
        bytes.push_back (static_cast<char> (i));
    std::string out = "x";
    AppendWidenedBytesAsUtf8 (bytes, &out);
    EXPECT_EQ (out, "x" + WideToUtf8 (WidenBytes (bytes)));
}

namespace
{

// A code point at each end of each UTF-8 length, and the texts around the
// surrogates. The wide literals are written by the compiler: one unit per
// code point where wchar_t has 32 bits, a surrogate pair where it has 16.
struct EncodedCharacter
{
    std::wstring wide;
    std::string utf8;
};

// The NUL is built by count, since a literal L"\0" would convert to an empty string.
const EncodedCharacter BoundaryCharacters[] = {
    {std::wstring (1, L'\0'), std::string (1, '\0')},
    {L"\u007F", "\x7F"},
    {L"\u0080", "\xC2\x80"},
    {L"\u07FF", "\xDF\xBF"},
    {L"\u0800", "\xE0\xA0\x80"},
    {L"\uD7FF", "\xED\x9F\xBF"},
    {L"\uE000", "\xEE\x80\x80"},
    {L"\uFFFF", "\xEF\xBF\xBF"},
    {L"\U00010000", "\xF0\x90\x80\x80"},
    {L"\U0001F600", "\xF0\x9F\x98\x80"},
    {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
};

std::wstring Units (std::initializer_list<unsigned> units)
{
    std::wstring text;
    for (const unsigned unit : units)
        text.push_back (static_cast<wchar_t> (unit));
    return text;
}

// What Utf8ToWide makes of a byte that starts no valid sequence.
wchar_t Escaped (unsigned byte)
{
    // For example, 0xC1 becomes 0xDCC1. Valid UTF-8 does not decode to a lone low surrogate, so
    // the byte can be recovered without ambiguity.
    return static_cast<wchar_t> (0xDC00 + byte);
}

std::string Ascii (size_t length)
{
    std::string text;
    // Puts 0x7F, the highest ASCII value, at positions 4, 9, 14 and so on, so that a limit set one
    // too low shows up.
    for (size_t i = 0; i < length; ++i)
        text.push_back (i % 5 == 4 ? '\x7F' : static_cast<char> ('a' + i % 26));
    return text;
}

}

TEST (TextConversion, WideToUtf8AtEverySequenceLengthBoundaryAndPosition)
{
    // Each character alone, and behind and before every length of ASCII text,
    // so that it meets the end of the text and any word or chunk boundary.
    for (const EncodedCharacter& c : BoundaryCharacters)
    {
        for (size_t before = 0; before <= 17; ++before)
        {
            for (const size_t after : {size_t (0), size_t (1), size_t (8)})
            {
                const std::string head = Ascii (before);
                const std::string tail = Ascii (after);
                // The ASCII parts are widened by WidenBytes, not by Utf8ToWide, which is itself
                // under test here.
                const std::wstring wide = WidenBytes (head) + c.wide + WidenBytes (tail);
                EXPECT_EQ (WideToUtf8 (wide), head + c.utf8 + tail) << c.utf8.size () << " bytes after " << before;
                EXPECT_EQ (Utf8ToWide (head + c.utf8 + tail), wide) << c.utf8.size () << " bytes after " << before;
                EXPECT_EQ (NativeFromWide (wide), head + c.utf8 + tail);
            }
        }
    }
}

TEST (TextConversion, WideToUtf8ReplacesWhatIsNoCharacter)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case
    {
        std::wstring wide;
        std::string utf8;
    };
    // A high surrogate pairs only with the unit right after it. In D83D D83D DE00 the first is
    // replaced alone and the second still forms its pair. DBFF DFFF gives 0x10000 + 0x3FF * 0x400
    // + 0x3FF = 0x10FFFF, the last code point.
    std::vector<Case> cases = {
        // A high surrogate as the last unit has no partner.
        {Units ({'a', 0xD83D}), "a" + replacement},
        {Units ({0xDE00, 0xD83D}), replacement + replacement},
        {Units ({0xD83D, 0xD83D, 0xDE00}), replacement + "\xF0\x9F\x98\x80"},
        {Units ({0xD83D, 0xDE00, 0xDE00}), "\xF0\x9F\x98\x80" + replacement},
        {Units ({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
        {Units ({0xD800, 0xDC00}), "\xF0\x90\x80\x80"},
    };
    // With 16-bit units 0x110000 would be cut down to 0, a valid character, and the case would
    // test something else.
    if constexpr (sizeof (wchar_t) >= 4)
    {
        cases.push_back ({Units ({0x110000}), replacement});
        cases.push_back ({Units ({0xD800}), replacement});
    }
    for (const Case& c : cases)
    {
        for (size_t before = 0; before <= 9; ++before)
        {
            const std::string head = Ascii (before);
            EXPECT_EQ (WideToUtf8 (WidenBytes (head) + c.wide), head + c.utf8) << "after " << before;
        }
    }
}

TEST (TextConversion, Utf8ToWideRejectsOverlongSurrogateAndTruncatedSequences)
{
    struct Case
    {
        std::string utf8;
        std::wstring wide;
    };
    // A rejected sequence is escaped byte by byte, not as one unit, and a valid byte within it
    // stays: the '(' after 0xE2 is kept. ED A0 80 would decode to 0xD800, and F4 90 80 80 to
    // 0x110000, just past the last code point.
    const Case cases[] = {
        {"\xC1\xBF", {Escaped (0xC1), Escaped (0xBF)}},                           // 0x7F, overlong
        {"\xE0\x9F\xBF", {Escaped (0xE0), Escaped (0x9F), Escaped (0xBF)}},       // 0x7FF, overlong
        {"\xF0\x8F\xBF\xBF", {Escaped (0xF0), Escaped (0x8F), Escaped (0xBF), Escaped (0xBF)}}, // 0xFFFF, overlong
        {"\xED\xA0\x80", {Escaped (0xED), Escaped (0xA0), Escaped (0x80)}},       // U+D800
        {"\xED\xBF\xBF", {Escaped (0xED), Escaped (0xBF), Escaped (0xBF)}},       // U+DFFF
        {"\xF4\x90\x80\x80", {Escaped (0xF4), Escaped (0x90), Escaped (0x80), Escaped (0x80)}}, // beyond U+10FFFF
        {"\xF5\x80\x80\x80", {Escaped (0xF5), Escaped (0x80), Escaped (0x80), Escaped (0x80)}},
        {"a\xE2\x82", {L'a', Escaped (0xE2), Escaped (0x82)}},                    // cut off by the end
        {"\xF0\x9F\x98", {Escaped (0xF0), Escaped (0x9F), Escaped (0x98)}},
        {"\xE2(\xA1", {Escaped (0xE2), L'(', Escaped (0xA1)}},
        {"\x80", {Escaped (0x80)}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ (Utf8ToWide (c.utf8), c.wide) << c.utf8.size () << " bytes";
        EXPECT_EQ (NativeFromWide (Utf8ToWide (c.utf8)), c.utf8);
    }
}

TEST (TextConversion, AsciiScanAndWidenedBytesAtEveryPosition)
{
    // Bytes above 0x7F as the log must show them, written out.
    const EncodedCharacter widened[] = {
        {L"\u0080", "\xC2\x80"}, {L"\u00BF", "\xC2\xBF"}, {L"\u00C0", "\xC3\x80"},
        {L"\u00E9", "\xC3\xA9"}, {L"\u00FF", "\xC3\xBF"},
    };
    // Lengths up to 33 pass 8, 16 and 32 bytes and leave remainders of different sizes behind
    // them.
    for (size_t length = 0; length <= 33; ++length)
    {
        const std::string ascii = Ascii (length);
        EXPECT_EQ (CountLeadingAscii (ascii), length);
        std::string out = "x";
        AppendWidenedBytesAsUtf8 (ascii, &out);
        EXPECT_EQ (out, "x" + ascii);

        // One byte above 0x7F at each position; a second one later in some texts.
        for (size_t at = 0; at < length; ++at)
        {
            const EncodedCharacter& first = widened[at % std::size (widened)];
            const EncodedCharacter& second = widened[(at + 1) % std::size (widened)];
            std::string bytes = ascii;
            // The units in this table are at most 0xFF, so the code point is also the byte to
            // plant.
            bytes[at] = static_cast<char> (first.wide[0]);
            std::string expected = ascii.substr (0, at) + first.utf8;
            // The second byte lies about halfway through the rest: with length 8 and at 0, later
            // is 5. With two or fewer bytes left from at, later equals length and there is no
            // second byte. Odd positions go without one too, so a long ASCII run after the first
            // is also covered.
            const size_t later = at + 1 + (length - at) / 2;
            if (later < length && (at % 2) == 0)
            {
                bytes[later] = static_cast<char> (second.wide[0]);
                // In that example this adds positions 1 to 4, the encoded second byte, then
                // positions 6 and 7.
                expected += ascii.substr (at + 1, later - at - 1) + second.utf8 + ascii.substr (later + 1);
            }
            else
            {
                expected += ascii.substr (at + 1);
            }
            // The count stops at the first byte above 0x7F, whether or not a second one follows.
            EXPECT_EQ (CountLeadingAscii (bytes), at) << "length " << length;
            out = "x";
            AppendWidenedBytesAsUtf8 (bytes, &out);
            EXPECT_EQ (out, "x" + expected) << "length " << length << ", first at " << at;
        }
    }
}
