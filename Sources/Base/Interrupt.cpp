// What every platform shares of the interrupt: the recorded kind and its name.
#include "Base/Interrupt.h"

#include <atomic>

namespace StickwellTool
{

namespace
{

// Written from a signal handler or the console's handler thread: a lock-free
// atomic is all either may touch.
std::atomic<int> recordedKind {static_cast<int> (InterruptKind::None)};
static_assert (std::atomic<int>::is_always_lock_free);

}

bool IsInterrupted ()
{
    return GetInterruptKind () != InterruptKind::None;
}

InterruptKind GetInterruptKind ()
{
    return static_cast<InterruptKind> (recordedKind.load ());
}

void RequestInterrupt (InterruptKind kind)
{
    int expected = static_cast<int> (InterruptKind::None);
    recordedKind.compare_exchange_strong (expected, static_cast<int> (kind));
}

void ResetInterruptForTests ()
{
    recordedKind.store (static_cast<int> (InterruptKind::None));
}

std::wstring GetInterruptName (InterruptKind kind)
{
    switch (kind)
    {
    case InterruptKind::None:
        return L"nothing";
    case InterruptKind::CtrlC:
        return L"Ctrl-C";
    case InterruptKind::CtrlBreak:
        return L"Ctrl-Break";
    case InterruptKind::Terminate:
        return L"SIGTERM";
    case InterruptKind::Hangup:
        return L"SIGHUP (the terminal closed)";
    case InterruptKind::ConsoleClosed:
        return L"the console closing";
    case InterruptKind::LogOff:
        return L"the user logging off";
    case InterruptKind::Shutdown:
        return L"the system shutting down";
    }
    return L"an unknown event";
}

}
