// Windows body of Interrupt.h. The console's control handler runs on a
// thread of its own that the system starts for each event. The tool loads
// user32 (through shell32 and ole32), and Windows then no longer calls that
// handler for a log-off or a shutdown: those come as window messages to a
// hidden top-level window, pumped by a thread of its own.
#include "Base/Interrupt.h"
#include "Base/InterruptWin.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "Base/HandleOwnerWin.h"
#include "Base/Logger.h"

namespace StickwellTool
{

namespace
{

std::atomic<bool> waitNoticeGiven {false};
// The stick a child works on, for the ERROR line of a console that closes
// and for the reason that holds up a shutdown.
std::mutex stickMutex;
std::wstring stickAtWork;
// Made once by the window's thread; nullptr until then.
std::atomic<HWND> sessionWindow {nullptr};
// Asks the window's thread to give or withdraw the reason that holds up a
// shutdown: Windows takes a reason only from the thread that made the window.
constexpr UINT UpdateBlockReasonMessage = WM_APP + 1;

bool IsChildAtWork (std::wstring* stick)
{
    const std::lock_guard<std::mutex> guard (stickMutex);
    *stick = stickAtWork;
    return !stickAtWork.empty ();
}

void NoticeWaitForChild ()
{
    static const char notice[] = "Interrupted: waiting for cmu32 to finish its work on the stick; a firmware update "
                                 "must not be cut short. No further stick is started.\r\n";
    if (waitNoticeGiven.exchange (true))
        return;
    DWORD written = 0;
    ::WriteFile (::GetStdHandle (STD_ERROR_HANDLE), notice, sizeof (notice) - 1, &written, nullptr);
}

// The detail of the ERROR line written when the system is about to end the
// tool. A closed console leaves cmu32 working, as it has no console; the end
// of a session may end it too, so that line says only where it was.
std::wstring DescribeEndOfTool (InterruptKind kind)
{
    std::wstring stick;
    if (!IsChildAtWork (&stick))
        return L"The system ends the tool now, on " + GetInterruptName (kind) + L".";
    return L"The system ends the tool now, on " + GetInterruptName (kind) +
           (kind == InterruptKind::ConsoleClosed
                ? L"; cmu32 goes on working on " + stick + L" with no console, and the next change run waits for it."
                : L"; cmu32 is still working on " + stick + L".");
}

// Best effort, as keeping the machine awake: where Windows gives no choice
// (a forced shutdown) or lacks the call, the run goes on as it would.
void UpdateBlockReason (HWND window)
{
    std::wstring stick;
    if (IsChildAtWork (&stick))
        ::ShutdownBlockReasonCreate (window, (L"cmu32 is working on CmStick " + stick +
                                              L"; a firmware update cut short can ruin the stick.")
                                                 .c_str ());
    else
        ::ShutdownBlockReasonDestroy (window);
}

// Posted, not sent: the caller never waits on the window's thread, which may
// itself wait for the log. The window reads the state when the message comes.
void AskWindowToUpdateBlockReason ()
{
    const HWND window = sessionWindow.load ();
    if (window != nullptr)
        ::PostMessageW (window, UpdateBlockReasonMessage, 0, 0);
}

LRESULT CALLBACK OnSessionWindowMessage (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_QUERYENDSESSION: {
        // FALSE holds up the log-off or shutdown while cmu32 works; Windows
        // shows the user the reason given.
        std::wstring stick;
        return IsChildAtWork (&stick) ? FALSE : TRUE;
    }
    case WM_ENDSESSION: {
        // FALSE: the session goes on after all.
        if (wParam == FALSE)
            return 0;
        const InterruptKind kind = (lParam & ENDSESSION_LOGOFF) != 0 ? InterruptKind::LogOff : InterruptKind::Shutdown;
        RequestInterrupt (kind);
        LogErrorDetail (DescribeEndOfTool (kind), "message == WM_ENDSESSION && wParam != FALSE", __FILE__, __LINE__,
                        "StickwellTool::OnSessionWindowMessage");
        return 0;
    }
    case UpdateBlockReasonMessage:
        UpdateBlockReason (window);
        return 0;
    default:
        return ::DefWindowProcW (window, message, wParam, lParam);
    }
}

DWORD WINAPI PumpSessionWindow (LPVOID)
{
    WNDCLASSEXW windowClass {};
    windowClass.cbSize = sizeof (windowClass);
    windowClass.lpfnWndProc = OnSessionWindowMessage;
    windowClass.hInstance = ::GetModuleHandleW (nullptr);
    windowClass.lpszClassName = L"KVStickwellToolSession";
    // Top-level, never shown: Windows sends the end of a session to
    // top-level windows only, not to message-only ones.
    const HWND window = ::RegisterClassExW (&windowClass) == 0
                            ? nullptr
                            : ::CreateWindowExW (0, windowClass.lpszClassName, L"KVStickwellTool", WS_OVERLAPPED, 0, 0,
                                                 0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
    // (A line before the log is open is lost; the run then goes on as
    // without the window.)
    if (window == nullptr && LogErrorDetail (L"Error " + std::to_wstring (::GetLastError ()), "window == nullptr",
                                             __FILE__, __LINE__, "StickwellTool::PumpSessionWindow"))
        return 1;
    sessionWindow.store (window);
    // A child that started before the window was made gets its reason now.
    UpdateBlockReason (window);
    MSG message {};
    while (::GetMessageW (&message, nullptr, 0, 0) > 0)
        ::DispatchMessageW (&message);
    return 0;
}

}

BOOL WINAPI OnConsoleControl (DWORD controlType)
{
    InterruptKind kind = InterruptKind::None;
    switch (controlType)
    {
    case CTRL_C_EVENT:
        kind = InterruptKind::CtrlC;
        break;
    case CTRL_BREAK_EVENT:
        kind = InterruptKind::CtrlBreak;
        break;
    case CTRL_CLOSE_EVENT:
        kind = InterruptKind::ConsoleClosed;
        break;
    case CTRL_LOGOFF_EVENT:
        kind = InterruptKind::LogOff;
        break;
    case CTRL_SHUTDOWN_EVENT:
        kind = InterruptKind::Shutdown;
        break;
    default:
        return FALSE;
    }
    RequestInterrupt (kind);

    if (kind == InterruptKind::CtrlC || kind == InterruptKind::CtrlBreak)
    {
        std::wstring stick;
        if (IsChildAtWork (&stick))
            NoticeWaitForChild ();
        return TRUE;
    }
    // The system ends the tool within seconds of returning (or of the
    // handler's time running out), whatever it returns.
    LogErrorDetail (DescribeEndOfTool (kind),
                    "controlType == CTRL_CLOSE_EVENT || controlType == CTRL_LOGOFF_EVENT || controlType == "
                    "CTRL_SHUTDOWN_EVENT",
                    __FILE__, __LINE__, "StickwellTool::OnConsoleControl");
    return TRUE;
}

HWND GetSessionWindow ()
{
    return sessionWindow.load ();
}

void InstallInterruptHandlers ()
{
    static std::once_flag installed;
    std::call_once (installed, [] {
        ::SetConsoleCtrlHandler (OnConsoleControl, TRUE);
        // The window is made in the background: a run never waits for it.
        const HandleOwner thread (::CreateThread (nullptr, 0, &PumpSessionWindow, nullptr, 0, nullptr));
    });
}

ChildAtWork::ChildAtWork (const std::wstring& stick)
{
    {
        const std::lock_guard<std::mutex> guard (stickMutex);
        stickAtWork = stick.empty () ? L"a stick" : stick;
    }
    AskWindowToUpdateBlockReason ();
    // No sleep on the machine's own while cmu32 works; a user may still
    // choose to sleep.
    ::SetThreadExecutionState (ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

ChildAtWork::~ChildAtWork ()
{
    ::SetThreadExecutionState (ES_CONTINUOUS);
    {
        const std::lock_guard<std::mutex> guard (stickMutex);
        stickAtWork.clear ();
    }
    AskWindowToUpdateBlockReason ();
}

}
