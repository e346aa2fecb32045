/*
 * Checks the environment, profile folder, file system and test mode helpers against real state:
 * variables set for a scope and files made in temporary folders. The profile folder follows HOME
 * outside Windows, and both the log folder and the test mode marker are looked up beneath it, so
 * those tests point HOME at a folder of their own and are skipped on Windows. The working
 * directory is shared by the whole process, so the test that changes it also moves it away again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Base/BaseUtils.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::ScopedEnvironment;
using StickwellTest::TempFolder;
using StickwellTest::WriteFile;

namespace fs = std::filesystem;

TEST (BaseUtils, GetEnvironmentVar)
{
    const ScopedEnvironment set ("STICKWELL_TEST_VARIABLE", std::string ("some value"));
    const ScopedEnvironment unset ("STICKWELL_TEST_UNSET", std::nullopt);

    std::wstring value = L"old";
    EXPECT_TRUE (GetEnvironmentVar (L"STICKWELL_TEST_VARIABLE", &value));
    EXPECT_EQ (value, L"some value");

    // An unset variable must leave the caller's text alone, so a default put there beforehand
    // survives.
    value = L"kept";
    EXPECT_FALSE (GetEnvironmentVar (L"STICKWELL_TEST_UNSET", &value));
    EXPECT_EQ (value, L"kept");
}

TEST (BaseUtils, NullOutParametersAreReported)
{
    CapturedLog log;
    EXPECT_FALSE (GetEnvironmentVar (L"PATH", nullptr));
    EXPECT_FALSE (GetUserFolderPath (nullptr));
    EXPECT_FALSE (GetLogFolderPath (nullptr));
    const auto lines = log.Lines ();
    // Exactly one line per call; the ASSERT also guards the indexing below.
    ASSERT_EQ (lines.size (), 3u);
    // rfind with position 0 matches only at the start of the line. The file name and line number
    // after it are not compared.
    EXPECT_EQ (lines[0].rfind ("ERROR: returnValue == nullptr; in file ", 0), 0u);
    EXPECT_NE (lines[0].find (", function: StickwellTool::GetEnvironmentVar"), std::string::npos);
    EXPECT_EQ (lines[1].rfind ("ERROR: result == nullptr; in file ", 0), 0u);
    EXPECT_NE (lines[1].find (", function: StickwellTool::GetUserFolderPath"), std::string::npos);
    EXPECT_NE (lines[2].find (", function: StickwellTool::GetLogFolderPath"), std::string::npos);
}

TEST (BaseUtils, UserFolderComesFromAnAbsoluteHome)
{
#ifdef _WIN32
    GTEST_SKIP () << "HOME does not move the profile folder on Windows (the system's known folder is used)";
#endif
    TempFolder home;
    // Trailing separators go, but the root folder stays a folder: a root
    // process started with HOME=/ (an init script, a container) logs under "/".
    const struct
    {
        std::string home;
        std::wstring folder;
    } cases[] = {
        {home.Path ().string () + "/", home.WPath ()},
        {home.Path ().string () + "//", home.WPath ()},
        {"/", L"/"},
        {"//", L"/"},
    };
    // Starting with text shows that the result replaces the old content instead of being appended
    // to it.
    std::wstring folder = L"text that must go";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.home);
        const ScopedEnvironment homeVariable ("HOME", c.home);
        ASSERT_TRUE (GetUserFolderPath (&folder));
        EXPECT_EQ (folder, c.folder);
    }
    {
        const ScopedEnvironment homeVariable ("HOME", std::string ("/"));
        ASSERT_TRUE (GetLogFolderPath (&folder));
        // The log folder lies two levels below the profile, so two parent_path steps from
        // /KESTRAVOND/KVStickwell lead back to the root. equivalent compares the folders
        // themselves, not their spelling.
        EXPECT_TRUE (fs::equivalent (fs::path (folder).parent_path ().parent_path (), "/")) << WideToUtf8 (folder);
    }

    // A relative or empty HOME is not a profile folder: the passwd entry is used.
    for (const char* bad : {"", "relative/home"})
    {
        const ScopedEnvironment badHome ("HOME", std::string (bad));
        ASSERT_TRUE (GetUserFolderPath (&folder));
        EXPECT_FALSE (folder.empty ());
        // On an empty string folder[0] is the terminating null, so this fails without reading out
        // of bounds.
        EXPECT_EQ (folder[0], L'/');
        EXPECT_NE (folder, std::wstring (L"relative/home"));
    }
}

TEST (BaseUtils, FileAndDirectoryExistence)
{
    TempFolder temp;
    WriteFile (temp.Path () / "file", "x");
    fs::create_directory (temp.Path () / "dir");

    EXPECT_TRUE (IsFileExist ((temp.Path () / "file").wstring ()));
    EXPECT_FALSE (IsFileExist ((temp.Path () / "dir").wstring ()));
    EXPECT_FALSE (IsFileExist ((temp.Path () / "missing").wstring ()));
    EXPECT_TRUE (IsDirectoryExist ((temp.Path () / "dir").wstring ()));
    EXPECT_FALSE (IsDirectoryExist ((temp.Path () / "file").wstring ()));
    EXPECT_FALSE (IsDirectoryExist ((temp.Path () / "missing").wstring ()));

    EXPECT_TRUE (CreateFolder ((temp.Path () / "new").wstring ()));
    // A folder that already exists makes CreateFolder return false, so false does not mean that
    // the folder is missing.
    EXPECT_FALSE (CreateFolder ((temp.Path () / "new").wstring ()));
}

TEST (BaseUtils, CreateFolderPath)
{
    TempFolder temp;
    const std::wstring base = temp.WPath ();
    const std::wstring separator (1, PathSeparator);

    EXPECT_FALSE (CreateFolderPath (L""));

    const std::wstring chain = base + separator + L"A" + separator + L"B";
    // Neither A nor B exists yet, so one call has to make both levels.
    EXPECT_TRUE (CreateFolderPath (chain + separator));
    EXPECT_TRUE (IsDirectoryExist (chain));
    // Unlike CreateFolder, an existing path counts as success, and the trailing separator may be
    // left out.
    EXPECT_TRUE (CreateFolderPath (chain));

    // No separator: false, nothing tested or created.
    fs::current_path (temp.Path ());
    // The name is relative, so a folder made by mistake would appear in the temporary folder,
    // where the next line looks.
    EXPECT_FALSE (CreateFolderPath (L"plain"));
    EXPECT_FALSE (fs::exists (temp.Path () / "plain"));

    // A component that is a file stops the walk; what came before stays.
    WriteFile (temp.Path () / "A" / "file", "x");
    EXPECT_FALSE (CreateFolderPath (base + separator + L"A" + separator + L"file" + separator + L"C"));
    EXPECT_TRUE (IsDirectoryExist (base + separator + L"A"));
    // Leaves the temporary folder before temp goes out of scope; otherwise later tests would start
    // in a directory that may be gone, and Windows does not delete a current directory.
    fs::current_path (fs::temp_directory_path ());
}

TEST (BaseUtils, TestModeByMarkerFile)
{
#ifdef _WIN32
    GTEST_SKIP () << "HOME does not move the profile folder on Windows (the system's known folder is used)";
#endif
    TempFolder home;
    const ScopedEnvironment homeVariable ("HOME", home.Path ().string ());
    EXPECT_FALSE (IsTestmode ());

    // A folder with the marker's name does not switch test mode on. It has to go before a file can
    // take the same name.
    fs::create_directory (home.Path () / "KVStickwellTool");
    EXPECT_FALSE (IsTestmode ());
    fs::remove (home.Path () / "KVStickwellTool");

    WriteFile (home.Path () / "KVStickwellTool", "");
    EXPECT_TRUE (IsTestmode ());
    // Without this the first marker would still be there and hide a failure to recognise the .txt
    // name.
    fs::remove (home.Path () / "KVStickwellTool");

    WriteFile (home.Path () / "KVStickwellTool.txt", "");
    EXPECT_TRUE (IsTestmode ());
}

TEST (BaseUtils, LogFolderIsUnderTheProfile)
{
#ifdef _WIN32
    GTEST_SKIP () << "HOME does not move the profile folder on Windows (the system's known folder is used)";
#endif
    TempFolder home;
    const ScopedEnvironment homeVariable ("HOME", home.Path ().string ());
    std::wstring folder = L"replaced";
    ASSERT_TRUE (GetLogFolderPath (&folder));
    const std::wstring separator (1, PathSeparator);
    // Only the text of the path is compared; whether the folder exists is not tested here.
    EXPECT_EQ (folder, home.WPath () + separator + L"KESTRAVOND" + separator + L"KVStickwell");
}
