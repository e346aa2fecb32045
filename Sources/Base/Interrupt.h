#pragma once

#include <string>

namespace StickwellTool
{

// A request to stop the run, from the user or the system: Ctrl-C, a time
// limit's SIGTERM, a closed terminal or console. It never stops a child at
// work (the runner keeps cmu32 out of its reach, Process.h); the run stops at
// its next safe point: the commands look at IsInterrupted between sticks, a
// wait for the change lock and an HTTP request under way give up, and Main
// logs what interrupted the run.
enum class InterruptKind
{
    None,
    CtrlC,         // SIGINT; Windows CTRL_C_EVENT
    CtrlBreak,     // Windows CTRL_BREAK_EVENT
    Terminate,     // SIGTERM
    Hangup,        // SIGHUP: the terminal closed
    ConsoleClosed, // Windows CTRL_CLOSE_EVENT
    LogOff,        // Windows CTRL_LOGOFF_EVENT
    Shutdown,      // Windows CTRL_SHUTDOWN_EVENT
};

// Installs the handlers once, at the start of the run. POSIX: SIGINT,
// SIGTERM and SIGHUP are recorded as an interrupt (without SA_RESTART, so a
// blocking wait sees EINTR), SIGPIPE is ignored (a write to a closed standard
// output fails and the run goes on). Windows: a console control handler.
void InstallInterruptHandlers ();

// True once any interrupt has arrived; the first one's kind stays.
bool IsInterrupted ();
InterruptKind GetInterruptKind ();
// "Ctrl-C", "Ctrl-Break", "SIGTERM", "SIGHUP (the terminal closed)", "the console closing", ...
std::wstring GetInterruptName (InterruptKind kind);

// Records an interrupt as the handlers do; the first one wins. Also for tests.
void RequestInterrupt (InterruptKind kind);
// Forgets a recorded interrupt: for tests only.
void ResetInterruptForTests ();

// Marks, for as long as it lives, that a child is at work on a stick and
// must not be cut short: the first interrupt then says once on standard error
// that the run waits for it, and on Windows a console that is closed (or a
// log-off, a shutdown) gets an ERROR line naming the stick before the system
// ends the tool. While it lives the machine does not go to sleep on its own.
class ChildAtWork
{
public:
    explicit ChildAtWork (const std::wstring& stick);
    ~ChildAtWork ();
    ChildAtWork (const ChildAtWork&) = delete;
    ChildAtWork& operator= (const ChildAtWork&) = delete;
};

}
