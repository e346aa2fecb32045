#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/StringTemplate.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;

namespace
{

// "ERROR: <condition>; in file <...>StringTemplate.cpp:<line>, function: StickwellTool::StringTemplate::GetResult"
void ExpectErrorLine (const std::string& line, const std::string& condition)
{
    const std::string head = "ERROR: " + condition + "; in file ";
    const std::string tail = ", function: StickwellTool::StringTemplate::GetResult";
    ASSERT_GE (line.size (), head.size () + tail.size ()) << line;
    EXPECT_EQ (line.substr (0, head.size ()), head);
    EXPECT_EQ (line.substr (line.size () - tail.size ()), tail);
    EXPECT_NE (line.find ("StringTemplate.cpp:"), std::string::npos) << line;
}

}

TEST (StringTemplate, FillsEachVariableOnce)
{
    struct Case
    {
        std::wstring text;
        std::vector<TemplateVariable> variables;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"a %%x%% b", {}, L"a %%x%% b"},
        {L"a %%x%% b", {{L"x", L"1"}}, L"a 1 b"},
        {L" --serial %%serialNumber%% ", {{L"serialNumber", L"3-1234567"}}, L" --serial 3-1234567 "},
        // A placeholder no variable names stays.
        {L"%%x%%-%%other%%", {{L"x", L"1"}}, L"1-%%other%%"},
        // Values go in unchanged; a value may even be empty or hold delimiters.
        {L"{\"a\":\"%%a%%\",\"b\":%%b%%}", {{L"a", L"\"q\\%"}, {L"b", L""}}, L"{\"a\":\"\"q\\%\",\"b\":}"},
        {L"%%x%%%%y%%", {{L"x", L"%%"}, {L"y", L"2"}}, L"%%2"},
        // A later variable is applied to the text the earlier ones left.
        {L"%%x%%", {{L"x", L"<%%y%%>"}, {L"y", L"2"}}, L"<2>"},
        {L"\u00e9 %%n\u00e4me%% \U0001F600", {{L"n\u00e4me", L"\u4e2d"}}, L"\u00e9 \u4e2d \U0001F600"},
        // Delimiters next to a placeholder: the first full placeholder counts,
        // and what a fill leaves need not form the placeholder again.
        {L"%%%x%%", {{L"x", L"1"}}, L"%1"},
        {L"%%x%%x%%", {{L"x", L"1"}}, L"1x%%"},
        {L"[%%%%%%]", {{L"", L"e"}}, L"[e%%]"},
    };
    for (const Case& c : cases)
    {
        std::wstring result = L"old content";
        EXPECT_TRUE (StringTemplate (c.text).GetResult (c.variables, &result)) << WideToUtf8 (c.text);
        EXPECT_EQ (result, c.expected) << WideToUtf8 (c.text);
    }
}

TEST (StringTemplate, FailuresAreLoggedAndLeaveTheResultEmpty)
{
    const std::string missing = "findPos == std::wstring::npos";
    const std::string twice = "work.find (variable) != std::wstring::npos";
    struct Case
    {
        std::wstring text;
        std::vector<TemplateVariable> variables;
        std::string condition;
        std::string detail;
    };
    const Case cases[] = {
        {L"a %%x%% b", {{L"y", L"1"}}, missing, "\ta %%x%% b - %%y%%"},
        // The earlier variable was applied; the detail still names the text as given.
        {L"a %%x%% b", {{L"x", L"1"}, {L"y", L"2"}}, missing, "\ta %%x%% b - %%y%%"},
        {L"%%x%% %%x%%", {{L"x", L"1"}}, twice, "\t%%x%% %%x%% - %%x%%"},
        {L"%%x%%", {{L"x", L"1"}, {L"x", L"2"}}, missing, "\t%%x%% - %%x%%"},
        {L"%%x%%", {{L"x", L"again %%x%%"}}, twice, "\t%%x%% - %%x%%"},
        // The value brings a later placeholder; the template's own then remains.
        {L"%%x%% %%y%%", {{L"x", L"%%y%%"}, {L"y", L"2"}}, twice, "\t%%x%% %%y%% - %%y%%"},
        {L"--serial %%serialNumber%%", {{L"serialnumber", L"1"}}, missing,
         "\t--serial %%serialNumber%% - %%serialnumber%%"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (WideToUtf8 (c.text));
        CapturedLog log;
        std::wstring result = L"old content";
        EXPECT_FALSE (StringTemplate (c.text).GetResult (c.variables, &result));
        EXPECT_EQ (result, L"");
        const auto lines = log.Lines ();
        ASSERT_EQ (lines.size (), 2u);
        ExpectErrorLine (lines[0], c.condition);
        EXPECT_EQ (lines[1], c.detail);
    }
}

TEST (StringTemplate, NullResult)
{
    CapturedLog log;
    EXPECT_FALSE (StringTemplate (L"%%x%%").GetResult ({{L"x", L"1"}}, nullptr));
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 1u);
    ExpectErrorLine (lines[0], "result == nullptr");
}
