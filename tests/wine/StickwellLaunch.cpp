// Starts one Windows program with an exact command line and an environment of
// the end-to-end tests' choosing, and ends with its exit code.
//
//   stickwell_launch.exe COMMANDLINE [NAME=VALUE | NAME]...
//
// COMMANDLINE goes to CreateProcessW unchanged (so a test decides every quote
// and backslash that CommandLineToArgvW sees). NAME=VALUE sets a variable,
// a bare NAME removes it. Needed under Wine because Wine sets
// "ProgramFiles(x86)" itself for every process started from Linux. The child
// inherits the launcher's standard handles; its exit code is the launcher's.
// WIBUCM_SIM_INHERIT_PROBE=new gives the child one inheritable handle more, a
// named event, and the variable its value and name ("<handle value> <name>")
// for the cmu32 stand-in to look for (simulator/README.md).
// STICKWELL_LAUNCH_CTRL_EVENTS=<folder> makes the launcher deliver console
// events while the child runs, as a user at the console would: a file "c"
// appearing in that folder is removed and answered with
// GenerateConsoleCtrlEvent (CTRL_C_EVENT) to every process of the console;
// the launcher itself takes it without ending. (Wine refuses CTRL_BREAK_EVENT
// with error 6, to group 0 and to a group of the child's own alike.) A file
// "logoff" or "shutdown" there is answered as Windows ends a session, which
// Wine never does for a program started from Linux: every top-level window
// of the child is asked (WM_QUERYENDSESSION), the answer written to
// "<request>-answer" ("1" when all agree, "0" when one holds the session up,
// "none" when the child has no window within a minute), and then told that
// the session ends all the same (WM_ENDSESSION), as when the user goes on past
// the reasons shown; the request file is removed last.
// STICKWELL_LAUNCH_JOB=<breakaway|no-breakaway>:<folder> runs the child in a
// job object that ends every process in it when the job is closed, as a
// deployment agent runs a program, allowing its processes to break away or
// not; a file "end-job" appearing in that folder ends the job (the agent's
// time limit), and the launcher then ends with the child's exit code.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Base/HandleOwnerWin.h"
#include "Main/ProcessArgumentsWin.h"

using StickwellTool::HandleOwner;

namespace
{

// Launcher failures, apart from any exit code of the tool (0..101).
constexpr int LaunchFailed = 125;

// Windows compares variable names without regard to case; the block must be sorted that way.
struct NameLess
{
    bool operator() (const std::wstring& a, const std::wstring& b) const
    {
        return ::CompareStringOrdinal (a.c_str (), static_cast<int> (a.size ()), b.c_str (), static_cast<int> (b.size ()),
                                       TRUE) == CSTR_LESS_THAN;
    }
};

using Environment = std::map<std::wstring, std::wstring, NameLess>;

Environment CurrentEnvironment ()
{
    Environment environment;
    LPWCH block = ::GetEnvironmentStringsW ();
    if (block == nullptr)
        return environment;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wstring (entry).size () + 1)
    {
        const std::wstring text (entry);
        // Entries such as "=C:=C:\" start with '=': their name goes up to the second '='.
        const size_t equals = text.find (L'=', 1);
        if (equals != std::wstring::npos)
            environment[text.substr (0, equals)] = text.substr (equals + 1);
    }
    ::FreeEnvironmentStringsW (block);
    return environment;
}

BOOL WINAPI TakeConsoleEvent (DWORD /*controlType*/)
{
    return TRUE;
}

struct WindowsOfProcess
{
    DWORD processId;
    std::vector<HWND> windows;
};

BOOL CALLBACK CollectWindowOfProcess (HWND window, LPARAM parameter)
{
    auto* found = reinterpret_cast<WindowsOfProcess*> (parameter);
    DWORD processId = 0;
    ::GetWindowThreadProcessId (window, &processId);
    if (processId == found->processId)
        found->windows.push_back (window);
    return TRUE;
}

// The top-level windows of the process, waiting up to a minute for the first
// (a program makes its windows as it starts; the bound only keeps a broken
// build from holding the test).
std::vector<HWND> TopLevelWindows (HANDLE process, DWORD processId)
{
    WindowsOfProcess found {processId, {}};
    for (int i = 0; i < 1200 && found.windows.empty () && ::WaitForSingleObject (process, 0) == WAIT_TIMEOUT; ++i)
    {
        ::EnumWindows (CollectWindowOfProcess, reinterpret_cast<LPARAM> (&found));
        if (found.windows.empty ())
            ::Sleep (50);
    }
    return found.windows;
}

