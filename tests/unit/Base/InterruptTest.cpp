#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "Base/Interrupt.h"
#include "Base/TextConversion.h"
#ifdef _WIN32
#include "Base/InterruptWin.h"
#endif
#include "SimulatorFixture.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::WithoutLineNumbers;

namespace
{

// Every test leaves the process as it found it: not interrupted.
class Interrupt : public ::testing::Test
{
    const StickwellTest::ResetInterrupt reset;
};

}

TEST_F (Interrupt, TheFirstRequestStaysWhateverFollows)
{
    EXPECT_FALSE (IsInterrupted ());
    EXPECT_EQ (GetInterruptKind (), InterruptKind::None);
    RequestInterrupt (InterruptKind::Terminate);
    RequestInterrupt (InterruptKind::CtrlC);
    RequestInterrupt (InterruptKind::ConsoleClosed);
    EXPECT_TRUE (IsInterrupted ());
    EXPECT_EQ (GetInterruptKind (), InterruptKind::Terminate);

    // A test's reset leaves the next test a run that was never interrupted.
    ResetInterruptForTests ();
    EXPECT_FALSE (IsInterrupted ());
    EXPECT_EQ (GetInterruptKind (), InterruptKind::None);
    RequestInterrupt (InterruptKind::Hangup);
    EXPECT_EQ (GetInterruptKind (), InterruptKind::Hangup);
}

TEST_F (Interrupt, EveryKindHasTheNameAnAdministratorKnowsItBy)
{
    struct Case
    {
        InterruptKind kind;
        std::string name;
    };
    const Case cases[] = {
        {InterruptKind::CtrlC, "Ctrl-C"},
        {InterruptKind::CtrlBreak, "Ctrl-Break"},
        {InterruptKind::Terminate, "SIGTERM"},
        {InterruptKind::Hangup, "SIGHUP (the terminal closed)"},
        {InterruptKind::ConsoleClosed, "the console closing"},
        {InterruptKind::LogOff, "the user logging off"},
        {InterruptKind::Shutdown, "the system shutting down"},
    };
    for (const Case& c : cases)
        EXPECT_EQ (WideToUtf8 (GetInterruptName (c.kind)), c.name);
}

#ifdef _WIN32

// The events that no test console can send are handed to the handler as
// the system would hand them.
TEST_F (Interrupt, EveryConsoleEventIsAnInterruptOfItsKind)
{
    struct Case
    {
        DWORD event;
        InterruptKind kind;
    };
    const Case cases[] = {
        {CTRL_C_EVENT, InterruptKind::CtrlC},
        {CTRL_BREAK_EVENT, InterruptKind::CtrlBreak},
        {CTRL_CLOSE_EVENT, InterruptKind::ConsoleClosed},
        {CTRL_LOGOFF_EVENT, InterruptKind::LogOff},
        {CTRL_SHUTDOWN_EVENT, InterruptKind::Shutdown},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.event);
        ResetInterruptForTests ();
        const CapturedLog log;
        EXPECT_EQ (OnConsoleControl (c.event), TRUE);
        EXPECT_EQ (GetInterruptKind (), c.kind);
    }
    // An event of no known kind is left to the next handler.
    ResetInterruptForTests ();
    EXPECT_EQ (OnConsoleControl (7), FALSE);
    EXPECT_FALSE (IsInterrupted ());
}

// The system ends the tool within seconds of these events: the log says so,
// and which stick cmu32 is left working on. Ctrl-C and Ctrl-Break log nothing
// here; the run logs its interrupt when it ends.
TEST_F (Interrupt, AnEventThatEndsTheToolLogsTheStickLeftToCmu32)
{
    const std::string condition = "ERROR: controlType == CTRL_CLOSE_EVENT || controlType == CTRL_LOGOFF_EVENT || "
                                  "controlType == CTRL_SHUTDOWN_EVENT; in file InterruptWin.cpp:N, function: "
                                  "StickwellTool::OnConsoleControl";
    {
        const ChildAtWork child (L"3-1234567");
        CapturedLog log;
        OnConsoleControl (CTRL_CLOSE_EVENT);
        EXPECT_EQ (WithoutLineNumbers (log.Lines ()),
                   (std::vector<std::string> {condition,
                                              "\tThe system ends the tool now, on the console closing; cmu32 goes on "
                                              "working on 3-1234567 with no console, and the next change run "
                                              "waits for it."}));
    }
    {
        // The child has ended: nothing is left to name.
        ResetInterruptForTests ();
        CapturedLog log;
        OnConsoleControl (CTRL_SHUTDOWN_EVENT);
        EXPECT_EQ (WithoutLineNumbers (log.Lines ()),
                   (std::vector<std::string> {condition,
                                              "\tThe system ends the tool now, on the system shutting down."}));
    }
    {
        // (With no child at work, so that the notice of the test below is
        // still to come.)
        ResetInterruptForTests ();
        CapturedLog log;
        OnConsoleControl (CTRL_C_EVENT);
        OnConsoleControl (CTRL_BREAK_EVENT);
        EXPECT_EQ (log.Lines (), std::vector<std::string> {});
    }
}

// While cmu32 works the machine stays awake; afterwards the tool asks for
// nothing. The system's answer to a call is the state before it.
TEST_F (Interrupt, AChildAtWorkKeepsTheMachineAwakeUntilItEnds)
{
    {
        const ChildAtWork child (L"3-1234567");
        EXPECT_EQ (::SetThreadExecutionState (ES_CONTINUOUS | ES_SYSTEM_REQUIRED),
                   static_cast<EXECUTION_STATE> (ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
    }
    EXPECT_EQ (::SetThreadExecutionState (ES_CONTINUOUS), static_cast<EXECUTION_STATE> (ES_CONTINUOUS));
}

// Ctrl-C while cmu32 works says once on standard error that the run waits
// for it; before any child works, and after the first time, it says nothing.
TEST_F (Interrupt, CtrlCWhileAChildWorksSaysOnceThatTheRunWaits)
{
    const StickwellTest::TempFolder folder;
    const std::wstring path = folder.WPath () + L"\\stderr.txt";
    const HANDLE file = ::CreateFileW (path.c_str (), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE (file, INVALID_HANDLE_VALUE);
    const HANDLE standardError = ::GetStdHandle (STD_ERROR_HANDLE);
    ::SetStdHandle (STD_ERROR_HANDLE, file);
    OnConsoleControl (CTRL_C_EVENT);
    {
        const ChildAtWork child (L"3-1234567");
        OnConsoleControl (CTRL_C_EVENT);
        OnConsoleControl (CTRL_BREAK_EVENT);
        OnConsoleControl (CTRL_C_EVENT);
    }
    ::SetStdHandle (STD_ERROR_HANDLE, standardError);
    ::CloseHandle (file);
    EXPECT_EQ (StickwellTest::ReadFile (folder.Path () / "stderr.txt"),
               "Interrupted: waiting for cmu32 to finish its work on the stick; a firmware update must not be cut "
               "short. No further stick is started.\r\n");
}

#endif

