// StickwellTool::Main's command-line parsing, given an argument list.
// Properties: the parse equals the rule written out here on its own (whole,
// case-sensitive option names; "--hotfixVersion" takes whatever follows; the
// first stranger makes the whole line invalid); a valid line consists of
// option names and hotfix values only.
#include "FuzzSupport.h"

#include "Main/CommandLineOptions.h"

namespace
{

const std::vector<std::wstring> Pieces = {
    L"--checkHIDCompatibility", L"--changeHIDCompatibility", L"--handleAllBoxes", L"--hotfixVersion",
    L"--CheckHIDCompatibility", L"checkHIDCompatibility",    L"--hotfixversion", L"-",
    L" ",                       L"\"",                       L"MURAVANT27",       L"",
};

StickwellTool::CommandLine Expected (const std::vector<std::wstring>& arguments)
{
    StickwellTool::CommandLine expected;
    if (arguments.size () < 2)
    {
        expected.commandLineValid = false;
        return expected;
    }
    for (size_t i = 1; i < arguments.size (); ++i)
    {
        const std::wstring& argument = arguments[i];
        if (argument == L"--checkHIDCompatibility")
            expected.checkRequested = true;
        else if (argument == L"--changeHIDCompatibility")
            expected.changeRequested = true;
        else if (argument == L"--handleAllBoxes")
            expected.handleAllBoxes = true;
        else if (argument == L"--hotfixVersion")
        {
            if (i + 1 < arguments.size ())
                expected.hotfixVersion = arguments[++i];
        }
        else
        {
            expected.commandLineValid = false;
            break;
        }
    }
    return expected;
}

bool IsOptionName (const std::wstring& argument)
{
    return argument == L"--checkHIDCompatibility" || argument == L"--changeHIDCompatibility" ||
           argument == L"--handleAllBoxes" || argument == L"--hotfixVersion";
}

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider (data, size);
    std::vector<std::wstring> arguments;
    const size_t count = provider.ConsumeIntegralInRange<size_t> (0, 12);
    for (size_t i = 0; i < count; ++i)
    {
        // Whole option names most of the time, so that the rules meet each other.
        if (provider.ConsumeBool ())
            arguments.push_back (Pieces[provider.ConsumeIntegralInRange<size_t> (0, Pieces.size () - 1)]);
        else
            arguments.push_back (StickwellFuzz::ConsumeWideFrom (&provider, Pieces, 3));
    }

    const StickwellTool::CommandLine parsed = StickwellTool::ParseCommandLine (arguments);
    const StickwellTool::CommandLine expected = Expected (arguments);
    FUZZ_CHECK (parsed.commandLineValid == expected.commandLineValid);
    FUZZ_CHECK (parsed.checkRequested == expected.checkRequested);
    FUZZ_CHECK (parsed.changeRequested == expected.changeRequested);
    FUZZ_CHECK (parsed.handleAllBoxes == expected.handleAllBoxes);
    FUZZ_CHECK (parsed.hotfixVersion == expected.hotfixVersion);

    if (parsed.commandLineValid)
    {
        FUZZ_CHECK (arguments.size () >= 2);
        for (size_t i = 1; i < arguments.size (); ++i)
        {
            if (arguments[i] == L"--hotfixVersion")
                ++i;
            else
                FUZZ_CHECK (IsOptionName (arguments[i]));
        }
    }
    return 0;
}