// Ends the session for the child as Windows does: asks, writes the answer,
// then ends it all the same.
void EndSession (HANDLE process, DWORD processId, const std::wstring& request, LPARAM reason)
{
    const std::vector<HWND> windows = TopLevelWindows (process, processId);
    bool agreed = true;
    for (HWND window : windows)
    {
        DWORD_PTR answer = TRUE;
        if (::SendMessageTimeoutW (window, WM_QUERYENDSESSION, 0, reason, SMTO_NORMAL, 60000, &answer) != 0 &&
            answer == FALSE)
            agreed = false;
    }
    const char* text = windows.empty () ? "none" : agreed ? "1" : "0";
    const HANDLE file = ::CreateFileW ((request + L"-answer").c_str (), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
    {
        DWORD written = 0;
        ::WriteFile (file, text, static_cast<DWORD> (std::strlen (text)), &written, nullptr);
        ::CloseHandle (file);
    }
    for (HWND window : windows)
    {
        DWORD_PTR ignored = 0;
        ::SendMessageTimeoutW (window, WM_ENDSESSION, TRUE, reason, SMTO_NORMAL, 60000, &ignored);
    }
    ::DeleteFileW (request.c_str ());
}

// Delivers the events that the test asks for in folder until the child ends.
void WaitDeliveringConsoleEvents (HANDLE process, DWORD processId, const std::wstring& folder)
{
    ::SetConsoleCtrlHandler (TakeConsoleEvent, TRUE);
    const std::wstring request = folder + L"\\c";
    const std::pair<std::wstring, LPARAM> sessionEnds[] = {{folder + L"\\logoff", ENDSESSION_LOGOFF},
                                                           {folder + L"\\shutdown", 0}};
    while (::WaitForSingleObject (process, 50) == WAIT_TIMEOUT)
    {
        if (::DeleteFileW (request.c_str ()) != FALSE && ::GenerateConsoleCtrlEvent (CTRL_C_EVENT, 0) == FALSE)
            std::fprintf (stderr, "stickwell_launch: GenerateConsoleCtrlEvent failed: %lu\n", ::GetLastError ());
        for (const auto& [path, reason] : sessionEnds)
            if (::GetFileAttributesW (path.c_str ()) != INVALID_FILE_ATTRIBUTES)
                EndSession (process, processId, path, reason);
    }
}

// A kill-on-close job for the child; nullptr (with a message) when it cannot be made.
HANDLE MakeJob (bool breakawayAllowed)
{
    const HANDLE job = ::CreateJobObjectW (nullptr, nullptr);
    if (job == nullptr)
    {
        std::fprintf (stderr, "stickwell_launch: CreateJobObjectW failed: %lu\n", ::GetLastError ());
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (breakawayAllowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    if (::SetInformationJobObject (job, JobObjectExtendedLimitInformation, &limits, sizeof (limits)) == FALSE)
    {
        std::fprintf (stderr, "stickwell_launch: SetInformationJobObject failed: %lu\n", ::GetLastError ());
        ::CloseHandle (job);
        return nullptr;
    }
    return job;
}

// Waits for the child, ending the job when the test asks for it.
void WaitEndingJobOnRequest (HANDLE process, HANDLE job, const std::wstring& folder)
{
    const std::wstring request = folder + L"\\end-job";
    while (::WaitForSingleObject (process, 50) == WAIT_TIMEOUT)
    {
        if (::GetFileAttributesW (request.c_str ()) != INVALID_FILE_ATTRIBUTES)
        {
            ::TerminateJobObject (job, 1);
            ::WaitForSingleObject (process, INFINITE);
            return;
        }
    }
}

std::vector<wchar_t> EnvironmentBlock (const Environment& environment)
{
    std::vector<wchar_t> block;
    for (const auto& [name, value] : environment)
    {
        const std::wstring entry = name + L"=" + value;
        block.insert (block.end (), entry.begin (), entry.end ());
        block.push_back (L'\0');
    }
    if (block.empty ())
        block.push_back (L'\0');
    block.push_back (L'\0');
    return block;
}

}

int main ()
{
    const std::vector<std::wstring> arguments = StickwellTool::GetProcessArguments ();
    if (arguments.size () < 2)
    {
        std::fprintf (stderr, "usage: stickwell_launch COMMANDLINE [NAME=VALUE | NAME]...\n");
        return LaunchFailed;
    }
    Environment environment = CurrentEnvironment ();
    for (size_t i = 2; i < arguments.size (); ++i)
    {
        const std::wstring& setting = arguments[i];
        const size_t equals = setting.find (L'=', 1);
        if (equals == std::wstring::npos)
            environment.erase (setting);
        else
            environment[setting.substr (0, equals)] = setting.substr (equals + 1);
    }
    std::unique_ptr<HandleOwner> probe;
    const auto probeSetting = environment.find (L"WIBUCM_SIM_INHERIT_PROBE");
    if (probeSetting != environment.end () && probeSetting->second == L"new")
    {
        const std::wstring name = L"KVStickwellTool-launch-probe-" + std::to_wstring (::GetCurrentProcessId ());
        SECURITY_ATTRIBUTES inheritable {};
        inheritable.nLength = sizeof (inheritable);
        inheritable.bInheritHandle = TRUE;
        probe = std::make_unique<HandleOwner> (::CreateEventW (&inheritable, TRUE, FALSE, name.c_str ()));
        if (probe->Get () == nullptr)
        {
            std::fprintf (stderr, "stickwell_launch: CreateEventW failed: %lu\n", ::GetLastError ());
            return LaunchFailed;
        }
        probeSetting->second = std::to_wstring (reinterpret_cast<uintptr_t> (probe->Get ())) + L" " + name;
    }
    std::wstring eventFolder;
    if (const auto events = environment.find (L"STICKWELL_LAUNCH_CTRL_EVENTS"); events != environment.end ())
    {
        eventFolder = events->second;
        environment.erase (events);
    }
    std::wstring jobSetting;
    if (const auto job = environment.find (L"STICKWELL_LAUNCH_JOB"); job != environment.end ())
    {
        jobSetting = job->second;
        environment.erase (job);
    }
    std::vector<wchar_t> block = EnvironmentBlock (environment);
    // The child's standard handles are the launcher's as Wine gave them.
    const HANDLE standardInput = ::GetStdHandle (STD_INPUT_HANDLE);
    const HANDLE standardOutput = ::GetStdHandle (STD_OUTPUT_HANDLE);
    const HANDLE standardError = ::GetStdHandle (STD_ERROR_HANDLE);
    // Events go to the processes of a console, and Wine starts the launcher
    // from Linux without a usable one (GenerateConsoleCtrlEvent fails with
    // error 12): the launcher makes a console of its own, which the child shares.
    if (!eventFolder.empty ())
    {
        ::FreeConsole ();
        if (::AllocConsole () == FALSE)
            std::fprintf (stderr, "stickwell_launch: AllocConsole failed: %lu\n", ::GetLastError ());
    }

    const std::wstring& commandLine = arguments[1];
    std::vector<wchar_t> commandV (commandLine.begin (), commandLine.end ());
    commandV.push_back (L'\0');

    STARTUPINFOW si {};
    si.cb = sizeof (si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = standardInput;
    si.hStdOutput = standardOutput;
    si.hStdError = standardError;
    std::unique_ptr<HandleOwner> job;
    std::wstring jobFolder;
    if (!jobSetting.empty ())
    {
        const size_t colon = jobSetting.find (L':');
        const std::wstring mode = jobSetting.substr (0, colon);
        if (colon == std::wstring::npos || (mode != L"breakaway" && mode != L"no-breakaway"))
        {
            std::fprintf (stderr, "stickwell_launch: STICKWELL_LAUNCH_JOB=<breakaway|no-breakaway>:<folder>\n");
            return LaunchFailed;
        }
        jobFolder = jobSetting.substr (colon + 1);
        job = std::make_unique<HandleOwner> (MakeJob (mode == L"breakaway"));
        if (job->Get () == nullptr)
            return LaunchFailed;
    }
    PROCESS_INFORMATION pi {};
    if (::CreateProcessW (nullptr, commandV.data (), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0), block.data (), nullptr, &si,
                          &pi) == FALSE)
    {
        std::fprintf (stderr, "stickwell_launch: CreateProcessW failed: %lu\n", ::GetLastError ());
        return LaunchFailed;
    }
    const HandleOwner process (pi.hProcess);
    const HandleOwner thread (pi.hThread);
    if (job)
    {
        if (::AssignProcessToJobObject (job->Get (), process.Get ()) == FALSE)
        {
            std::fprintf (stderr, "stickwell_launch: AssignProcessToJobObject failed: %lu\n", ::GetLastError ());
            ::TerminateProcess (process.Get (), LaunchFailed);
            return LaunchFailed;
        }
        ::ResumeThread (thread.Get ());
        WaitEndingJobOnRequest (process.Get (), job->Get (), jobFolder);
    }
    else if (eventFolder.empty ())
        ::WaitForSingleObject (process.Get (), INFINITE);
    else
        WaitDeliveringConsoleEvents (process.Get (), pi.dwProcessId, eventFolder);
    DWORD exitCode = 0;
    if (::GetExitCodeProcess (process.Get (), &exitCode) == FALSE)
    {
        std::fprintf (stderr, "stickwell_launch: GetExitCodeProcess failed: %lu\n", ::GetLastError ());
        return LaunchFailed;
    }
    return static_cast<int> (exitCode);
}
