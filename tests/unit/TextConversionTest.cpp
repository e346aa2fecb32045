/*
 * Pins the conversions between raw bytes, wide strings and UTF-8 with fixed byte sequences and by
 * comparing one conversion with another. WidenBytes maps each byte to one unit whatever it means,
 * while Utf8ToWide decodes. NativeFromWide and WideToUtf8 both lead back to bytes and differ on
 * input that was not valid UTF-8. The tests share no state.
 */
#include <gtest/gtest.h>

#include "Base/TextConversion.h"

using namespace StickwellTool;

TEST (TextConversion, WidenBytesKeepsEveryByteAsOneUnit)
{
    // The explicit length is needed because of the embedded NUL: without it the string would end
    // after "a".
    const std::string bytes ("a\0\x7f\x80\xff", 5);
    const std::wstring wide = WidenBytes (bytes);
    ASSERT_EQ (wide.size (), 5u);
    EXPECT_EQ (wide[0], L'a');
    EXPECT_EQ (wide[1], L'\0');
    EXPECT_EQ (wide[2], static_cast<wchar_t> (0x7F));
    EXPECT_EQ (wide[3], static_cast<wchar_t> (0x80));
    // Where char is signed this byte is -1, so widening it without going through unsigned char
    // would not give 0xFF.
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
    const std::string texts[] = {"", "abc", "J\xC3\xBCrgen", "\xF0\x9F\x98\x80 smile", "\xE2\x82\xAC"};
    for (const std::string& text : texts)
    {
        EXPECT_EQ (WideToUtf8 (Utf8ToWide (text)), text);
        EXPECT_EQ (NativeFromWide (Utf8ToWide (text)), text);
    }
}

TEST (TextConversion, InvalidUtf8SurvivesTheWayToTheSystemButNotIntoTheLog)
{
    // The literals are split because a hex escape takes in every hex digit after it, and "b" is
    // one.
    const std::string bytes = "a\xFF" "b\xC3";
    EXPECT_EQ (NativeFromWide (Utf8ToWide (bytes)), bytes);
    EXPECT_EQ (WideToUtf8 (Utf8ToWide (bytes)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST (TextConversion, AppendWidenedBytesMatchesTheWideWay)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back (static_cast<char> (i));
    // Starts non-empty so that overwriting instead of appending would fail.
    std::string out = "x";
    AppendWidenedBytesAsUtf8 (bytes, &out);
    EXPECT_EQ (out, "x" + WideToUtf8 (WidenBytes (bytes)));
}
