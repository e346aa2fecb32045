#pragma once

#include <string>

namespace StickwellTool
{

// The text as the content of a JSON string (without the enclosing quotes):
// quote and backslash are escaped, control characters below U+0020 become
// \n, \t, \r, \b, \f or \u00XX; every other character passes unchanged.
std::wstring EscapeJsonText (const std::wstring& text);

}
