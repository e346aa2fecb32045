// POSIX steps of the child process runner (Process.h). The condition texts
// are those of the Windows steps, so that a log reads alike on both systems;
// the detail line carries errno.
#include "Base/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Base/BaseUtils.h"
#include "Base/CommandLineSplit.h"
#include "Base/Interrupt.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

extern char** environ;

namespace StickwellTool
{

namespace
{

// How often the reading of a child's output looks whether the child has
// ended: what it left behind may hold the pipe open for ever.
constexpr int ChildEndSliceMilliseconds = 100;

// With SIGCHLD ignored (inherited so from the tool's parent) the kernel reaps
// every child by itself and waitpid fails with ECHILD, so a child that
// succeeded would be taken as failed. The tool handles no SIGCHLD of its own:
// the default disposition is restored before each child starts. SIGPIPE is
// ignored, by the tool as by the child (StartHeldChild).
void PrepareChildSignals ()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset (&action.sa_mask);
    ::sigaction (SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction (SIGPIPE, &action, nullptr);
}

// Holds the interrupt signals back from the test of IsInterrupted to the
// child's start, so that no interrupt slips in between and a child starts
// after the run was asked to stop. A signal that comes meanwhile is handled
// when the mask is restored. The child itself starts with no signal blocked.
class InterruptSignalsHeld
{
public:
    InterruptSignalsHeld ()
    {
        sigset_t interruptSignals;
        ::sigemptyset (&interruptSignals);
        ::sigaddset (&interruptSignals, SIGINT);
        ::sigaddset (&interruptSignals, SIGTERM);
        ::sigaddset (&interruptSignals, SIGHUP);
        ::sigprocmask (SIG_BLOCK, &interruptSignals, &previous);
    }
    ~InterruptSignalsHeld ()
    {
        ::sigprocmask (SIG_SETMASK, &previous, nullptr);
    }
    InterruptSignalsHeld (const InterruptSignalsHeld&) = delete;
    InterruptSignalsHeld& operator= (const InterruptSignalsHeld&) = delete;

private:
    sigset_t previous {};
};

// A pipe whose two ends close on exec; false with errno set when it cannot be made.
bool MakeClosingPipe (PipeEnd* readEnd, PipeEnd* writeEnd)
{
    int ends[2] = {NoPipeHandle, NoPipeHandle};
    if (::pipe2 (ends, O_CLOEXEC) != 0)
        return false;
    *readEnd = PipeEnd (ends[0]);
    *writeEnd = PipeEnd (ends[1]);
    return true;
}

// Everything the held child needs, made before the fork: after it only
// async-signal-safe calls may run (another thread of the tool, libcurl's
// resolver, may hold a lock of the allocator).
struct HeldChildStart
{
    std::vector<std::string> nativeArguments;
    std::vector<char*> argv;
    int stdOutWrite = NoPipeHandle;
    int goRead = NoPipeHandle;     // the tool's go byte, or the end of the pipe when it refuses or is gone
    int goWrite = NoPipeHandle;    // the tool's end, closed in the child
    int errorRead = NoPipeHandle;  // the tool's end, closed in the child
    int errorWrite = NoPipeHandle; // errno of a failed exec; closed by a successful one
    int highestDescriptor = 0;     // where closing descriptors one by one ends
};

void CloseDescriptorsFrom (int first, int last)
{
    if (first > last)
        return;
    if (::close_range (static_cast<unsigned> (first), static_cast<unsigned> (last), 0) == 0)
        return;
    for (int descriptor = first; descriptor <= last; ++descriptor)
        ::close (descriptor);
}

// The child's side of the start, between fork and exec; never returns.
// The tool's parent (a deployment agent, an init script) may have ignored
// or blocked signals, and that survives exec: cmu32 starts with every signal
// at its default and none blocked, but SIGPIPE, which stays ignored: a tool
// that is killed while cmu32 works leaves cmu32 a pipe without a reader, and
// cmu32's next write must fail, as it does on Windows, not end cmu32 half
// way through a firmware update. The child gets a process group of its own:
// the terminal's Ctrl-C, a hang-up and a time limit's signal to the tool's
// group (timeout(1), deployment agents) reach the tool's group only.
// Never inlined: a held child that ends without running the program exits
// from here, and the arguments it was given then stay reachable through the
// caller's frame (an inlined copy may drop their last pointer, which a leak
// check such as valgrind's at that exit would take for a leak).
[[noreturn]] __attribute__ ((noinline)) void RunHeldChild (const HeldChildStart& start)
{
    // An interrupt sent to the tool's group before the child left it waits
    // here, blocked as in the tool; ignoring it drops it.
    struct sigaction action {};
    ::sigemptyset (&action.sa_mask);
    action.sa_handler = SIG_IGN;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction (signalNumber, &action, nullptr);
    ::setpgid (0, 0);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
    {
        if (signalNumber == SIGKILL || signalNumber == SIGSTOP)
            continue;
        action.sa_handler = signalNumber == SIGPIPE ? SIG_IGN : SIG_DFL;
        ::sigaction (signalNumber, &action, nullptr);
    }
    sigset_t noSignals;
    ::sigemptyset (&noSignals);
    ::sigprocmask (SIG_SETMASK, &noSignals, nullptr);

    // The tool's ends: a copy held here would keep the go pipe from ever
    // ending when the tool is gone.
    ::close (start.goWrite);
    ::close (start.errorRead);
    // Above the standard descriptors, which are replaced below.
    const int errorWrite = ::fcntl (start.errorWrite, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    char go = 0;
    ssize_t got = -1;
    do
        got = ::read (start.goRead, &go, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1 || errorWrite < 0)
        ::_exit (127);

    // The write end goes to 1 before 0 and 2 are replaced, since it may
    // itself be 0 or 2 when the tool runs without them.
    int result = ::dup2 (start.stdOutWrite, STDOUT_FILENO);
    const int input = result < 0 ? -1 : ::open ("/dev/null", O_RDONLY);
    result = input < 0 || (input != STDIN_FILENO && ::dup2 (input, STDIN_FILENO) < 0) ? -1 : 0;
    const int errors = result < 0 ? -1 : ::open ("/dev/null", O_WRONLY);
    result = errors < 0 || (errors != STDERR_FILENO && ::dup2 (errors, STDERR_FILENO) < 0) ? -1 : 0;
    if (result == 0)
    {
        // The child holds its three standard descriptors and nothing else:
        // not the log file, not the pipe's write end under another number.
        CloseDescriptorsFrom (STDERR_FILENO + 1, errorWrite - 1);
        CloseDescriptorsFrom (errorWrite + 1, start.highestDescriptor);
        // execve, not execvp: the program is taken as given, and no shell
        // ever sees the command line.
        ::execve (start.argv[0], start.argv.data (), environ);
    }
    const int error = errno;
    ssize_t written = -1;
    do
        written = ::write (errorWrite, &error, sizeof (error));
    while (written < 0 && errno == EINTR);
    ::_exit (127);
}

// The child's exec: 0 when it ran the program, else its error number.
int ReadExecResult (const PipeEnd& errorRead)
{
    int error = 0;
    ssize_t got = -1;
    do
        got = ::read (errorRead.Get (), &error, sizeof (error));
    while (got < 0 && errno == EINTR);
    if (got == 0)
        return 0;
    return got == static_cast<ssize_t> (sizeof (error)) ? error : EIO;
}

void ReapChild (pid_t pid)
{
    while (::waitpid (pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}

// True once the child has ended; it stays unreaped (WNOWAIT), so that its
// exit code is still there for GetExitCode. A record without a child has
// nothing to watch: its pipe is read to its end.
bool HasChildEnded (const ProcessRecord& pi)
{
    if (pi.pid <= 0)
        return false;
    siginfo_t info {};
    if (::waitid (P_PID, static_cast<id_t> (pi.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid != 0;
}

}

bool PipeEnd::Close ()
{
    if (handle == NoPipeHandle)
        return true;
    // No retry on EINTR: Linux releases the descriptor even then.
    const bool closed = ::close (handle) == 0;
    handle = NoPipeHandle;
    return closed;
}

ProcessRecord::~ProcessRecord ()
{
    // Nothing to close. A child given up without a wait (its write end could
    // not be closed) stays a zombie until the tool ends.
}

bool InitStdOutHandles (PipeEnd* ptrhStdOutRead, PipeEnd* ptrhStdOutWrite)
{
    if ((ptrhStdOutRead == nullptr || ptrhStdOutWrite == nullptr) &&
        LogError ("ptrhStdOutRead == nullptr || ptrhStdOutWrite == nullptr", __FILE__, __LINE__,
                  "StickwellTool::InitStdOutHandles"))
        return false;

    int ends[2] = {NoPipeHandle, NoPipeHandle};
    if (::pipe (ends) != 0 &&
        LogErrorDetail (GetLastErrorText (), "::CreatePipe (ptrhStdOutRead, ptrhStdOutWrite, &saAttr, 0) == FALSE",
                        __FILE__, __LINE__, "StickwellTool::InitStdOutHandles"))
        return false;
    PipeEnd readEnd (ends[0]);
    PipeEnd writeEnd (ends[1]);

    // The read end stays with the tool: no child may inherit it.
    if (::fcntl (readEnd.Get (), F_SETFD, FD_CLOEXEC) != 0 &&
        LogErrorDetail (GetLastErrorText (), "::SetHandleInformation (*ptrhStdOutRead, HANDLE_FLAG_INHERIT, 0) == FALSE",
                        __FILE__, __LINE__, "StickwellTool::InitStdOutHandles"))
        return false;

    *ptrhStdOutRead = std::move (readEnd);
    *ptrhStdOutWrite = std::move (writeEnd);
    return true;
}

// The child is started held back, as the Windows runner starts it suspended:
// a forked child that waits for the tool's go byte before it execs. The go
// byte is written after onStarted has returned, so that what onStarted
// records of the child exists before the program runs; a tool that is
// killed before (its end of the pipe closed without the byte) leaves a child
// that ends without ever running the program.
int CallCreateProcess (const std::wstring& command, PipeEnd stdOutWrite, ProcessRecord* ptrPi,
                       const ChildStartedHandler& onStarted)
{
    if (ptrPi == nullptr && LogError ("ptrPi == nullptr", __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;

    HeldChildStart start;
    for (const std::wstring& argument : SplitCommandLine (command))
        start.nativeArguments.push_back (NativeFromWide (argument));
    for (std::string& argument : start.nativeArguments)
        start.argv.push_back (argument.data ());
    start.argv.push_back (nullptr);
    start.stdOutWrite = stdOutWrite.Get ();
    struct rlimit descriptorLimit {};
    start.highestDescriptor =
        ::getrlimit (RLIMIT_NOFILE, &descriptorLimit) == 0 && descriptorLimit.rlim_cur < 65536
            ? static_cast<int> (descriptorLimit.rlim_cur) - 1
            : 65535;
    if (start.nativeArguments.empty () &&
        LogErrorDetail (std::to_wstring (ENOENT),
                        "::CreateProcessW ( nullptr, commandV.get (), nullptr, nullptr, TRUE, 0 , nullptr, "
                        "(LPCWSTR) nullptr, &si, ptrPi) == FALSE",
                        __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;

    PipeEnd goRead;
    PipeEnd goWrite;
    PipeEnd errorRead;
    PipeEnd errorWrite;
    if (!MakeClosingPipe (&goRead, &goWrite) &&
        LogErrorDetail (GetLastErrorText (), "!MakeClosingPipe (&goRead, &goWrite)", __FILE__, __LINE__,
                        "StickwellTool::CallCreateProcess"))
        return 1;
    if (!MakeClosingPipe (&errorRead, &errorWrite) &&
        LogErrorDetail (GetLastErrorText (), "!MakeClosingPipe (&errorRead, &errorWrite)", __FILE__, __LINE__,
                        "StickwellTool::CallCreateProcess"))
        return 1;
    start.goRead = goRead.Get ();
    start.goWrite = goWrite.Get ();
    start.errorRead = errorRead.Get ();
    start.errorWrite = errorWrite.Get ();

    PrepareChildSignals ();
    {
        const InterruptSignalsHeld held;
        if (IsInterrupted () &&
            LogError ("IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
            return ProcessNotStartedForInterrupt;
        const pid_t pid = ::fork ();
        if (pid == 0)
            RunHeldChild (start);
        if (pid < 0 &&
            LogErrorDetail (GetLastErrorText (),
                            "::CreateProcessW ( nullptr, commandV.get (), nullptr, nullptr, TRUE, 0 , nullptr, "
                            "(LPCWSTR) nullptr, &si, ptrPi) == FALSE",
                            __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
            return 1;
        ptrPi->pid = pid;
        goRead.Close ();
        errorWrite.Close ();

        // The child holds its own copy; the tool's copy must go, or the read
        // would never see the end of the output. The held child then ends
        // without running the program (goWrite closes unwritten).
        if (!stdOutWrite.Close () &&
            LogErrorDetail (GetLastErrorText (), "::CloseHandle (stdOutWrite) == FALSE", __FILE__, __LINE__,
                            "StickwellTool::CallCreateProcess"))
            return 1;
        if (onStarted)
            onStarted (*ptrPi);
        const char go = 1;
        ssize_t written = -1;
        do
            written = ::write (goWrite.Get (), &go, 1);
        while (written < 0 && errno == EINTR);
        goWrite.Close ();
        // The interrupt signals held since the test are let through here,
        // once the program runs: the run then waits for it.
    }

    if (const int error = ReadExecResult (errorRead); error != 0)
    {
        ReapChild (ptrPi->pid);
        ptrPi->pid = 0;
        if (LogErrorDetail (std::to_wstring (error),
                            "::CreateProcessW ( nullptr, commandV.get (), nullptr, nullptr, TRUE, 0 , nullptr, "
                            "(LPCWSTR) nullptr, &si, ptrPi) == FALSE",
                            __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
            return 1;
    }
    return 0;
}

int GetStdOutput (PipeEnd stdOutRead, const ProcessRecord& pi, const OutputSink* stdOutput)
{
    if (stdOutput == nullptr && LogError ("stdOutput == nullptr", __FILE__, __LINE__, "StickwellTool::GetStdOutput"))
        return 1;

    // 64 KiB reads, not the 4096 bytes of the Windows body: each read wakes
    // the writer, and with 4 KiB reads a large capture took about twice as long.
    char buffer[65536];
    for (;;)
    {
        // Once the child has ended, what it wrote is all in the pipe: that
        // is taken, and what the child left behind (a helper that holds its
        // output) no longer holds the run.
        if (HasChildEnded (pi))
        {
            int available = 0;
            if (::ioctl (stdOutRead.Get (), FIONREAD, &available) != 0)
                available = 0;
            while (available > 0)
            {
                const size_t wanted = std::min (sizeof (buffer), static_cast<size_t> (available));
                const ssize_t bytesRead = ::read (stdOutRead.Get (), buffer, wanted);
                if (bytesRead < 0 && errno == EINTR)
                    continue;
                // (A read of 0 sets no errno: only a failed one is asked for EINTR.)
                if (bytesRead <= 0)
                    break;
                (*stdOutput) (std::string_view (buffer, static_cast<size_t> (bytesRead)));
                available -= static_cast<int> (bytesRead);
            }
            break;
        }
        struct pollfd readable {stdOutRead.Get (), POLLIN, 0};
        const int ready = ::poll (&readable, 1, pi.pid > 0 ? ChildEndSliceMilliseconds : -1);
        // An interrupt (EINTR) does not end the reading: the child goes on.
        if (ready <= 0)
        {
            if (ready < 0 && errno != EINTR)
                break;
            continue;
        }
        const ssize_t bytesRead = ::read (stdOutRead.Get (), buffer, sizeof (buffer));
        if (bytesRead > 0)
            (*stdOutput) (std::string_view (buffer, static_cast<size_t> (bytesRead)));
        else if (bytesRead == 0 || errno != EINTR)
            break;
    }
    return 0;
}

int GetExitCode (const ProcessRecord& pi)
{
    int status = 0;
    pid_t waited = -1;
    // A record without a child must not reach waitpid, where 0 means "any child".
    errno = ECHILD;
    if (pi.pid > 0)
    {
        do
            waited = ::waitpid (pi.pid, &status, 0);
        while (waited < 0 && errno == EINTR);
    }
    if (waited < 0 && LogErrorDetail (GetLastErrorText (), "::GetExitCodeProcess (pi.hProcess, &exitCode) == FALSE",
                                      __FILE__, __LINE__, "StickwellTool::GetExitCode"))
        return 1;

    if (WIFEXITED (status))
        return WEXITSTATUS (status);
    // Ended by a signal: the shells' convention, never 0, so callers see a failure.
    if (WIFSIGNALED (status))
        return 128 + WTERMSIG (status);
    return 1;
}

}
