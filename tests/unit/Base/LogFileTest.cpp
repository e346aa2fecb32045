/*
 * Checks how log files get their names: a UTC stamp to the second, then a numeric suffix when that
 * name is taken. GetLogFilePath creates the file as well as returning its path, so each successful
 * call uses up a name and the next call with the same stamp moves on. The tests work on real files
 * in a TempFolder, either with the clock's own stamp or with one passed in.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "Base/LogFile.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::ReadFile;
using StickwellTest::TempFolder;
using StickwellTest::WriteFile;

namespace fs = std::filesystem;

TEST (LogFile, UTCTimeStringFormat)
{
    const std::string stamp = WideToUtf8 (GetUTCTimeString ());
    EXPECT_TRUE (std::regex_match (stamp, std::regex (R"(\d{4}-\d{2}-\d{2}-\d{2}\.\d{2}\.\d{2})"))) << stamp;
}

TEST (LogFile, LogFileNameIsTheCurrentStamp)
{
    TempFolder folder;
    std::wstring path;
    // The stamps taken before and after bracket the call, so the test holds even when the clock
    // moves to the next second in between.
    const std::string before = WideToUtf8 (GetUTCTimeString ());
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), &path));
    const std::string after = WideToUtf8 (GetUTCTimeString ());
    const std::string name = fs::path (path).filename ().string ();
    std::smatch match;
    ASSERT_TRUE (std::regex_match (name, match, std::regex (R"(KVStickwell-UTC(\d{4}-\d{2}-\d{2}-\d{2}\.\d{2}\.\d{2})\.log)")))
        << name;
    // Fixed-width fields: the texts order as the times do.
    EXPECT_LE (before, match[1].str ());
    EXPECT_LE (match[1].str (), after);
    EXPECT_EQ (fs::path (path).parent_path (), folder.Path ());
    EXPECT_TRUE (fs::exists (path));
    EXPECT_FALSE (GetLogFilePath (folder.WPath (), nullptr));
}

// The stamp is given, so every name below belongs to one second whatever the clock does.
TEST (LogFile, LogFileNamesTakeTheNextFreeSuffixUpToNinetyNine)
{
    TempFolder folder;
    const std::wstring stamp = L"2026-12-08-01.05.45";
    // 0 gives the name without a suffix, 1 gives "...01.05.45-1.log".
    auto candidate = [&] (int n) {
        return folder.Path () / ("KVStickwell-UTC2026-12-08-01.05.45" + (n == 0 ? "" : "-" + std::to_string (n)) + ".log");
    };
    auto countFiles = [&] {
        return std::distance (fs::directory_iterator (folder.Path ()), fs::directory_iterator ());
    };

    std::wstring path;
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), stamp, &path));
    EXPECT_EQ (fs::path (path), candidate (0));
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), stamp, &path));
    EXPECT_EQ (fs::path (path), candidate (1));
    // Another stamp starts again without a suffix.
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), L"2026-12-08-01.05.46", &path));
    EXPECT_EQ (fs::path (path).filename (), "KVStickwell-UTC2026-12-08-01.05.46.log");
    // Removed so that the folder counts below cover a single stamp: suffixes 0 to 99 make 100
    // files.
    fs::remove (path);

    // With 0 and 1 already created, filling 2 to 98 leaves 99 as the one free name.
    for (int n = 2; n <= 98; ++n)
        WriteFile (candidate (n), "earlier run " + std::to_string (n));
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), stamp, &path));
    EXPECT_EQ (fs::path (path), candidate (99));
    EXPECT_EQ (ReadFile (candidate (99)), "");
    EXPECT_EQ (countFiles (), 100);

    // All 100 names taken: no log, no further file, and the path is left alone.
    std::wstring none = L"unchanged";
    EXPECT_FALSE (GetLogFilePath (folder.WPath (), stamp, &none));
    EXPECT_EQ (none, L"unchanged");
    EXPECT_EQ (countFiles (), 100);
    for (int n = 2; n <= 98; ++n)
        EXPECT_EQ (ReadFile (candidate (n)), "earlier run " + std::to_string (n));
    EXPECT_FALSE (GetLogFilePath (folder.WPath (), stamp, nullptr));
}

TEST (LogFile, AnExistingFileIsNeverTruncated)
{
    TempFolder folder;
    std::wstring path;
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), &path));
    WriteFile (path, "precious");
    // Without permissions the file may not even open, yet its name must still count as taken.
    fs::permissions (path, fs::perms::none);
    std::wstring next;
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), &next));
    EXPECT_NE (next, path);
    // Reading is allowed again so that the content can be compared.
    fs::permissions (path, fs::perms::owner_read);
    EXPECT_EQ (ReadFile (path), "precious");
}
