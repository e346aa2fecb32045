// Windows steps of the child process runner (Process.h).
#include "Base/Process.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <utility>

#include "Base/BaseUtils.h"
#include "Base/Interrupt.h"
#include "Base/HandleOwnerWin.h"
#include "Base/Logger.h"

namespace StickwellTool
{

static_assert (sizeof (PipeHandle) == sizeof (HANDLE));

bool PipeEnd::Close ()
{
    if (handle == NoPipeHandle)
        return true;
    const BOOL closed = ::CloseHandle (handle);
    handle = NoPipeHandle;
    return closed != FALSE;
}

ProcessRecord::~ProcessRecord ()
{
    if (hProcess != nullptr)
        ::CloseHandle (hProcess);
}

namespace
{

// Owner of the attribute list that names the handles a child inherits.
class InheritedHandleList
{
public:
    InheritedHandleList () = default;
    ~InheritedHandleList ()
    {
        if (initialised)
            ::DeleteProcThreadAttributeList (Get ());
    }
    InheritedHandleList (const InheritedHandleList&) = delete;
    InheritedHandleList& operator= (const InheritedHandleList&) = delete;

    // False with the system's last error set when the list cannot be made.
    bool Prepare (HANDLE* handles, size_t handlesSize)
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList (nullptr, 1, 0, &size);
        if (size == 0)
            return false;
        storage = std::make_unique<unsigned char[]> (size);
        if (::InitializeProcThreadAttributeList (Get (), 1, 0, &size) == FALSE)
            return false;
        initialised = true;
        return ::UpdateProcThreadAttribute (Get (), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, handlesSize,
                                            nullptr, nullptr) != FALSE;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST Get () const
    {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST> (storage.get ());
    }

private:
    std::unique_ptr<unsigned char[]> storage;
    bool initialised = false;
};

// Said once per run, at the first cmu32 that had to start inside the job.
void LogJobHoldsChildOnce ()
{
    static bool logged = false;
    if (logged)
        return;
    logged = true;
    Logger::GetInstance ().WriteLine (
        L"The job object that this run is in does not let cmu32 leave it: ending the job (a deployment "
        L"system's time limit) would end cmu32, also in the middle of a firmware update.");
}

// How often the reading of a child's output looks whether the child has
// ended while the pipe is empty: what it left behind may hold the pipe open
// for ever.
constexpr DWORD ChildEndSliceMilliseconds = 10;

}

bool InitStdOutHandles (PipeEnd* ptrhStdOutRead, PipeEnd* ptrhStdOutWrite)
{
    if ((ptrhStdOutRead == nullptr || ptrhStdOutWrite == nullptr) &&
        LogError ("ptrhStdOutRead == nullptr || ptrhStdOutWrite == nullptr", __FILE__, __LINE__,
                  "StickwellTool::InitStdOutHandles"))
        return false;

    SECURITY_ATTRIBUTES saAttr {};
    saAttr.nLength = sizeof (SECURITY_ATTRIBUTES);
    saAttr.bInheritHandle = TRUE;
    saAttr.lpSecurityDescriptor = nullptr;

    // Default buffer size (0); reading runs while the child writes.
    HANDLE hStdOutRead = nullptr;
    HANDLE hStdOutWrite = nullptr;
    if (::CreatePipe (&hStdOutRead, &hStdOutWrite, &saAttr, 0) == FALSE &&
        LogErrorDetail (GetLastErrorText (), "::CreatePipe (ptrhStdOutRead, ptrhStdOutWrite, &saAttr, 0) == FALSE",
                        __FILE__, __LINE__, "StickwellTool::InitStdOutHandles"))
        return false;
    PipeEnd readEnd (hStdOutRead);
    PipeEnd writeEnd (hStdOutWrite);

    // The read end stays with the tool: the child must not inherit it.
    if (::SetHandleInformation (readEnd.Get (), HANDLE_FLAG_INHERIT, 0) == FALSE &&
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

    // No standard input or error: the child reads nothing, and its error
    // output is neither captured nor shown.
    STARTUPINFOEXW si {};
    si.StartupInfo.cb = sizeof (STARTUPINFOEXW);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = stdOutWrite.Get ();

    // Handle inheritance stays on for the pipe's write end only: whatever
    // else the tool holds as inheritable (the log file, handles its own
    // parent made inheritable) does not reach cmu32.
    HANDLE inheritedHandles[] = {stdOutWrite.Get ()};
    InheritedHandleList handleList;
    if (!handleList.Prepare (inheritedHandles, sizeof (inheritedHandles)) &&
        LogErrorDetail (GetLastErrorText (), "!handleList.Prepare (inheritedHandles, sizeof (inheritedHandles))",
                        __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;
    si.lpAttributeList = handleList.Get ();

    // CreateProcessW may write into the command line, so it gets a copy.
    const size_t commandLength = command.size () + 1;
    std::unique_ptr<wchar_t[]> commandV = std::make_unique<wchar_t[]> (commandLength);
    std::wmemcpy (commandV.get (), command.c_str (), commandLength);

    // The child is kept out of reach of what interrupts the tool. A process
    // group of its own: Ctrl-C is off in it, Ctrl-Break goes to a group. No
    // console at all (DETACHED_PROCESS): a console's events (its window
    // closed, and the log-off that Windows sends to every console process of
    // the services' session when any user logs off) end every process
    // attached to it. Its output still comes through the pipe. Out of the
    // tool's job object (CREATE_BREAKAWAY_FROM_JOB), where the job lets it
    // leave: a deployment agent ends its job at its time limit, and every
    // process in it with the job. It starts suspended: onStarted records it
    // before it runs, and after an interrupt it never runs at all.
    //
    // The logged condition keeps the text that logs have always shown for a
    // child that cannot start (the POSIX runner writes it too), although the
    // call now also hands over the handle list and its flags.
    constexpr DWORD creationFlags =
        EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_SUSPENDED;
    PROCESS_INFORMATION processInformation {};
    BOOL created = ::CreateProcessW (nullptr, commandV.get (), nullptr, nullptr, TRUE,
                                     creationFlags | CREATE_BREAKAWAY_FROM_JOB, nullptr, (LPCWSTR) nullptr,
                                     &si.StartupInfo, &processInformation);
    // A job that refuses breakaway: cmu32 starts in it, as it must run.
    if (created == FALSE && ::GetLastError () == ERROR_ACCESS_DENIED)
    {
        created = ::CreateProcessW (nullptr, commandV.get (), nullptr, nullptr, TRUE, creationFlags, nullptr,
                                    (LPCWSTR) nullptr, &si.StartupInfo, &processInformation);
        if (created != FALSE)
            LogJobHoldsChildOnce ();
    }
    if (created == FALSE &&
        LogErrorDetail (GetLastErrorText (),
                        "::CreateProcessW ( nullptr, commandV.get (), nullptr, nullptr, TRUE, 0 , nullptr, "
                        "(LPCWSTR) nullptr, &si, ptrPi) == FALSE",
                        __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;
    ptrPi->hProcess = processInformation.hProcess;
    // The child's main thread, needed until the child is resumed.
    const HandleOwner thread (processInformation.hThread);

    // Ended before its first instruction: nothing of it has run.
    if (IsInterrupted () && LogError ("IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
    {
        ::TerminateProcess (ptrPi->hProcess, 1);
        return ProcessNotStartedForInterrupt;
    }
    if (onStarted)
        onStarted (*ptrPi);
    if (::ResumeThread (thread.Get ()) == static_cast<DWORD> (-1) &&
        LogErrorDetail (GetLastErrorText (), "::ResumeThread (thread.Get ()) == (DWORD) -1", __FILE__, __LINE__,
                        "StickwellTool::CallCreateProcess"))
    {
        ::TerminateProcess (ptrPi->hProcess, 1);
        return 1;
    }

    // The child holds its own copy; the tool's copy must go, or ReadFile
    // would never see the end of the output.
    if (!stdOutWrite.Close () &&
        LogErrorDetail (GetLastErrorText (), "::CloseHandle (stdOutWrite) == FALSE", __FILE__, __LINE__,
                        "StickwellTool::CallCreateProcess"))
        return 1;
    return 0;
}

int GetStdOutput (PipeEnd stdOutRead, const ProcessRecord& pi, const OutputSink* stdOutput)
{
    if (stdOutput == nullptr && LogError ("stdOutput == nullptr", __FILE__, __LINE__, "StickwellTool::GetStdOutput"))
        return 1;

    char buffer[4096];
    LineEndFolder lineEnds;
    const auto take = [&stdOutput, &lineEnds, &buffer] (DWORD bytesRead) {
        const std::string piece = lineEnds.Fold (std::string_view (buffer, bytesRead));
        if (!piece.empty ())
            (*stdOutput) (piece);
    };
    // Only what the pipe holds is read, so that no read blocks: the pipe ends
    // when every writer has closed it (the peek fails), but a child that has
    // ended may have left a helper that holds it open for ever. Once the
    // child has ended, what is in the pipe is all it wrote: that is taken,
    // and the run goes on. A read of zero bytes (an empty write) ends nothing.
    bool childEnded = false;
    for (;;)
    {
        DWORD available = 0;
        if (::PeekNamedPipe (stdOutRead.Get (), nullptr, 0, nullptr, &available, nullptr) == FALSE)
            break;
        if (available == 0)
        {
            if (childEnded)
                break;
            childEnded = pi.hProcess != nullptr &&
                         ::WaitForSingleObject (pi.hProcess, ChildEndSliceMilliseconds) == WAIT_OBJECT_0;
            if (pi.hProcess == nullptr)
                ::Sleep (ChildEndSliceMilliseconds);
            continue;
        }
        DWORD bytesRead = 0;
        if (::ReadFile (stdOutRead.Get (), buffer, std::min<DWORD> (available, sizeof (buffer)), &bytesRead,
                        nullptr) == FALSE)
            break;
        take (bytesRead);
    }
    if (const std::string rest = lineEnds.Finish (); !rest.empty ())
        (*stdOutput) (rest);
    return 0;
}

int GetExitCode (const ProcessRecord& pi)
{
    ::WaitForSingleObject (pi.hProcess, INFINITE);
    DWORD exitCode = 0;
    if (::GetExitCodeProcess (pi.hProcess, &exitCode) == FALSE &&
        LogErrorDetail (GetLastErrorText (), "::GetExitCodeProcess (pi.hProcess, &exitCode) == FALSE", __FILE__,
                        __LINE__, "StickwellTool::GetExitCode"))
        return 1;
    // Codes above 0x7FFFFFFF come back negative, as the log shows them.
    return static_cast<int> (exitCode);
}

}
