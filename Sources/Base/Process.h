#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace StickwellTool
{

// Platform part: a pipe end and the record of a started child as each system
// knows them. The runner's logic (Process.cpp) only hands them on, so it
// needs neither <windows.h> nor the POSIX headers.
#ifdef _WIN32
using PipeHandle = void*; // HANDLE
inline constexpr PipeHandle NoPipeHandle = nullptr;

// What the runner keeps of PROCESS_INFORMATION: the thread handle is closed
// as soon as the child has started.
struct ProcessRecordFields
{
    void* hProcess = nullptr;
};
#else
using PipeHandle = int; // file descriptor
inline constexpr PipeHandle NoPipeHandle = -1;

struct ProcessRecordFields
{
    pid_t pid = 0; // 0: no child started
};
#endif

// Owner of one pipe end; closes it exactly once, at the latest when the owner
// ends. Moving hands the end on.
class PipeEnd
{
public:
    PipeEnd () = default;
    explicit PipeEnd (PipeHandle handle) : handle (handle)
    {
    }
    PipeEnd (PipeEnd&& other) noexcept : handle (other.Release ())
    {
    }
    PipeEnd& operator= (PipeEnd&& other) noexcept
    {
        if (this != &other)
        {
            Close ();
            handle = other.Release ();
        }
        return *this;
    }
    ~PipeEnd ()
    {
        Close ();
    }
    PipeEnd (const PipeEnd&) = delete;
    PipeEnd& operator= (const PipeEnd&) = delete;

    PipeHandle Get () const
    {
        return handle;
    }
    PipeHandle Release ()
    {
        const PipeHandle released = handle;
        handle = NoPipeHandle;
        return released;
    }
    // False when the system reports a failure; the end counts as closed either way.
    bool Close ();

private:
    PipeHandle handle = NoPipeHandle;
};

// The started child, zeroed until process creation fills it. Its destructor
// closes what the record still holds (on Windows the process handle; a POSIX
// child has no handle to close).
struct ProcessRecord : ProcessRecordFields
{
    ProcessRecord () = default;
    ~ProcessRecord ();
    ProcessRecord (const ProcessRecord&) = delete;
    ProcessRecord& operator= (const ProcessRecord&) = delete;
};

// Runs command as a child process: its standard output goes to the log as
// it arrives (a run killed while the child hangs keeps what it said), its
// standard input and standard error are empty / discarded, and the call
// returns after the child has ended. The result is the child's exit code, or
// 1 when the runner itself failed. On Windows the command line goes to the
// system whole. On POSIX it is split by the rules of a Windows program
// (CommandLineSplit.h) and started without a shell; a child that ends by a
// signal gives 128 + the signal number, and exit codes are the child's 8-bit
// status, so a POSIX result is never above 255.
//
// The child is kept out of reach of whatever interrupts the tool (Interrupt.h):
// it runs in a process group of its own (on Windows with no console at all,
// and out of the tool's job object where the job lets it leave), so that a
// Ctrl-C, a time limit's signal to the tool's group, a closed terminal or
// console, a log-off or the end of a deployment agent's job never cuts it
// short, and the runner waits for it to end whatever arrives meanwhile.
// Once the run has been interrupted no child is started: the call fails with
// an ERROR line, and *ptrInterruptedBeforeStart (when given) is set, so that
// a caller can tell "nothing started" from a failure; it is false otherwise.
//
// onStarted, when given, is called once with the started child's record
// before the runner reads its output. The child is held back (created
// suspended on Windows, waiting for a go byte between fork and exec on
// POSIX) and runs its program only after onStarted has returned, so that
// what onStarted records of it exists before the child can change anything.
//
// The output is read until the child has ended, not until every holder of
// the pipe has closed it: once the child has ended, what is already in the
// pipe is taken and the run goes on, whatever the child left behind.
using ChildStartedHandler = std::function<void (const ProcessRecord&)>;
int RunProcess (const std::wstring& command, const ChildStartedHandler& onStarted = nullptr,
                bool* ptrInterruptedBeforeStart = nullptr);

// Receives the child's output piece by piece, as it is read.
using OutputSink = std::function<void (std::string_view)>;

// The steps of RunProcess, each with its own checks and reports. A PipeEnd
// passed by value is closed by the step on every path.
bool InitStdOutHandles (PipeEnd* ptrhStdOutRead, PipeEnd* ptrhStdOutWrite);
// 0 when the child started, ProcessNotStartedForInterrupt when the run was
// interrupted before the start, 1 when the start failed.
inline constexpr int ProcessNotStartedForInterrupt = 2;
int CallCreateProcess (const std::wstring& command, PipeEnd stdOutWrite, ProcessRecord* ptrPi,
                       const ChildStartedHandler& onStarted = nullptr);
// Reads the pipe (4096-byte reads on Windows, 64 KiB on POSIX) until every
// writer has closed it or the child of pi has ended, and then what is already
// in it; hands each piece to stdOutput. An interrupt does not end the reading.
// 0, or 1 when stdOutput is null.
int GetStdOutput (PipeEnd stdOutRead, const ProcessRecord& pi, const OutputSink* stdOutput);
// Waits for the child without a time limit; its exit code, or 1 when that fails.
int GetExitCode (const ProcessRecord& pi);

// Windows programs end their lines with CR LF, and the log's text-mode stream
// on Windows writes every LF as CR LF: the Windows runner hands the log LF
// alone, so that a line of cmu32 does not end in CR CR LF. Every CR directly
// before a line end goes (a Windows program's CR LF written through a
// text-mode stream of its own arrives as CR CR LF), and so do the CRs that
// end the output; any other CR stays. CRs at the end of one piece wait for
// the next.
class LineEndFolder
{
public:
    // The piece with the CRs directly before each LF dropped.
    std::string Fold (std::string_view piece);
    // What is still to log at the end of the output: nothing, since the CRs
    // held back are dropped.
    std::string Finish ();

private:
    size_t heldCarriageReturns = 0;
};

}
