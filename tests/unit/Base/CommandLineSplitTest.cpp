#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/CommandLineSplit.h"
#include "Base/TextConversion.h"

using namespace StickwellTool;

TEST (CommandLineSplit, FollowsTheWindowsProgramRules)
{
    struct Case
    {
        std::wstring commandLine;
        std::vector<std::wstring> arguments;
    };
    const Case cases[] = {
        // The classic examples of the Microsoft C runtime documentation.
        {LR"(prog "abc" d e)", {L"prog", L"abc", L"d", L"e"}},
        {LR"(prog a\\b d"e f"g h)", {L"prog", LR"(a\\b)", L"de fg", L"h"}},
        {LR"(prog a\\\"b c d)", {L"prog", LR"(a\"b)", L"c", L"d"}},
        {LR"(prog a\\\\"b c" d e)", {L"prog", LR"(a\\b c)", L"d", L"e"}},
        {LR"(prog a"b"" c d)", {L"prog", LR"(ab" c d)"}},
        // Backslashes and quotes.
        {LR"(prog a\"b "a\"b" \\\\ a\\)", {L"prog", LR"(a"b)", LR"(a"b)", LR"(\\\\)", LR"(a\\)"}},
        {LR"(prog """" a""b "")", {L"prog", LR"(")", L"ab", L""}},
        {LR"(prog "a b)", {L"prog", L"a b"}},
        {L"prog \"\" x", {L"prog", L"", L"x"}},
        // Blanks and tabs separate; runs of them count once.
        {L"  prog \t a\tb  ", {L"prog", L"a", L"b"}},
        {L"prog \"a\tb\"", {L"prog", L"a\tb"}},
        {L"", {}},
        {L" \t ", {}},
        // The program name: quotes only group, backslashes stay as they are.
        {LR"("C:\Program Files (x86)\CodeMeter\cmu32.exe" --serial 3-1234567 --set-config-disk HidCommunication)",
         {LR"(C:\Program Files (x86)\CodeMeter\cmu32.exe)", L"--serial", L"3-1234567", L"--set-config-disk",
          L"HidCommunication"}},
        {LR"("C:\dir\" arg)", {LR"(C:\dir\)", L"arg"}},
        {LR"(a"b c"d e)", {L"ab cd", L"e"}},
        {LR"(C:\a\\"b c" d)", {LR"(C:\a\\b c)", L"d"}},
        // Nothing a shell would act on has any meaning here.
        {LR"(prog ; $(touch x) `id` 'a b' | &&)", {L"prog", L";", L"$(touch", L"x)", L"`id`", L"'a", L"b'", L"|", L"&&"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ (SplitCommandLine (c.commandLine), c.arguments) << WideToUtf8 (c.commandLine);
}
