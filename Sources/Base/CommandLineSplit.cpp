#include "Base/CommandLineSplit.h"

// The rules are those of the Microsoft C runtime since Visual C++ 2008 (the
// ones CommandLineToArgvW follows, apart from its program-name quirks):
//
// - Blanks and tabs separate arguments; runs of them count as one separator.
//   Blanks and tabs before the first argument are skipped.
// - The first argument is the program name. In it a double quote only
//   switches quoting on or off and is dropped; backslashes are always
//   literal (a path may end in one); it ends at a blank or tab outside quotes.
// - In every later argument:
//   - 2n backslashes followed by a double quote give n backslashes, and the
//     quote then acts as a quote (below);
//   - 2n+1 backslashes followed by a double quote give n backslashes and a
//     literal double quote;
//   - backslashes not followed by a double quote are literal;
//   - an acting double quote switches quoting on or off and is dropped,
//     except that two double quotes inside a quoted run give one literal
//     double quote and the run goes on;
//   - a blank or tab inside quotes is part of the argument.
// - Quotes that group nothing still make an argument: "" alone is an empty
//   argument. An unterminated quoted run ends with the command line.

namespace StickwellTool
{

namespace
{

bool IsSeparator (wchar_t character)
{
    return character == L' ' || character == L'\t';
}

}

std::vector<std::wstring> SplitCommandLine (std::wstring_view commandLine)
{
    std::vector<std::wstring> arguments;
    size_t pos = 0;
    const size_t end = commandLine.size ();
    auto skipSeparators = [&] () {
        while (pos < end && IsSeparator (commandLine[pos]))
            ++pos;
    };

    skipSeparators ();
    if (pos == end)
        return arguments;

    std::wstring argument;
    bool inQuotes = false;
    for (; pos < end && (inQuotes || !IsSeparator (commandLine[pos])); ++pos)
    {
        if (commandLine[pos] == L'"')
            inQuotes = !inQuotes;
        else
            argument += commandLine[pos];
    }
    arguments.push_back (argument);

    for (;;)
    {
        skipSeparators ();
        if (pos == end)
            return arguments;

        argument.clear ();
        inQuotes = false;
        while (pos < end && (inQuotes || !IsSeparator (commandLine[pos])))
        {
            size_t backslashes = 0;
            while (pos < end && commandLine[pos] == L'\\')
            {
                ++backslashes;
                ++pos;
            }
            if (pos < end && commandLine[pos] == L'"')
            {
                argument.append (backslashes / 2, L'\\');
                if (backslashes % 2 == 1)
                    argument += L'"';
                else if (inQuotes && pos + 1 < end && commandLine[pos + 1] == L'"')
                {
                    argument += L'"';
                    ++pos;
                }
                else
                    inQuotes = !inQuotes;
                ++pos;
            }
            else
            {
                argument.append (backslashes, L'\\');
                if (pos < end && (inQuotes || !IsSeparator (commandLine[pos])))
                    argument += commandLine[pos++];
            }
        }
        arguments.push_back (argument);
    }
}

}
