/*
 * Escapes text character by character so that it can stand between the quotes of a JSON string.
 */
#include "Activity/JsonText.h"

namespace StickwellTool
{

std::wstring EscapeJsonText (const std::wstring& text)
{
    static constexpr wchar_t hexDigits[] = L"0123456789abcdef";
    std::wstring result;
    result.reserve (text.size ());
    for (const wchar_t character : text)
    {
        switch (character)
        {
        case L'"':
            result += L"\\\"";
            break;
        case L'\\':
            result += L"\\\\";
            break;
        case L'\n':
            result += L"\\n";
            break;
        case L'\t':
            result += L"\\t";
            break;
        case L'\r':
            result += L"\\r";
            break;
        case L'\b':
            result += L"\\b";
            break;
        case L'\f':
            result += L"\\f";
            break;
        default:
            if (static_cast<unsigned long> (character) < 0x20)
            {
                result += L"\\u00";
                result += hexDigits[(character >> 4) & 0xF];
                result += hexDigits[character & 0xF];
            }
            else
            {
                result += character;
            }
            break;
        }
    }
    return result;
}

}
