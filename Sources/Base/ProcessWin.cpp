// Windows steps of the child process runner (Process.h).
#include "Base/Process.h"

#include <windows.h>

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

    // The child is kept out of reach of what interrupts the tool: a process
    // group of its own (Ctrl-C is off in it, Ctrl-Break goes to a group) and
    // a console of its own without a window (CREATE_NO_WINDOW), so that the
    // console's events and the closing of its window, which end every
    // process attached to it, never reach cmu32. Its output still comes
    // through the pipe. It starts suspended: onStarted records it before it
    // runs, and after an interrupt it never runs at all.
    //
    // The logged condition keeps the text that logs have always shown for a
    // child that cannot start (the POSIX runner writes it too), although the
    // call now also hands over the handle list and its flags.
    constexpr DWORD creationFlags =
        EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED;
    PROCESS_INFORMATION processInformation {};
    if (::CreateProcessW (nullptr, commandV.get (), nullptr, nullptr, TRUE, creationFlags, nullptr,
                          (LPCWSTR) nullptr, &si.StartupInfo, &processInformation) == FALSE &&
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
        return 1;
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

int GetStdOutput (PipeEnd stdOutRead, const OutputSink* stdOutput)
{
    if (stdOutput == nullptr && LogError ("stdOutput == nullptr", __FILE__, __LINE__, "StickwellTool::GetStdOutput"))
        return 1;

    char buffer[4096];
    DWORD bytesRead = 0;
    LineEndFolder lineEnds;
    // A successful read of zero bytes does not end the output; the first
    // failing read does (every writer has closed the pipe).
    while (::ReadFile (stdOutRead.Get (), buffer, sizeof (buffer), &bytesRead, nullptr) != FALSE)
    {
        const std::string piece = lineEnds.Fold (std::string_view (buffer, bytesRead));
        if (!piece.empty ())
            (*stdOutput) (piece);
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
