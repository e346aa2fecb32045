// Windows body of the platform part of ChildRecord.h.
#include "ChangeLock/ChildRecord.h"

#include <windows.h>

#include <charconv>
#include <cstddef>
#include <vector>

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

ProcessOpener processOpener = nullptr;

HANDLE OpenRecordedProcess (DWORD access, DWORD processId)
{
    if (processOpener != nullptr)
        return static_cast<HANDLE> (processOpener (access, processId));
    return ::OpenProcess (access, FALSE, processId);
}

// The head of one entry of the system's process list, as
// NtQuerySystemInformation gives it for SystemProcessInformation (winternl.h
// names the creation time's bytes only as reserved).
struct ProcessListEntry
{
    ULONG nextEntryOffset;
    ULONG numberOfThreads;
    LARGE_INTEGER workingSetPrivateSize;
    ULONG hardFaultCount;
    ULONG numberOfThreadsHighWatermark;
    ULONGLONG cycleTime;
    LARGE_INTEGER createTime;
    LARGE_INTEGER userTime;
    LARGE_INTEGER kernelTime;
    USHORT imageNameLength;
    USHORT imageNameMaximumLength;
    PWSTR imageNameBuffer;
    LONG basePriority;
    HANDLE uniqueProcessId;
};
static_assert (offsetof (ProcessListEntry, imageNameLength) == 56 && offsetof (ProcessListEntry, uniqueProcessId) == 80,
               "the layout of SYSTEM_PROCESS_INFORMATION on 64-bit Windows");

enum class Listed
{
    Found,
    Missing,
    Unknown,
};

// The creation time of the process with this id from the system's process
// list, which gives every process's creation time without opening it.
Listed FindInProcessList (uint64_t processId, uint64_t* creationTime)
{
    using QueryFunction = LONG (WINAPI*) (ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG SystemProcessInformation = 5;
    constexpr LONG StatusInfoLengthMismatch = static_cast<LONG> (0xC0000004L);
    const HMODULE ntdll = ::GetModuleHandleW (L"ntdll.dll");
    // Through void (*) (), which compilers accept as a generic function type.
    const auto query = ntdll == nullptr ? nullptr
                                        : reinterpret_cast<QueryFunction> (reinterpret_cast<void (*) ()> (
                                              ::GetProcAddress (ntdll, "NtQuerySystemInformation")));
    if (query == nullptr)
        return Listed::Unknown;
    // In 8-byte units, the alignment the entries need. The list grows
    // between two calls: each call that finds the buffer short says how much
    // it needed then.
    std::vector<uint64_t> buffer (32 * 1024);
    ULONG size = 0;
    LONG status = StatusInfoLengthMismatch;
    for (int attempt = 0; attempt < 8 && status == StatusInfoLengthMismatch; ++attempt)
    {
        status = query (SystemProcessInformation, buffer.data (), static_cast<ULONG> (buffer.size () * 8), &size);
        if (status == StatusInfoLengthMismatch)
            buffer.resize (size / 8 + 8 * 1024);
    }
    if (status < 0)
        return Listed::Unknown;
    const auto* bytes = reinterpret_cast<const unsigned char*> (buffer.data ());
    for (size_t offset = 0; offset + sizeof (ProcessListEntry) <= size;)
    {
        const auto* entry = reinterpret_cast<const ProcessListEntry*> (bytes + offset);
        if (reinterpret_cast<uintptr_t> (entry->uniqueProcessId) == processId)
        {
            *creationTime = static_cast<uint64_t> (entry->createTime.QuadPart);
            return Listed::Found;
        }
        if (entry->nextEntryOffset == 0)
            break;
        offset += entry->nextEntryOffset;
    }
    return Listed::Missing;
}

}

void SetProcessOpenerForTests (ProcessOpener opener)
{
    processOpener = opener;
}

std::string GetBootMark ()
{
    return std::to_string (::GetTickCount64 ());
}

bool IsMarkOfThisBoot (std::string_view mark)
{
    uint64_t taken = 0;
    const auto [end, error] = std::from_chars (mark.data (), mark.data () + mark.size (), taken);
    // Another system's mark, or none: not to be told.
    if (mark.empty () || error != std::errc () || end != mark.data () + mark.size ())
        return true;
    // Taken later in this boot than now: taken in an earlier boot.
    return taken <= ::GetTickCount64 ();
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
    *identity = {processId, startTime, GetBootMark ()};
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

ProcessState RecordedProcess::Look ()
{
    if (handle == nullptr)
    {
        if (identity.processId > MAXDWORD)
            return ProcessState::Ended;
        handle = OpenRecordedProcess (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                      static_cast<DWORD> (identity.processId));
        if (handle == nullptr)
        {
            // An id that names no process fails with ERROR_INVALID_PARAMETER.
            if (::GetLastError () == ERROR_INVALID_PARAMETER)
                return ProcessState::Ended;
            // A process that this account may not open (a SYSTEM run's
            // child, seen from a user's run) is told by its creation time in
            // the process list; and looked at there again each time.
            uint64_t created = 0;
            const Listed listed = FindInProcessList (identity.processId, &created);
            if (listed == Listed::Unknown)
                return ProcessState::Undecided;
            return listed == Listed::Found && created == identity.startTime ? ProcessState::Running
                                                                             : ProcessState::Ended;
        }
    }
    // A process that has ended stays openable while any handle to it is open.
    return CreationTime (handle) == identity.startTime && ::WaitForSingleObject (handle, 0) == WAIT_TIMEOUT
               ? ProcessState::Running
               : ProcessState::Ended;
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

bool MoveRecordFile (const std::wstring& from, const std::wstring& to)
{
    // Without MOVEFILE_REPLACE_EXISTING: a file at to is never replaced.
    return ::MoveFileExW (from.c_str (), to.c_str (), 0);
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
