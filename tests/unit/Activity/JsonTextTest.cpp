#include <gtest/gtest.h>

#include <string>

#include "Activity/JsonText.h"
#include "Base/TextConversion.h"

using namespace StickwellTool;

TEST (JsonText, EscapesQuoteBackslashAndControlCharacters)
{
    struct Case
    {
        std::wstring text;
        std::wstring escaped;
    };
    const Case cases[] = {
        {L"", L""},
        {L"MURAVANT 27", L"MURAVANT 27"},
        {L"a\"b", L"a\\\"b"},
        {L"C:\\hotfix\\", L"C:\\\\hotfix\\\\"},
        {L"\\\"", L"\\\\\\\""},
        {L"l1\nl2\r\tx", L"l1\\nl2\\r\\tx"},
        {L"\b\f", L"\\b\\f"},
        {std::wstring (1, L'\0') + L"\x01\x1f", L"\\u0000\\u0001\\u001f"},
        {L"\x0b\x1b", L"\\u000b\\u001b"},
        // Everything from U+0020 on passes unchanged: slash, DEL, non-ASCII.
        {L" /\x7f", L" /\x7f"},
        {L"J\u00FCrgen \u20AC \u00E9", L"J\u00FCrgen \u20AC \u00E9"},
        {L"%%osName%%", L"%%osName%%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ (EscapeJsonText (c.text), c.escaped) << WideToUtf8 (c.text);
}
