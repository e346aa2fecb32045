// POSIX body of Interrupt.h.
#include "Base/Interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace StickwellTool
{

namespace
{

std::atomic<bool> childAtWork {false};
std::atomic<bool> waitNoticeGiven {false};

// Says once, when a child is at work, why the run does not end at once.
// Only async-signal-safe calls: write(2) of a constant text.
void NoticeWaitForChild ()
{
    if (!childAtWork.load () || waitNoticeGiven.exchange (true))
        return;
    static const char notice[] = "Interrupted: waiting for cmu32 to finish its work on the stick; a firmware update "
                                 "must not be cut short. No further stick is started.\n";
    [[maybe_unused]] const ssize_t written = ::write (STDERR_FILENO, notice, sizeof (notice) - 1);
}

void OnInterruptSignal (int signalNumber)
{
    const int savedErrno = errno;
    switch (signalNumber)
    {
    case SIGINT:
        RequestInterrupt (InterruptKind::CtrlC);
        break;
    case SIGTERM:
        RequestInterrupt (InterruptKind::Terminate);
        break;
    default:
        RequestInterrupt (InterruptKind::Hangup);
        break;
    }
    NoticeWaitForChild ();
    errno = savedErrno;
}

}

void InstallInterruptHandlers ()
{
    struct sigaction action {};
    action.sa_handler = OnInterruptSignal;
    ::sigemptyset (&action.sa_mask);
    // No SA_RESTART: a blocking wait (the change lock) returns with EINTR
    // and sees the request.
    action.sa_flags = 0;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
    {
        // A Ctrl-C or hang-up that the tool's starter chose to ignore (a
        // background job of a script, nohup) stays ignored, as in any program.
        struct sigaction inherited {};
        if (signalNumber != SIGTERM && ::sigaction (signalNumber, nullptr, &inherited) == 0 &&
            inherited.sa_handler == SIG_IGN)
            continue;
        ::sigaction (signalNumber, &action, nullptr);
    }

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset (&ignore.sa_mask);
    ::sigaction (SIGPIPE, &ignore, nullptr);
}

ChildAtWork::ChildAtWork ([[maybe_unused]] const std::wstring& stick)
{
    childAtWork.store (true);
    // An interrupt that came before the child started has no child to wait
    // for: the caller does not start one then.
}

ChildAtWork::~ChildAtWork ()
{
    childAtWork.store (false);
}

}
