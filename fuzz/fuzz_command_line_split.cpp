// SplitCommandLine, the Windows-rule splitter of the POSIX runner.
// Properties: an argument list quoted by the Windows rules (the way a caller
// builds a child's command line) splits back into the same list; any text
// splits into arguments that, quoted again, split into themselves; the
// program name never keeps a double quote.
#include "FuzzSupport.h"

#include "Base/CommandLineSplit.h"

namespace
{

bool NeedsQuotes (const std::wstring& argument)
{
    return argument.empty () || argument.find_first_of (L" \t\n\v\"") != std::wstring::npos;
}

// The quoting that the C runtime's rules undo: backslashes double only
// before a double quote (also the closing one), double quotes get a backslash.
std::wstring QuoteArgument (const std::wstring& argument)
{
    if (!NeedsQuotes (argument))
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t character : argument)
    {
        if (character == L'\\')
        {
            ++backslashes;
            continue;
        }
        if (character == L'"')
            quoted.append (2 * backslashes + 1, L'\\');
        else
            quoted.append (backslashes, L'\\');
        backslashes = 0;
        quoted += character;
    }
    quoted.append (2 * backslashes, L'\\');
    return quoted + L"\"";
}

// The program name: quotes only group, backslashes are literal.
std::wstring QuoteProgram (const std::wstring& program)
{
    return NeedsQuotes (program) ? L"\"" + program + L"\"" : program;
}

std::wstring JoinCommandLine (const std::vector<std::wstring>& arguments)
{
    std::wstring commandLine;
    for (size_t i = 0; i < arguments.size (); ++i)
    {
        if (i != 0)
            commandLine += L' ';
        commandLine += i == 0 ? QuoteProgram (arguments[i]) : QuoteArgument (arguments[i]);
    }
    return commandLine;
}

const std::vector<std::wstring> Pieces = {L"\"", L"\\", L"\\\\", L"\\\"", L"\"\"", L" ", L"\t", L"a", L"C:\\x y\\"};

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider (data, size);

    // Any text: what it splits into survives quoting and splitting again.
    const std::wstring text = StickwellFuzz::ConsumeWideFrom (&provider, Pieces, 16);
    const std::vector<std::wstring> split = StickwellTool::SplitCommandLine (text);
    if (!split.empty ())
        FUZZ_CHECK (split[0].find (L'"') == std::wstring::npos);
    FUZZ_CHECK (StickwellTool::SplitCommandLine (JoinCommandLine (split)) == split);

    // A list the caller means: quoted and split, it comes back unchanged.
    std::vector<std::wstring> arguments;
    const size_t count = provider.ConsumeIntegralInRange<size_t> (1, 6);
    for (size_t i = 0; i < count; ++i)
    {
        std::wstring argument = StickwellFuzz::ConsumeWideFrom (&provider, Pieces, 6);
        if (i == 0)
            std::erase (argument, L'"');  // a program path holds no double quote
        arguments.push_back (std::move (argument));
    }
    FUZZ_CHECK (StickwellTool::SplitCommandLine (JoinCommandLine (arguments)) == arguments);
    return 0;
}
