#include <gtest/gtest.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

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
// for it; before any child works it says nothing (and leaves the notice for
// when one does), and after the first time it says nothing.
TEST_F (Interrupt, CtrlCWhileAChildWorksSaysOnceThatTheRunWaits)
{
    const StickwellTest::TempFolder folder;
    const HANDLE standardError = ::GetStdHandle (STD_ERROR_HANDLE);
    // Standard error goes to a file of its own for each phase.
    const auto redirect = [&folder] (const wchar_t* name) {
        const HANDLE file = ::CreateFileW ((folder.WPath () + L"\\" + name).c_str (), GENERIC_WRITE, FILE_SHARE_READ,
                                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE (file, INVALID_HANDLE_VALUE);
        ::SetStdHandle (STD_ERROR_HANDLE, file);
        return file;
    };
    const HANDLE before = redirect (L"before.txt");
    OnConsoleControl (CTRL_C_EVENT);
    const HANDLE during = redirect (L"during.txt");
    {
        const ChildAtWork child (L"3-1234567");
        OnConsoleControl (CTRL_C_EVENT);
        OnConsoleControl (CTRL_BREAK_EVENT);
        OnConsoleControl (CTRL_C_EVENT);
    }
    ::SetStdHandle (STD_ERROR_HANDLE, standardError);
    ::CloseHandle (before);
    ::CloseHandle (during);
    EXPECT_EQ (StickwellTest::ReadFile (folder.Path () / "before.txt"), "");
    EXPECT_EQ (StickwellTest::ReadFile (folder.Path () / "during.txt"),
               "Interrupted: waiting for cmu32 to finish its work on the stick; a firmware update must not be cut "
               "short. No further stick is started.\r\n");
}

namespace
{

// The hidden window that InstallInterruptHandlers makes in the background.
// (The bound only keeps a broken build from hanging the test.)
HWND WaitForSessionWindow ()
{
    InstallInterruptHandlers ();
    for (int i = 0; i < 60000 && GetSessionWindow () == nullptr; ++i)
        ::Sleep (1);
    return GetSessionWindow ();
}

}

// Windows tells a program that loads user32 of a log-off or a shutdown
// through its top-level windows only; the tool's window is one, never shown,
// and answers from a thread of its own while the main thread works.
TEST_F (Interrupt, TheSessionWindowIsHiddenTopLevelAndPumpedByAThreadOfItsOwn)
{
    const HWND window = WaitForSessionWindow ();
    ASSERT_NE (window, nullptr);
    EXPECT_FALSE (::IsWindowVisible (window));
    EXPECT_EQ (::GetAncestor (window, GA_PARENT), ::GetDesktopWindow ());
    DWORD processId = 0;
    EXPECT_NE (::GetWindowThreadProcessId (window, &processId), ::GetCurrentThreadId ());
    EXPECT_EQ (processId, ::GetCurrentProcessId ());
    // Made once, however often the handlers are installed.
    InstallInterruptHandlers ();
    EXPECT_EQ (GetSessionWindow (), window);
}

// While cmu32 works Windows holds the reason that it shows a user who shuts
// down or logs off, naming the stick; afterwards there is none.
TEST_F (Interrupt, AChildAtWorkGivesWindowsTheReasonThatHoldsUpAShutdown)
{
    const HWND window = WaitForSessionWindow ();
    ASSERT_NE (window, nullptr);
    // Windows takes a reason only from the window's own thread and refuses
    // this one with ERROR_ACCESS_DENIED; Wine keeps no reasons at all (its
    // ShutdownBlockReasonCreate fails so, and its ShutdownBlockReasonQuery
    // ends the process).
    if (::ShutdownBlockReasonCreate (window, L"another thread's reason") == FALSE &&
        ::GetLastError () == ERROR_CALL_NOT_IMPLEMENTED)
        GTEST_SKIP () << "this system keeps no reasons that hold up a shutdown (Wine)";
    // The window's thread takes the reason up when it comes to the message
    // (the bound only keeps a broken build from hanging the test).
    const auto reasonGiven = [window] (bool given) {
        DWORD length = 0;
        for (int i = 0; i < 60000 && (::ShutdownBlockReasonQuery (window, nullptr, &length) != FALSE) != given; ++i)
            ::Sleep (1);
        return (::ShutdownBlockReasonQuery (window, nullptr, &length) != FALSE) == given;
    };
    DWORD length = 0;
    {
        const ChildAtWork child (L"3-1234567");
        ASSERT_TRUE (reasonGiven (true));
        ASSERT_TRUE (::ShutdownBlockReasonQuery (window, nullptr, &length));
        std::wstring reason (length, L'\0');
        ASSERT_TRUE (::ShutdownBlockReasonQuery (window, reason.data (), &length));
        reason.resize (std::wcslen (reason.c_str ()));
        EXPECT_EQ (WideToUtf8 (reason),
                   "cmu32 is working on CmStick 3-1234567; a firmware update cut short can ruin the stick.");
    }
    EXPECT_TRUE (reasonGiven (false));
}

// What Windows sends at a log-off or a shutdown, sent here as it sends it:
// first the question (the answer holds the session up while cmu32 works),
// then the end (the ERROR line of the console's events, naming the stick).
TEST_F (Interrupt, TheEndOfTheSessionIsHeldUpWhileAChildWorksAndLoggedWhenItComes)
{
    const HWND window = WaitForSessionWindow ();
    ASSERT_NE (window, nullptr);
    const std::string condition = "ERROR: message == WM_ENDSESSION && wParam != FALSE; in file InterruptWin.cpp:N, "
                                  "function: StickwellTool::OnSessionWindowMessage";
    struct Case
    {
        LPARAM lParam;
        InterruptKind kind;
        std::string name;
    };
    const Case cases[] = {
        {ENDSESSION_LOGOFF, InterruptKind::LogOff, "the user logging off"},
        {ENDSESSION_LOGOFF | ENDSESSION_CRITICAL, InterruptKind::LogOff, "the user logging off"},
        {0, InterruptKind::Shutdown, "the system shutting down"},
        {ENDSESSION_CRITICAL, InterruptKind::Shutdown, "the system shutting down"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (const bool childWorks : {true, false})
        {
            SCOPED_TRACE (childWorks ? "a child at work" : "no child at work");
            ResetInterruptForTests ();
            CapturedLog log;
            std::optional<ChildAtWork> child;
            if (childWorks)
                child.emplace (L"3-1234567");
            EXPECT_EQ (::SendMessageW (window, WM_QUERYENDSESSION, 0, c.lParam), childWorks ? FALSE : TRUE);
            // Asked, or ended after all by another program's answer: the run goes on.
            ::SendMessageW (window, WM_ENDSESSION, FALSE, c.lParam);
            EXPECT_FALSE (IsInterrupted ());
            EXPECT_EQ (log.LinesSoFar (), std::vector<std::string> {});

            // The system may end the tool as soon as the answer is back: the
            // line is in the file by then.
            ::SendMessageW (window, WM_ENDSESSION, TRUE, c.lParam);
            EXPECT_EQ (GetInterruptKind (), c.kind);
            EXPECT_EQ (WithoutLineNumbers (log.LinesSoFar ()),
                       (std::vector<std::string> {condition, "\tThe system ends the tool now, on " + c.name +
                                                                 (childWorks ? "; cmu32 is still working on 3-1234567."
                                                                             : ".")}));
        }
    }
}

#endif

