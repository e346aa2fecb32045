// StickwellTool::Main's command-line parsing, given an argument list.
// Properties that need no second parser:
// - fewer than two elements: invalid, nothing requested;
// - element 0 (the program path) never matters;
// - a requested command or flag had its option name in the list, and a
//   non-empty hotfix value is an element that follows a "--hotfixVersion";
// - once invalid, always invalid: anything appended changes nothing;
// - a valid line that does not end in "--hotfixVersion" (whose value could
//   be the next element) becomes invalid with an unknown element appended,
//   keeps every setting when an option name is appended and takes the value
//   of an appended "--hotfixVersion" pair; and said twice it parses the same.
// The exact cases are in the unit table of CommandLineOptionsTest.
#include "FuzzSupport.h"

#include <algorithm>

#include "Main/CommandLineOptions.h"

namespace
{

using StickwellTool::CommandLine;
using StickwellTool::ParseCommandLine;

const std::wstring Check = L"--checkHIDCompatibility";
const std::wstring Change = L"--changeHIDCompatibility";
const std::wstring All = L"--handleAllBoxes";
const std::wstring Hotfix = L"--hotfixVersion";

const std::vector<std::wstring> Pieces = {
    Check, Change, All, Hotfix, L"--CheckHIDCompatibility", L"checkHIDCompatibility", L"--hotfixversion",
    L"-",  L" ",    L"\"", L"MURAVANT27", L"",
};

bool Same (const CommandLine& a, const CommandLine& b)
{
    return a.commandLineValid == b.commandLineValid && a.checkRequested == b.checkRequested &&
           a.changeRequested == b.changeRequested && a.handleAllBoxes == b.handleAllBoxes &&
           a.hotfixVersion == b.hotfixVersion;
}

bool Holds (const std::vector<std::wstring>& arguments, const std::wstring& name)
{
    return arguments.size () > 1 && std::find (arguments.begin () + 1, arguments.end (), name) != arguments.end ();
}

bool FollowsAHotfixName (const std::vector<std::wstring>& arguments, const std::wstring& value)
{
    for (size_t i = 1; i + 1 < arguments.size (); ++i)
    {
        if (arguments[i] == Hotfix && arguments[i + 1] == value)
            return true;
    }
    return false;
}

std::vector<std::wstring> Appended (std::vector<std::wstring> arguments, const std::vector<std::wstring>& more)
{
    arguments.insert (arguments.end (), more.begin (), more.end ());
    return arguments;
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
    const std::wstring stranger = StickwellFuzz::ConsumeWideFrom (&provider, Pieces, 3);
    const bool strangerIsAName = stranger == Check || stranger == Change || stranger == All || stranger == Hotfix;

    const CommandLine parsed = ParseCommandLine (arguments);

    if (arguments.size () < 2)
        FUZZ_CHECK (Same (parsed, CommandLine {false, false, false, L"", false}));

    if (!arguments.empty ())
    {
        std::vector<std::wstring> otherProgram = arguments;
        otherProgram[0] = stranger;
        FUZZ_CHECK (Same (ParseCommandLine (otherProgram), parsed));
    }

    FUZZ_CHECK (!parsed.checkRequested || Holds (arguments, Check));
    FUZZ_CHECK (!parsed.changeRequested || Holds (arguments, Change));
    FUZZ_CHECK (!parsed.handleAllBoxes || Holds (arguments, All));
    FUZZ_CHECK (parsed.hotfixVersion.empty () || FollowsAHotfixName (arguments, parsed.hotfixVersion));

    if (!parsed.commandLineValid)
    {
        if (arguments.size () >= 2)
        {
            FUZZ_CHECK (Same (ParseCommandLine (Appended (arguments, {stranger})), parsed));
            FUZZ_CHECK (Same (ParseCommandLine (Appended (arguments, {Check, Hotfix, L"v"})), parsed));
        }
        return 0;
    }

    if (arguments.back () == Hotfix)
        return 0;

    if (!strangerIsAName)
        FUZZ_CHECK (!ParseCommandLine (Appended (arguments, {stranger})).commandLineValid);

    CommandLine expected = parsed;
    expected.checkRequested = true;
    FUZZ_CHECK (Same (ParseCommandLine (Appended (arguments, {Check})), expected));
    expected = parsed;
    expected.changeRequested = true;
    FUZZ_CHECK (Same (ParseCommandLine (Appended (arguments, {Change})), expected));
    expected = parsed;
    expected.handleAllBoxes = true;
    FUZZ_CHECK (Same (ParseCommandLine (Appended (arguments, {All})), expected));
    expected = parsed;
    expected.hotfixVersion = stranger;
    FUZZ_CHECK (Same (ParseCommandLine (Appended (arguments, {Hotfix, stranger})), expected));
    // A trailing "--hotfixVersion" without a value keeps what was set.
    FUZZ_CHECK (Same (ParseCommandLine (Appended (arguments, {Hotfix})), parsed));

    std::vector<std::wstring> twice = arguments;
    twice.insert (twice.end (), arguments.begin () + 1, arguments.end ());
    FUZZ_CHECK (Same (ParseCommandLine (twice), parsed));
    return 0;
}
