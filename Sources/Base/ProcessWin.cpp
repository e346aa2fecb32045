// Windows steps of the child process runner (Process.h).
#include "Base/Process.h"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <utility>

#include "Base/BaseUtils.h"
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
    if (hThread != nullptr)
        ::CloseHandle (hThread);
    if (hProcess != nullptr)
        ::CloseHandle (hProcess);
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

int CallCreateProcess (const std::wstring& command, PipeEnd stdOutWrite, ProcessRecord* ptrPi)
{
    if (ptrPi == nullptr && LogError ("ptrPi == nullptr", __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;

    // No standard input or error: the child reads nothing, and its error
    // output is neither captured nor shown.
    STARTUPINFOW si {};
    si.cb = sizeof (STARTUPINFOW);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = stdOutWrite.Get ();

    // CreateProcessW may write into the command line, so it gets a copy.
    const size_t commandLength = command.size () + 1;
    std::unique_ptr<wchar_t[]> commandV = std::make_unique<wchar_t[]> (commandLength);
    std::wmemcpy (commandV.get (), command.c_str (), commandLength);

    PROCESS_INFORMATION processInformation {};
    if (::CreateProcessW (nullptr, commandV.get (), nullptr, nullptr, TRUE, 0, nullptr, (LPCWSTR) nullptr, &si,
                          &processInformation) == FALSE &&
        LogErrorDetail (GetLastErrorText (),
                        "::CreateProcessW ( nullptr, commandV.get (), nullptr, nullptr, TRUE, 0 , nullptr, "
                        "(LPCWSTR) nullptr, &si, ptrPi) == FALSE",
                        __FILE__, __LINE__, "StickwellTool::CallCreateProcess"))
        return 1;
    ptrPi->hProcess = processInformation.hProcess;
    ptrPi->dwProcessId = processInformation.dwProcessId;
    ptrPi->dwThreadId = processInformation.dwThreadId;

    if (processInformation.hThread != nullptr)
        ::CloseHandle (processInformation.hThread);
    // The child holds its own copy; the tool's copy must go, or ReadFile
    // would never see the end of the output.
    if (::CloseHandle (stdOutWrite.Release ()) == FALSE &&
        LogErrorDetail (GetLastErrorText (), "::CloseHandle (stdOutWrite) == FALSE", __FILE__, __LINE__,
                        "StickwellTool::CallCreateProcess"))
        return 1;
    return 0;
}

int GetStdOutput (PipeEnd stdOutRead, std::string* stdOutput)
{
    if (stdOutput == nullptr && LogError ("stdOutput == nullptr", __FILE__, __LINE__, "StickwellTool::GetStdOutput"))
        return 1;

    stdOutput->clear ();
    char buffer[4096];
    DWORD bytesRead = 0;
    // A successful read of zero bytes does not end the output; the first
    // failing read does (every writer has closed the pipe).
    while (::ReadFile (stdOutRead.Get (), buffer, sizeof (buffer), &bytesRead, nullptr) != FALSE)
        stdOutput->append (buffer, bytesRead);
    stdOutRead.Close ();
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
