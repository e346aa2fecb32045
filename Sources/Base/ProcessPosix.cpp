// POSIX steps of the child process runner (Process.h). The condition texts
// are those of the Windows steps, so that a log reads alike on both systems;
// the detail line carries errno.
#include "Base/Process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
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

// Both owners end the spawn objects on every path once they are set up.
class SpawnFileActions
{
public:
    SpawnFileActions () : error (::posix_spawn_file_actions_init (&actions))
    {
    }
    ~SpawnFileActions ()
    {
        if (error == 0)
            ::posix_spawn_file_actions_destroy (&actions);
    }
    SpawnFileActions (const SpawnFileActions&) = delete;
    SpawnFileActions& operator= (const SpawnFileActions&) = delete;

    // Order matters: the write end goes to 1 before 0 and 2 are replaced,
    // since it may itself be 0 or 2 when the tool runs without them.
    int Prepare (int stdOutWrite)
    {
        if (error != 0)
            return error;
        int result = ::posix_spawn_file_actions_adddup2 (&actions, stdOutWrite, STDOUT_FILENO);
        if (result == 0)
            result = ::posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (result == 0)
            result = ::posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The child holds its three standard descriptors and nothing else:
        // not the log file, not the pipe's write end under another number.
        if (result == 0)
            result = ::posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);
        return result;
    }
    const posix_spawn_file_actions_t* Get () const
    {
        return &actions;
    }

private:
    posix_spawn_file_actions_t actions {};
    int error = 0;
};

// Ignored signals and the signal mask survive exec: the tool's own parent
// (a deployment agent, an init script) may have set them, and cmu32 must not
// start with them. Every signal starts at its default, none blocked, but
// SIGPIPE, which stays ignored as the tool has it (PrepareChildSignals): a
// tool that is killed while cmu32 works leaves cmu32 a pipe without a
// reader, and cmu32's next write must fail, as it does on Windows, not end
// cmu32 half way through a firmware update. The
// child gets a process group of its own: the terminal's Ctrl-C, a hang-up
// and a time limit's signal to the tool's group (timeout(1), deployment
// agents) reach the tool's group only, and a firmware update goes on.
class SpawnAttributes
{
public:
    SpawnAttributes () : error (::posix_spawnattr_init (&attributes))
    {
    }
    ~SpawnAttributes ()
    {
        if (error == 0)
            ::posix_spawnattr_destroy (&attributes);
    }
    SpawnAttributes (const SpawnAttributes&) = delete;
    SpawnAttributes& operator= (const SpawnAttributes&) = delete;

    int Prepare ()
    {
        if (error != 0)
            return error;
        sigset_t defaultSignals;
        sigset_t noSignals;
        ::sigfillset (&defaultSignals);
        ::sigdelset (&defaultSignals, SIGPIPE);
        ::sigemptyset (&noSignals);
        int result = ::posix_spawnattr_setsigdefault (&attributes, &defaultSignals);
        if (result == 0)
            result = ::posix_spawnattr_setsigmask (&attributes, &noSignals);
        if (result == 0)
            result = ::posix_spawnattr_setpgroup (&attributes, 0);
        if (result == 0)
            result = ::posix_spawnattr_setflags (&attributes,
                                                 POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        return result;
    }
    const posix_spawnattr_t* Get () const
    {
        return &attributes;
    }

private:
    posix_spawnattr_t attributes {};
    int error = 0;
};

// With SIGCHLD ignored (inherited so from the tool's parent) the kernel reaps
// every child by itself and waitpid fails with ECHILD, so a child that
// succeeded would be taken as failed. The tool handles no SIGCHLD of its own:
// the default disposition is restored before each child starts. SIGPIPE is
// ignored, by the tool as by the child (SpawnAttributes).
void PrepareChildSignals ()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset (&action.sa_mask);
    ::sigaction (SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction (SIGPIPE, &action, nullptr);
}

// Starts the program named by the first argument, with the tool's environment.
// Returns 0 or an error number.
int SpawnChild (const std::vector<std::wstring>& arguments, int stdOutWrite, pid_t* pid)
{
    if (arguments.empty ())
        return ENOENT;

    std::vector<std::string> nativeArguments;
    nativeArguments.reserve (arguments.size ());
    for (const std::wstring& argument : arguments)
        nativeArguments.push_back (NativeFromWide (argument));
    std::vector<char*> argv;
    argv.reserve (nativeArguments.size () + 1);
    for (std::string& argument : nativeArguments)
        argv.push_back (argument.data ());
    argv.push_back (nullptr);

    SpawnFileActions actions;
    if (const int result = actions.Prepare (stdOutWrite); result != 0)
        return result;
    SpawnAttributes attributes;
    if (const int result = attributes.Prepare (); result != 0)
        return result;
    // posix_spawn, not posix_spawnp: the program is taken as given, and no
    // shell ever sees the command line.
    return ::posix_spawn (pid, argv[0], actions.Get (), attributes.Get (), argv.data (), environ);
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

int CallCreateProcess (const std::wstring& command, PipeEnd stdOutWrite, ProcessRecord* ptrPi,
                       const ChildStartedHandler& onStarted)
{
    if (ptrPi == nullptr && LogError ("ptrPi == nullptr", __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;

    PrepareChildSignals ();
    pid_t pid = 0;
    int error = 0;
    {
        const InterruptSignalsHeld held;
        if (IsInterrupted () &&
            LogError ("IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
            return 1;
        error = SpawnChild (SplitCommandLine (command), stdOutWrite.Get (), &pid);
    }
    if (error != 0 &&
        LogErrorDetail (std::to_wstring (error),
                        "::CreateProcessW ( nullptr, commandV.get (), nullptr, nullptr, TRUE, 0 , nullptr, "
                        "(LPCWSTR) nullptr, &si, ptrPi) == FALSE",
                        __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;
    ptrPi->pid = pid;

    // The child holds its own copy; the tool's copy must go, or the read
    // would never see the end of the output.
    if (!stdOutWrite.Close () && LogErrorDetail (GetLastErrorText (), "::CloseHandle (stdOutWrite) == FALSE", __FILE__,
                                                 __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;
    if (onStarted)
        onStarted (*ptrPi);
    return 0;
}

int GetStdOutput (PipeEnd stdOutRead, const OutputSink* stdOutput)
{
    if (stdOutput == nullptr && LogError ("stdOutput == nullptr", __FILE__, __LINE__, "StickwellTool::GetStdOutput"))
        return 1;

    // 64 KiB reads, not the 4096 bytes of the Windows body: each read wakes
    // the writer, and with 4 KiB reads a large capture took about twice as long.
    char buffer[65536];
    for (;;)
    {
        const ssize_t bytesRead = ::read (stdOutRead.Get (), buffer, sizeof (buffer));
        // An interrupt (EINTR) does not end the reading: the child goes on.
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
