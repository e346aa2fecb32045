// Windows body of the platform part of ChildRecord.h.
#include "ChangeLock/ChildRecord.h"

#include <windows.h>

#include "Base/BaseUtils.h"
#include "Base/HandleOwnerWin.h"
#include "Base/Logger.h"

namespace StickwellTool
{

namespace
{

uint64_t CreationTime (HANDLE process)
{
    FILETIME created {};
    FILETIME exited {};
    FILETIME kernel {};
    FILETIME user {};
    if (!::GetProcessTimes (process, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<uint64_t> (created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}

bool GetChildIdentity (const ProcessRecord& child, ProcessIdentity* identity)
{
    if (identity == nullptr && LogError ("identity == nullptr", __FILE__, __LINE__, "StickwellTool::GetChildIdentity"))
        return false;
    const DWORD processId = ::GetProcessId (child.hProcess);
    const uint64_t startTime = CreationTime (child.hProcess);
    if ((processId == 0 || startTime == 0) &&
        LogErrorDetail (GetLastErrorText (), "processId == 0 || startTime == 0", __FILE__, __LINE__,
                        "StickwellTool::GetChildIdentity"))
        return false;
    *identity = {processId, startTime};
    return true;
}

RecordedProcess::RecordedProcess (const ProcessIdentity& identity) : identity (identity)
{
}

RecordedProcess::~RecordedProcess ()
{
    if (handle != nullptr)
        ::CloseHandle (handle);
}

bool RecordedProcess::IsRunning ()
{
    if (handle == nullptr)
    {
        handle = ::OpenProcess (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                static_cast<DWORD> (identity.processId));
        // An id that names no process fails otherwise. A process that this
        // account may not look at (a SYSTEM run's child, seen from a user's
        // run) exists: it is taken for the recorded one until it is gone.
        if (handle == nullptr)
            return ::GetLastError () == ERROR_ACCESS_DENIED;
    }
    // A process that has ended stays openable while any handle to it is open.
    return CreationTime (handle) == identity.startTime && ::WaitForSingleObject (handle, 0) == WAIT_TIMEOUT;
}

void RecordedProcess::WaitForEnd (unsigned milliseconds)
{
    if (handle != nullptr)
        ::WaitForSingleObject (handle, milliseconds);
    else
        ::Sleep (milliseconds);
}

bool CreateRecordFile (const std::wstring& path, const std::string& text)
{
    // CREATE_NEW never replaces a file and does not follow a link at the
    // name. The file stays when the process ends: no delete on close.
    bool whole = false;
    DWORD error = ERROR_SUCCESS;
    {
        const HandleOwner file (::CreateFileW (path.c_str (), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.Get () == INVALID_HANDLE_VALUE)
            return false;
        DWORD written = 0;
        whole = ::WriteFile (file.Get (), text.data (), static_cast<DWORD> (text.size ()), &written, nullptr) &&
                written == text.size ();
        error = ::GetLastError ();
    }
    // Closed first: a file still open cannot be deleted.
    if (!whole)
    {
        ::DeleteFileW (path.c_str ());
        ::SetLastError (error);
    }
    return whole;
}

bool ReadRecordFile (const std::wstring& path, size_t maxBytes, std::string* text)
{
    // A reparse point (a link) is opened as itself, and then is no plain file.
    const HandleOwner file (::CreateFileW (path.c_str (), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.Get () == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information {};
    bool read = ::GetFileInformationByHandle (file.Get (), &information) &&
                (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    std::string buffer (maxBytes + 1, '\0');
    DWORD count = 0;
    read = read && ::ReadFile (file.Get (), buffer.data (), static_cast<DWORD> (buffer.size ()), &count, nullptr) &&
           count <= maxBytes;
    if (read)
        text->assign (buffer.data (), count);
    return read;
}

void RemoveRecordFile (const std::wstring& path)
{
    ::DeleteFileW (path.c_str ());
}

}
