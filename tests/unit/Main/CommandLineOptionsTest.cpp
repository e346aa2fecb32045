#include <gtest/gtest.h>

#include "Main/CommandLineOptions.h"

using namespace StickwellTool;

TEST (CommandLineOptions, ParsesExactlyTheFourOptions)
{
    struct Case
    {
        std::vector<std::wstring> arguments;
        bool valid;
        bool check;
        bool change;
        bool all;
        std::wstring hotfix;
    };
    const Case cases[] = {
        {{}, false, false, false, false, L""},
        {{L"tool"}, false, false, false, false, L""},
        {{L"tool", L"--checkHIDCompatibility"}, true, true, false, false, L""},
        {{L"tool", L"--changeHIDCompatibility", L"--handleAllBoxes"}, true, false, true, true, L""},
        {{L"tool", L"--changeHIDCompatibility", L"--hotfixVersion"}, true, false, true, false, L""},
        {{L"tool", L"--hotfixVersion", L"--checkHIDCompatibility"}, true, false, false, false,
         L"--checkHIDCompatibility"},
        {{L"tool", L"--hotfixVersion", L"a", L"--hotfixVersion", L"b b"}, true, false, false, false, L"b b"},
        {{L"tool", L"--checkHIDCompatibility", L"--changeHIDCompatibility"}, true, true, true, false, L""},
        // Options in any order, flags repeated; a last "--hotfixVersion" without a value keeps the earlier one.
        {{L"tool", L"--handleAllBoxes", L"--hotfixVersion", L"x", L"--changeHIDCompatibility", L"--handleAllBoxes"},
         true, false, true, true, L"x"},
        {{L"tool", L"--changeHIDCompatibility", L"--checkHIDCompatibility", L"--handleAllBoxes",
          L"--changeHIDCompatibility"},
         true, true, true, true, L""},
        {{L"tool", L"--changeHIDCompatibility", L"--hotfixVersion", L"a", L"--hotfixVersion"}, true, false, true, false,
         L"a"},
        {{L"tool", L"--hotfixVersion", L""}, true, false, false, false, L""},
        {{L"tool", L"--hotfixVersion", L"--hotfixVersion", L"--handleAllBoxes"}, true, false, false, true,
         L"--hotfixVersion"},
        // Parsing stops at the first unknown element; what came before stays set.
        {{L"tool", L"--changeHIDCompatibility", L"x", L"--handleAllBoxes"}, false, false, true, false, L""},
        {{L"tool", L"--CheckHIDCompatibility"}, false, false, false, false, L""},
        {{L"tool", L"-checkHIDCompatibility"}, false, false, false, false, L""},
        {{L"tool", L"--hotfixVersion=1"}, false, false, false, false, L""},
        {{L"tool", L"--checkHIDCompatibility "}, false, false, false, false, L""},
        {{L"tool", L"--handleAllBoxes", L""}, false, false, false, true, L""},
        {{L"tool", L"--hotfixVersion", L"v", L"x", L"--checkHIDCompatibility"}, false, false, false, false, L"v"},
    };
    for (const Case& c : cases)
    {
        const CommandLine parsed = ParseCommandLine (c.arguments);
        const std::string where = "case with " + std::to_string (c.arguments.size ()) + " elements";
        EXPECT_EQ (parsed.commandLineValid, c.valid) << where;
        EXPECT_EQ (parsed.checkRequested, c.check) << where;
        EXPECT_EQ (parsed.changeRequested, c.change) << where;
        EXPECT_EQ (parsed.handleAllBoxes, c.all) << where;
        EXPECT_EQ (parsed.hotfixVersion, c.hotfix) << where;
    }
}
