/*
 * Points the ProgramFiles(x86) variable at a temporary folder and checks what GetCMUPath makes of
 * it. One test builds the folder tree with the program file in it and expects the quoted path; the
 * other leaves out the variable, the file and the result pointer in turn and compares the logged
 * errors. The variable is set only while a ScopedEnvironment object lives, so each call has to be
 * made inside that object's scope.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Base/BaseUtils.h"
#include "Base/TextConversion.h"
#include "CodeMeter/CMUPath.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::ScopedEnvironment;
using StickwellTest::TempFolder;
using StickwellTest::WriteFile;

namespace fs = std::filesystem;

namespace
{
bool StartsWith (const std::string& text, const std::string& prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind (prefix, 0) == 0;
}
bool EndsWith (const std::string& text, const std::string& suffix)
{
    // The size test has to come first: for a shorter text the subtraction would wrap round and
    // compare would throw std::out_of_range.
    return text.size () >= suffix.size () && text.compare (text.size () - suffix.size (), suffix.size (), suffix) == 0;
}
}

TEST (CMUPath, FoundUnderProgramFilesAndQuoted)
{
    TempFolder programFiles;
    const fs::path bin = programFiles.Path () / "CodeMeter" / "Runtime" / "bin";
    fs::create_directories (bin);
    WriteFile (bin / "cmu32.exe", "");
    const ScopedEnvironment variable ("ProgramFiles(x86)", programFiles.Path ().string ());

    // The old text must be replaced by the path, not kept in front of it.
    std::wstring path = L"old";
    ASSERT_TRUE (GetCMUPath (&path));
    const std::wstring separator (1, PathSeparator);
    EXPECT_EQ (path, L"\"" + programFiles.WPath () + separator + L"CodeMeter" + separator + L"Runtime" + separator +
                         L"bin" + separator + L"cmu32.exe\"");
}

TEST (CMUPath, FailuresAreReported)
{
    TempFolder programFiles;
    CapturedLog log;
    {
        const ScopedEnvironment unset ("ProgramFiles(x86)", std::nullopt);
        std::wstring path;
        EXPECT_FALSE (GetCMUPath (&path));
    }
    // Declared outside the block because the failed call still fills it, and its value is compared
    // with the log further down.
    std::wstring missing;
    {
        const ScopedEnvironment set ("ProgramFiles(x86)", programFiles.Path ().string ());
        EXPECT_FALSE (GetCMUPath (&missing));
        EXPECT_FALSE (GetCMUPath (nullptr));
    }
    const auto lines = log.Lines ();
    // Three failing calls give four lines: one for the unset variable, two for the missing file
    // (the error and its detail) and one for the null pointer.
    ASSERT_EQ (lines.size (), 4u);
    EXPECT_TRUE (StartsWith (lines[0], "ERROR: !GetEnvironmentVar (L\"ProgramFiles(x86)\", &programFilesX86); in file "));
    EXPECT_TRUE (EndsWith (lines[0], ", function: StickwellTool::GetCMUPath"));
    EXPECT_TRUE (StartsWith (lines[1], "ERROR: !IsFileExist (*result); in file ")) << lines[1];
    // The detail is the unquoted path that was looked for.
    EXPECT_EQ (lines[2], "\t" + WideToUtf8 (missing));
    EXPECT_TRUE (EndsWith (WideToUtf8 (missing), "cmu32.exe"));
    EXPECT_TRUE (StartsWith (lines[3], "ERROR: result == nullptr; in file "));
}
