#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <windows.h>

#include "SimPlatform.h"

namespace WibuCmSim
{

FileStamp GetFileStamp (const std::filesystem::path& path)
{
    FileStamp stamp;
    // Asks for attributes only and shares everything, so that this look does not get in the way of
    // a process that writes, renames or deletes the file.
    HANDLE file = CreateFileW (path.c_str (), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return stamp;
    BY_HANDLE_FILE_INFORMATION information {};
    const bool ok = GetFileInformationByHandle (file, &information) != 0;
    CloseHandle (file);
    if (!ok)
        return stamp;
    stamp.exists = true;
    // FILETIME counts 100 ns steps.
    stamp.modifiedNs = static_cast<int64_t> ((static_cast<uint64_t> (information.ftLastWriteTime.dwHighDateTime) << 32) |
                                             information.ftLastWriteTime.dwLowDateTime) *
                       100;
    stamp.size = (static_cast<uint64_t> (information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    stamp.fileId = (static_cast<uint64_t> (information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return stamp;
}

void WatchStateFile (const std::filesystem::path&)
{
}

bool StateFileMayHaveChanged ()
{
    // No watch here: the file is looked at on every call.
    return true;
}

bool GetEnvironmentPath (const char* name, std::filesystem::path* result)
{
    // Each char is widened by itself, which suits names in plain ASCII.
    const std::wstring wideName (name, name + std::char_traits<char>::length (name));
    const wchar_t* value = _wgetenv (wideName.c_str ());
    if (value == nullptr || value[0] == L'\0')
        return false;
    *result = value;
    return true;
}

bool ReplaceFileAtomically (const std::filesystem::path& source, const std::filesystem::path& target)
{
    // Without the replace flag the move would fail whenever the target exists. Copying is not
    // allowed for, so a source on another volume makes it fail too.
    return MoveFileExW (source.c_str (), target.c_str (), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

unsigned long GetCurrentProcessNumber ()
{
    return static_cast<unsigned long> (GetCurrentProcessId ());
}

namespace
{

// With WIBUCM_SIM_INHERIT_PROBE set to "<handle value> <event name>" (an
// inheritable event of the parent's): " handle=inherited" when the value is
// open here and is that event, " handle=absent" when it is not,
// " handle=unknown" when the event cannot be opened by its name.
std::string DescribeProbedHandle ()
{
    const wchar_t* probe = _wgetenv (L"WIBUCM_SIM_INHERIT_PROBE");
    if (probe == nullptr)
        return "";
    wchar_t* nameStart = nullptr;
    const HANDLE byValue = reinterpret_cast<HANDLE> (static_cast<uintptr_t> (wcstoull (probe, &nameStart, 10)));
    // "284 Probe" gives the handle value 284 and leaves nameStart at the blank, so the event name
    // starts one character later. Text without a blank right after the number cannot be used.
    if (nameStart == nullptr || *nameStart != L' ')
        return " handle=unknown";
    // Asked before this process opens anything that could take the value.
    DWORD flags = 0;
    if (GetHandleInformation (byValue, &flags) == 0)
        return " handle=absent";
    const HANDLE byName = OpenEventW (EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, nameStart + 1);
    if (byName == nullptr)
        return " handle=unknown";
    // The same object: set through the value, seen set through the name.
    ResetEvent (byName);
    // The reset before this keeps an earlier signal from passing for the one set here. If the
    // value belongs to some other object, either SetEvent fails or the named event stays unset and
    // the wait times out.
    const bool same = SetEvent (byValue) != 0 && WaitForSingleObject (byName, 0) == WAIT_OBJECT_0;
    ResetEvent (byName);
    CloseHandle (byName);
    return same ? " handle=inherited" : " handle=absent";
}

}

std::string DescribeInheritance ()
{
    return "fds=unknown ignored=unknown blocked=unknown" + DescribeProbedHandle ();
}

}

namespace WibuCmSim
{

std::string DescribeConsole ()
{
    DWORD processes[16];
    const DWORD count = GetConsoleProcessList (processes, 16);
    // With more than 16 processes the call still returns their number and only leaves the array
    // unfilled, so the count holds although the array is small.
    return count == 0 ? "console=none" : "console=" + std::to_string (count);
}

bool StartSelf (const std::vector<std::string>& arguments)
{
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW (nullptr, program, MAX_PATH);
    // A length equal to the buffer size means that the path was cut off.
    if (length == 0 || length == MAX_PATH)
        return false;
    std::wstring commandLine = L"\"" + std::wstring (program) + L"\"";
    for (const std::string& argument : arguments)
        commandLine += L" \"" + std::wstring (argument.begin (), argument.end ()) + L"\"";
    // CreateProcessW may write into its command line, so it gets a modifiable buffer that ends in
    // a null character.
    std::vector<wchar_t> commandV (commandLine.begin (), commandLine.end ());
    commandV.push_back (L'\0');
    STARTUPINFOW si {};
    si.cb = sizeof (si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = GetStdHandle (STD_OUTPUT_HANDLE);
    PROCESS_INFORMATION pi {};
    // Inheritance must be on for the helper to receive the output handle; it also passes on every
    // other inheritable handle of this process.
    if (CreateProcessW (nullptr, commandV.data (), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi) ==
        0)
        return false;
    // Closing these handles does not end the helper, it only gives up this process's references to
    // it.
    CloseHandle (pi.hThread);
    CloseHandle (pi.hProcess);
    return true;
}

void WriteNothingToOutput ()
{
    DWORD written = 0;
    WriteFile (GetStdHandle (STD_OUTPUT_HANDLE), "", 0, &written, nullptr);
}

}
