/*
 * Checks the texts the logger writes and the way a log file gets its name. The writing tests send
 * lines through the single Logger instance and read them back with CapturedLog. The file tests
 * call GetLogFilePath in a temporary folder, where it creates the file it names, so a second call
 * within the same second has to choose another suffix.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "Base/BaseUtils.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::ReadFile;
using StickwellTest::TempFolder;
using StickwellTest::WriteFile;

namespace fs = std::filesystem;

TEST (Logger, ProgramNames)
{
    EXPECT_EQ (GetProgramBaseName (), L"KVStickwell");
    EXPECT_EQ (GetProgramName (), L"KVStickwellTool");
}

TEST (Logger, UTCTimeStringFormat)
{
    // Only the shape can be compared, as the time differs on each run.
    const std::string stamp = WideToUtf8 (GetUTCTimeString ());
    EXPECT_TRUE (std::regex_match (stamp, std::regex (R"(\d{4}-\d{2}-\d{2}-\d{2}\.\d{2}\.\d{2})"))) << stamp;
}

TEST (Logger, FormatErrorText)
{
    EXPECT_EQ (FormatErrorText ("\"Wrong command line parameters\"", "/src/Main.cpp", 42, "StickwellTool::Main"),
               L"ERROR: \"Wrong command line parameters\"; in file /src/Main.cpp:42, function: StickwellTool::Main");
}

TEST (Logger, LinesAreTheCallersTextInUtf8)
{
    CapturedLog log;
    Logger& logger = Logger::GetInstance ();
    // Write adds no line end, so both pieces and the empty WriteLine together make the one line
    // "Command: a".
    logger.Write (L"Command:");
    logger.Write (L" a");
    logger.WriteLine (L"");
    logger.WriteLine (std::wstring (L"J") + static_cast<wchar_t> (0xFC) + L"rgen");
    // The single byte E9 comes out as the two UTF-8 bytes C3 A9. The text's own line end is kept
    // besides the one added, which gives the empty line in the expected list.
    logger.WriteNarrowLine (std::string ("out\xE9\n", 5));
    EXPECT_TRUE (LogError ("x == nullptr", "f.cpp", 7, "StickwellTool::F"));
    // The error line is written before its detail, and the detail is indented by a tab, so an
    // empty detail leaves a line with the tab alone.
    EXPECT_TRUE (LogErrorDetail (L"", "y", "g.cpp", 8, "StickwellTool::G"));
    const auto lines = log.Lines ();
    const std::vector<std::string> expected = {
        "Command: a",
        "J\xC3\xBCrgen",
        "out\xC3\xA9",
        "",
        "ERROR: x == nullptr; in file f.cpp:7, function: StickwellTool::F",
        "ERROR: y; in file g.cpp:8, function: StickwellTool::G",
        "\t",
    };
    EXPECT_EQ (lines, expected);
}

TEST (Logger, WritesAfterCloseAreDropped)
{
    CapturedLog log;
    Logger::GetInstance ().WriteLine (L"kept");
    Logger::GetInstance ().Close ();
    Logger::GetInstance ().WriteLine (L"dropped");
    EXPECT_EQ (log.Lines (), std::vector<std::string> {"kept"});
}

TEST (Logger, LogFileNamesTakeTheNextFreeSuffix)
{
    TempFolder folder;
    std::wstring first;
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), &first));
    const std::string name = fs::path (first).filename ().string ();
    EXPECT_TRUE (std::regex_match (name, std::regex (R"(KVStickwell-UTC\d{4}-\d{2}-\d{2}-\d{2}\.\d{2}\.\d{2}\.log)")))
        << name;
    // The file already exists when the path is returned, which is what keeps the name from being
    // given out twice.
    EXPECT_TRUE (fs::exists (first));

    // Fill every name of one stamp by hand, so that the test does not race the clock.
    const std::string stamp = name.substr (std::string ("KVStickwell-UTC").size (), 19);
    auto candidate = [&] (int n) {
        return folder.Path () / ("KVStickwell-UTC" + stamp + (n == 0 ? "" : "-" + std::to_string (n)) + ".log");
    };
    // The name without a suffix was taken by the first call, so after this loop only -99 is free
    // for this stamp.
    for (int n = 1; n <= 98; ++n)
        WriteFile (candidate (n), "earlier run " + std::to_string (n));
    std::wstring last;
    // If the clock has moved on to the next second, the name has a new stamp and says nothing
    // about the suffixes, so the checks are skipped.
    if (GetLogFilePath (folder.WPath (), &last) && fs::path (last).filename ().string ().find (stamp) != std::string::npos)
    {
        EXPECT_EQ (fs::path (last), candidate (99));
        std::wstring none = L"unchanged";
        // With -99 taken as well, the call may succeed only under a new stamp.
        EXPECT_FALSE (GetLogFilePath (folder.WPath (), &none) &&
                      fs::path (none).filename ().string ().find (stamp) != std::string::npos);
    }
    for (int n = 1; n <= 98; ++n)
        EXPECT_EQ (ReadFile (candidate (n)), "earlier run " + std::to_string (n));
    EXPECT_FALSE (GetLogFilePath (folder.WPath (), nullptr));
}

TEST (Logger, AnExistingFileIsNeverTruncated)
{
    TempFolder folder;
    std::wstring path;
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), &path));
    WriteFile (path, "precious");
    // A file that can't be opened must still count as taken, so the next name has to differ.
    fs::permissions (path, fs::perms::none);
    std::wstring next;
    ASSERT_TRUE (GetLogFilePath (folder.WPath (), &next));
    EXPECT_NE (next, path);
    // Reading is allowed again only so that the test itself can check the content.
    fs::permissions (path, fs::perms::owner_read);
    EXPECT_EQ (ReadFile (path), "precious");
}
