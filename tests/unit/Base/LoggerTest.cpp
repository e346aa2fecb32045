#include <gtest/gtest.h>

#include <thread>

#include "Base/Logger.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;

TEST (Logger, ProgramNames)
{
    EXPECT_EQ (GetProgramBaseName (), L"KVStickwell");
    EXPECT_EQ (GetProgramName (), L"KVStickwellTool");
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
    logger.Write (L"Command:");
    logger.Write (L" a");
    logger.WriteLine (L"");
    logger.WriteLine (std::wstring (L"J") + static_cast<wchar_t> (0xFC) + L"rgen");
    logger.WriteNarrowLine (std::string ("out\xE9\n", 5));
    EXPECT_TRUE (LogError ("x == nullptr", "f.cpp", 7, "StickwellTool::F"));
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

// A child's output arrives in pieces that need not end a line; a line of the
// tool's own that comes meanwhile (the Windows console handler's ERROR line,
// from a thread of its own) must not be glued to the child's open line.
TEST (Logger, ALineOfTheToolsOwnNeverContinuesTheChildsOpenLine)
{
    enum class Kind
    {
        ChildPiece,        // WriteNarrow
        Line,              // WriteLine
        NarrowLine,        // WriteNarrowLine
        Piece,             // Write
        ErrorFromAThread,  // LogError on a thread of its own
    };
    struct Step
    {
        Kind kind;
        std::string text;
    };
    struct Case
    {
        std::vector<Step> steps;
        std::vector<std::string> lines;
    };
    const std::string error = "ERROR: x; in file f.cpp:7, function: StickwellTool::F";
    const Case cases[] = {
        {{{Kind::ChildPiece, "Writing 50%"}, {Kind::ErrorFromAThread, "x"}, {Kind::ChildPiece, " 60%\n"},
          {Kind::Line, ""}},
         {"Writing 50%", error, " 60%", ""}},
        {{{Kind::ChildPiece, "a\nb"}, {Kind::Line, "Waiting"}, {Kind::ChildPiece, "c\n"}, {Kind::Line, ""}},
         {"a", "b", "Waiting", "c", ""}},
        {{{Kind::ChildPiece, "a"}, {Kind::NarrowLine, "trace"}}, {"a", "trace"}},
        {{{Kind::ChildPiece, "a"}, {Kind::Piece, "Command:"}, {Kind::Piece, " x"}, {Kind::Line, ""}},
         {"a", "Command: x"}},
        // An empty piece, of the child's or the tool's, leaves the line open.
        {{{Kind::ChildPiece, "a"}, {Kind::ChildPiece, ""}, {Kind::Line, "L"}}, {"a", "L"}},
        {{{Kind::ChildPiece, "a"}, {Kind::Piece, ""}, {Kind::ChildPiece, "b"}, {Kind::Line, ""}}, {"ab"}},
        {{{Kind::ChildPiece, "a"}, {Kind::ChildPiece, "b"}, {Kind::Line, "L"}}, {"ab", "L"}},
        // A piece that ends its line leaves nothing open.
        {{{Kind::ChildPiece, "a\n"}, {Kind::Line, "L"}}, {"a", "L"}},
        // The runner closes the output with an empty line: it ends an open
        // line, and after a whole one it is a line of its own.
        {{{Kind::ChildPiece, "partial"}, {Kind::Line, ""}}, {"partial"}},
        {{{Kind::ChildPiece, "partial"}, {Kind::NarrowLine, ""}}, {"partial"}},
        {{{Kind::ChildPiece, "whole\n"}, {Kind::Line, ""}}, {"whole", ""}},
        {{{Kind::ChildPiece, "a"}, {Kind::Line, "L"}, {Kind::Line, ""}}, {"a", "L", ""}},
        // The tool's own pieces make one line.
        {{{Kind::Piece, "label: "}, {Kind::NarrowLine, "text"}}, {"label: text"}},
        {{{Kind::Piece, "Command:"}, {Kind::Piece, ""}, {Kind::Line, " a"}}, {"Command: a"}},
    };
    for (size_t index = 0; index < std::size (cases); ++index)
    {
        SCOPED_TRACE ("case " + std::to_string (index));
        CapturedLog log;
        Logger& logger = Logger::GetInstance ();
        for (const Step& step : cases[index].steps)
        {
            switch (step.kind)
            {
            case Kind::ChildPiece:
                logger.WriteNarrow (step.text);
                break;
            case Kind::Line:
                logger.WriteLine (Utf8ToWide (step.text));
                break;
            case Kind::NarrowLine:
                logger.WriteNarrowLine (step.text);
                break;
            case Kind::Piece:
                logger.Write (Utf8ToWide (step.text));
                break;
            case Kind::ErrorFromAThread:
                std::thread ([&step] { LogError (step.text.c_str (), "f.cpp", 7, "StickwellTool::F"); }).join ();
                break;
            }
        }
        EXPECT_EQ (log.Lines (), cases[index].lines);
    }

    // A line left open in one log is no part of the next.
    {
        CapturedLog log;
        Logger::GetInstance ().WriteNarrow ("open");
        EXPECT_EQ (log.Lines (), std::vector<std::string> {"open"});
    }
    CapturedLog log;
    Logger::GetInstance ().WriteLine (L"first");
    EXPECT_EQ (log.Lines (), std::vector<std::string> {"first"});
}

TEST (Logger, LongNarrowLinesKeepEveryByteAtEveryEdge)
{
    // The logger converts long narrow text piece by piece (256 KiB at a time,
    // all-ASCII pieces as they are): bytes above 0x7F on both sides of a
    // piece's edge and at the text's end must each come out once, as their
    // UTF-8. Without pieces the cases still hold.
    constexpr size_t piece = 256 * 1024;
    struct Case
    {
        size_t length;
        std::vector<size_t> high; // where the text holds 0xE9
    };
    const Case cases[] = {
        {piece, {}},
        {piece + 1, {}},
        {piece - 1, {piece - 2}},
        {piece, {piece - 1}},
        {piece + 1, {piece}},
        {piece + 1, {piece - 1, piece}},
        {2 * piece + 3, {0, piece - 1, 2 * piece, 2 * piece + 2}},
    };
    for (const Case& c : cases)
    {
        std::string bytes (c.length, 'a');
        for (size_t i = 0; i < c.length; i += 7)
            bytes[i] = static_cast<char> ('a' + i % 26);
        std::string expected;
        size_t done = 0;
        for (const size_t at : c.high)
        {
            bytes[at] = '\xE9';
            expected += bytes.substr (done, at - done) + "\xC3\xA9";
            done = at + 1;
        }
        expected += bytes.substr (done);

        CapturedLog log;
        Logger::GetInstance ().WriteNarrowLine (bytes);
        const auto lines = log.Lines ();
        ASSERT_EQ (lines.size (), 1u) << "length " << c.length;
        EXPECT_TRUE (lines[0] == expected) << "length " << c.length << ", logged " << lines[0].size () << " bytes";
    }
}

TEST (Logger, EveryLineIsInTheFileAsSoonAsItIsWritten)
{
    // A run killed at any point leaves every line it wrote before.
    CapturedLog log;
    Logger& logger = Logger::GetInstance ();
    logger.Write (L"Command:");
    logger.WriteLine (L" a");
    EXPECT_EQ (log.LinesSoFar (), (std::vector<std::string> {"Command: a"}));
    logger.WriteNarrowLine ("child output");
    EXPECT_EQ (log.LinesSoFar (), (std::vector<std::string> {"Command: a", "child output"}));
    LogErrorDetail (L"13", "x", "f.cpp", 7, "StickwellTool::F");
    EXPECT_EQ (log.LinesSoFar (), (std::vector<std::string> {"Command: a", "child output",
                                                             "ERROR: x; in file f.cpp:7, function: StickwellTool::F",
                                                             "\t13"}));
}

TEST (Logger, WritesAfterCloseAreDropped)
{
    CapturedLog log;
    Logger::GetInstance ().WriteLine (L"kept");
    Logger::GetInstance ().Close ();
    Logger::GetInstance ().WriteLine (L"dropped");
    EXPECT_EQ (log.Lines (), std::vector<std::string> {"kept"});
}
