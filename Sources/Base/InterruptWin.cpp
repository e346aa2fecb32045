// Windows body of Interrupt.h. The console's control handler runs on a
// thread of its own that the system starts for each event.
#include "Base/Interrupt.h"
#include "Base/InterruptWin.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "Base/Logger.h"

namespace StickwellTool
{

namespace
{

std::atomic<bool> waitNoticeGiven {false};
// The stick a child works on, for the ERROR line of a console that closes.
std::mutex stickMutex;
std::wstring stickAtWork;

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

    std::wstring stick;
    const bool childAtWork = IsChildAtWork (&stick);
    if (kind == InterruptKind::CtrlC || kind == InterruptKind::CtrlBreak)
    {
        if (childAtWork)
            NoticeWaitForChild ();
        return TRUE;
    }
    // The system ends the tool within seconds of returning (or of the
    // handler's time running out), whatever it returns. cmu32 has no console
    // and works on; the log says what it was left with.
    const std::wstring detail = L"The system ends the tool now, on " + GetInterruptName (kind) +
                                (childAtWork ? L"; cmu32 goes on working on " + stick +
                                                   L" with no console, and the next change run waits for it."
                                             : L".");
    LogErrorDetail (detail,
                    "controlType == CTRL_CLOSE_EVENT || controlType == CTRL_LOGOFF_EVENT || controlType == "
                    "CTRL_SHUTDOWN_EVENT",
                    __FILE__, __LINE__, "StickwellTool::OnConsoleControl");
    return TRUE;
}

void InstallInterruptHandlers ()
{
    ::SetConsoleCtrlHandler (OnConsoleControl, TRUE);
}

ChildAtWork::ChildAtWork (const std::wstring& stick)
{
    {
        const std::lock_guard<std::mutex> guard (stickMutex);
        stickAtWork = stick.empty () ? L"a stick" : stick;
    }
    // No sleep on the machine's own while cmu32 works; a user may still
    // choose to sleep.
    ::SetThreadExecutionState (ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

ChildAtWork::~ChildAtWork ()
{
    ::SetThreadExecutionState (ES_CONTINUOUS);
    const std::lock_guard<std::mutex> guard (stickMutex);
    stickAtWork.clear ();
}

}
