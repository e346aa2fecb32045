#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdint>
#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "Base/Interrupt.h"
#include "Base/Process.h"
#include "Base/TextConversion.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::OpenHandles;
using StickwellTest::ScopedEnvironment;
using StickwellTest::SimulatedRuntime;
using StickwellTest::SimulatorFolder;
using StickwellTest::TempFolder;
using StickwellTest::WriteFile;

namespace fs = std::filesystem;

namespace
{

const char* const createProcessCondition = "::CreateProcessW ( nullptr, commandV.get (), nullptr, nullptr, TRUE, 0 , "
                                           "nullptr, (LPCWSTR) nullptr, &si, ptrPi) == FALSE";

#ifdef _WIN32
const char* const platformFile = "ProcessWin.cpp:";
#else
const char* const platformFile = "ProcessPosix.cpp:";
#endif

// "ERROR: <condition>; in file <...>Process<platform>.cpp:<line>, function: <function>"
void ExpectErrorLine (const std::string& line, const std::string& condition, const std::string& function)
{
    const std::string head = "ERROR: " + condition + "; in file ";
    const std::string tail = ", function: " + function;
    ASSERT_GE (line.size (), head.size () + tail.size ()) << line;
    EXPECT_EQ (line.substr (0, head.size ()), head);
    EXPECT_EQ (line.substr (line.size () - tail.size ()), tail);
    EXPECT_NE (line.find (platformFile), std::string::npos) << line;
}

#ifdef _WIN32
unsigned long ChildProcessId (const ProcessRecord& child)
{
    return ::GetProcessId (child.hProcess);
}
// Under Wine the ended child's console host lets go of it a moment later:
// a handle of the tool's own would hold it for good.
bool ProcessCanBeOpened (unsigned long processId)
{
    for (int attempt = 0; attempt < 400; ++attempt)
    {
        const HANDLE process = ::OpenProcess (SYNCHRONIZE, FALSE, processId);
        if (process == nullptr)
            return false;
        ::CloseHandle (process);
        ::Sleep (50);
    }
    return true;
}
#else
unsigned long ChildProcessId (const ProcessRecord& child)
{
    return static_cast<unsigned long> (child.pid);
}
// A child that was waited for is gone, its id free.
bool ProcessCanBeOpened (unsigned long processId)
{
    return ::kill (static_cast<pid_t> (processId), 0) == 0;
}
#endif

// A command line of the cmu32 stand-in.
std::wstring Cmu32Command (const std::wstring& arguments)
{
#ifdef _WIN32
    const std::wstring program = (SimulatorFolder () / "cmu32.exe").wstring ();
#else
    const std::wstring program = (SimulatorFolder () / "cmu32").wstring ();
#endif
    return L"\"" + program + L"\" " + arguments;
}

// The lines of a run that started its child.
std::vector<std::string> RunLines (const std::wstring& command, const std::vector<std::string>& output,
                                   int exitCode)
{
    std::vector<std::string> lines = {"Start process: " + WideToUtf8 (command), "Output:"};
    lines.insert (lines.end (), output.begin (), output.end ());
    lines.push_back ("Exitcode: " + std::to_string (exitCode));
    lines.push_back ("End process.");
    return lines;
}

}

// The children are the platform's own shell: cmd.exe on Windows, /bin/sh elsewhere.
#ifdef _WIN32

TEST (Process, ChildOutcomes)
{
    struct Case
    {
        std::wstring command;
        int exitCode;
        std::vector<std::string> output; // logged lines between "Output:" and "Exitcode: "
    };
    const Case cases[] = {
        {L"cmd.exe /c exit 0", 0, {""}},
        {L"cmd.exe /c exit 3", 3, {""}},
        {L"cmd.exe /c exit 1", 1, {""}},
        // 0xFFFFFFFF: returned and logged as a negative number.
        {L"cmd.exe /c exit -1", -1, {""}},
        // Standard error is not captured.
        {L"cmd.exe /c \"echo only-error 1>&2\"", 0, {""}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (WideToUtf8 (c.command));
        CapturedLog log;
        EXPECT_EQ (RunProcess (c.command), c.exitCode);
        EXPECT_EQ (log.Lines (), RunLines (c.command, c.output, c.exitCode));
    }
}

TEST (Process, OutputFarBeyondThePipeBufferIsCapturedWhole)
{
    const int lineCount = 10000;
    const std::wstring command =
        L"cmd.exe /c \"for /L %i in (1,1," + std::to_wstring (lineCount) + L") do @echo 0123456789\"";
    CapturedLog log;
    ASSERT_EQ (RunProcess (command), 0);
    // The child's CR LF reaches the log as its text mode writes a line end:
    // one CR LF, not CR CR LF (CapturedLog drops the CR).
    std::vector<std::string> output (lineCount, "0123456789");
    output.push_back ("");
    EXPECT_EQ (log.Lines (), RunLines (command, output, 0));
}

TEST (Process, ChildErrorOutputIsNeitherCapturedNorShown)
{
    // The tool's own standard error goes to an inheritable file while the
    // child runs: what the child writes to its standard error must reach
    // neither that file nor the captured output.
    TempFolder folder;
    const fs::path errors = folder.Path () / "tool errors";
    SECURITY_ATTRIBUTES inheritable {};
    inheritable.nLength = sizeof (inheritable);
    inheritable.bInheritHandle = TRUE;
    const HANDLE file = ::CreateFileW (errors.c_str (), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE (file, INVALID_HANDLE_VALUE);
    const HANDLE saved = ::GetStdHandle (STD_ERROR_HANDLE);
    ::SetStdHandle (STD_ERROR_HANDLE, file);
    const std::wstring command = L"cmd.exe /c \"echo only-error 1>&2\"";
    CapturedLog log;
    const int exitCode = RunProcess (command);
    ::SetStdHandle (STD_ERROR_HANDLE, saved);
    ::CloseHandle (file);
    EXPECT_EQ (exitCode, 0);
    EXPECT_EQ (log.Lines (), RunLines (command, {""}, 0));
    EXPECT_EQ (StickwellTest::ReadFile (errors), "");
}

TEST (Process, ProgramsThatCannotStart)
{
    const std::wstring command = L"C:\\no\\such\\stickwell-program.exe --serial 3-1";
    CapturedLog log;
    EXPECT_EQ (RunProcess (command), 1);
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 3u);
    EXPECT_EQ (lines[0], "Start process: " + WideToUtf8 (command));
    ExpectErrorLine (lines[1], createProcessCondition, "StickwellTool::CallCreateProcess");
    EXPECT_TRUE (lines[2] == "\t2" || lines[2] == "\t3") << lines[2]; // file or path not found
}

// The tool holds inheritable handles that are not the child's business (its
// log, handles its own parent made inheritable): cmu32 gets the pipe's write
// end only. The cmu32 stand-in tells whether a handle value of the parent's
// is open in it and is the parent's event (WIBUCM_SIM_INHERIT_PROBE); a child
// started to inherit everything shows that it can tell.
TEST (Process, ChildInheritsNoHandleButItsOutput)
{
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1\n");
    TempFolder folder;
    const fs::path inheritance = folder.Path () / "inheritance.txt";
    const ScopedEnvironment inheritLog ("WIBUCM_SIM_INHERITLOG", inheritance.string ());
    const std::wstring name = L"KVStickwellTool-test-probe-" + std::to_wstring (::GetCurrentProcessId ());
    SECURITY_ATTRIBUTES inheritable {};
    inheritable.nLength = sizeof (inheritable);
    inheritable.bInheritHandle = TRUE;
    const HANDLE event = ::CreateEventW (&inheritable, TRUE, FALSE, name.c_str ());
    ASSERT_NE (event, nullptr);
    const ScopedEnvironment probe ("WIBUCM_SIM_INHERIT_PROBE",
                                   std::to_string (reinterpret_cast<uintptr_t> (event)) + " " + WideToUtf8 (name));
    const std::wstring command =
        L"\"" + (SimulatorFolder () / "cmu32.exe").wstring () + L"\" --serial 3-1 --set-config-disk HidCommunication";

    // Every inheritable handle, as CreateProcessW gives them without a list.
    std::vector<wchar_t> commandV (command.begin (), command.end ());
    commandV.push_back (L'\0');
    STARTUPINFOW si {};
    si.cb = sizeof (si);
    si.dwFlags = STARTF_USESTDHANDLES; // and none of them: its output goes nowhere
    PROCESS_INFORMATION pi {};
    ASSERT_NE (::CreateProcessW (nullptr, commandV.data (), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi),
               FALSE);
    ::WaitForSingleObject (pi.hProcess, INFINITE);
    ::CloseHandle (pi.hThread);
    ::CloseHandle (pi.hProcess);
    EXPECT_EQ (StickwellTest::ReadFile (inheritance), "cmu32 fds=unknown ignored=unknown blocked=unknown handle=inherited\n");

    fs::remove (inheritance);
    {
        CapturedLog log;
        EXPECT_EQ (RunProcess (command), 0);
    }
    ::CloseHandle (event);
    EXPECT_EQ (StickwellTest::ReadFile (inheritance), "cmu32 fds=unknown ignored=unknown blocked=unknown handle=absent\n");
}

// cmu32 has no console at all: Windows sends a console's events (its window
// closed, the log-off of any user in the services' session) to every process
// attached to it, and their default handling ends the process. Its output
// still comes whole through the pipe.
TEST (Process, ChildRunsWithoutAConsole)
{
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1\n");
    TempFolder folder;
    const fs::path consoleLog = folder.Path () / "console.txt";
    const ScopedEnvironment consoleVariable ("WIBUCM_SIM_CONSOLELOG", consoleLog.string ());
    const std::wstring command = Cmu32Command (L"--serial 3-1 --set-config-disk HidCommunication");
    CapturedLog log;
    EXPECT_EQ (RunProcess (command), 0);
    EXPECT_EQ (StickwellTest::ReadFile (consoleLog), "cmu32 console=none\n");
    EXPECT_EQ (log.Lines (), RunLines (command,
                                       {"CodeMeter Universal Support Tool (stand-in)", "CmStick 3-1",
                                        "Communication set to HID", "Done", ""},
                                       0));
}

// A record without a process: the fetch fails and is reported, and the
// result is 1, never a code that a child could have given.
TEST (Process, ARecordWithoutAChildGivesOneAndItsReport)
{
    CapturedLog log;
    EXPECT_EQ (GetExitCode (ProcessRecord ()), 1);
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 2u);
    ExpectErrorLine (lines[0], "::GetExitCodeProcess (pi.hProcess, &exitCode) == FALSE", "StickwellTool::GetExitCode");
    EXPECT_EQ (lines[1], "\t" + std::to_string (ERROR_INVALID_HANDLE));
}

#else

TEST (Process, ChildOutcomes)
{
    struct Case
    {
        std::wstring command;
        int exitCode;
        std::vector<std::string> output; // logged lines between "Output:" and "Exitcode: "
    };
    const Case cases[] = {
        {L"/bin/sh -c \"exit 0\"", 0, {""}},
        {L"/bin/sh -c \"exit 3\"", 3, {""}},
        // Exit code 1 looks the same as a failure of the runner.
        {L"/bin/sh -c \"echo text; exit 1\"", 1, {"text", ""}},
        // Standard error is not captured.
        {L"/bin/sh -c \"echo only-error >&2\"", 0, {""}},
        // Standard input is empty: cat ends at once.
        {L"/bin/sh -c cat", 0, {""}},
        // Line ends pass unchanged; bytes above 0x7F are widened one by one.
        {L"/bin/sh -c \"printf 'a\\nb\\351'; exit 255\"", 255, {"a", "b\xC3\xA9"}},
        // A child ended by a signal: 128 + the signal number.
        {L"/bin/sh -c \"kill -TERM $$\"", 128 + 15, {""}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (WideToUtf8 (c.command));
        CapturedLog log;
        EXPECT_EQ (RunProcess (c.command), c.exitCode);
        EXPECT_EQ (log.Lines (), RunLines (c.command, c.output, c.exitCode));
    }
}

TEST (Process, OutputFarBeyondThePipeBufferIsCapturedWhole)
{
    const int lineCount = 700000; // 7 MB
    const std::wstring command = L"/bin/sh -c \"yes 123456789 | head -n " + std::to_wstring (lineCount) + L"\"";
    CapturedLog log;
    ASSERT_EQ (RunProcess (command), 0);
    std::vector<std::string> output (lineCount, "123456789");
    output.push_back ("");
    EXPECT_EQ (log.Lines (), RunLines (command, output, 0));
}

TEST (Process, OutputOfTensOfMiBIsCapturedWholeAndInOrder)
{
    // A large capture grows its buffer into fresh blocks, each of which must
    // take over all that came before it: about 23 MiB of numbered lines, so
    // that a lost or repeated piece anywhere shows.
    const int lineCount = 3000000;
    std::string expected;
    for (int number = 1; number <= lineCount; ++number)
        expected += std::to_string (number) + '\n';

    CapturedLog log;
    PipeEnd readEnd;
    PipeEnd writeEnd;
    ASSERT_TRUE (InitStdOutHandles (&readEnd, &writeEnd));
    ProcessRecord child;
    ASSERT_EQ (CallCreateProcess (L"/bin/sh -c \"seq 1 " + std::to_wstring (lineCount) + L"\"", std::move (writeEnd),
                                  &child),
               0);
    std::string output;
    const OutputSink collect = [&output] (std::string_view piece) { output.append (piece); };
    ASSERT_EQ (GetStdOutput (std::move (readEnd), child, &collect), 0);
    EXPECT_EQ (GetExitCode (child), 0);
    ASSERT_EQ (output.size (), expected.size ());
    const auto difference = std::mismatch (output.begin (), output.end (), expected.begin ());
    EXPECT_TRUE (difference.first == output.end ())
        << "first difference at byte " << (difference.first - output.begin ());
    EXPECT_EQ (log.Lines (), std::vector<std::string> ());
}

TEST (Process, ProgramsThatCannotStart)
{
    TempFolder folder;
    const fs::path notExecutable = folder.Path () / "not executable";
    WriteFile (notExecutable, "#!/bin/sh\nexit 0\n");
    fs::permissions (notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path noFormat = folder.Path () / "no-format";
    WriteFile (noFormat, std::string ("\x7f" "ELF garbage", 12));
    fs::permissions (noFormat, fs::perms::owner_all);

    struct Case
    {
        std::wstring command;
        int error;
    };
    const Case cases[] = {
        {L"/nonexistent/stickwell-no-such-program --serial 3-1", ENOENT},
        {L"\"" + notExecutable.wstring () + L"\" arg", EACCES},
        {noFormat.wstring (), ENOEXEC},
        {L"   ", ENOENT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (WideToUtf8 (c.command));
        CapturedLog log;
        EXPECT_EQ (RunProcess (c.command), 1);
        const auto lines = log.Lines ();
        ASSERT_EQ (lines.size (), 3u);
        EXPECT_EQ (lines[0], "Start process: " + WideToUtf8 (c.command));
        ExpectErrorLine (lines[1], createProcessCondition, "StickwellTool::CallCreateProcess");
        EXPECT_EQ (lines[2], "\t" + std::to_string (c.error));
    }
}

// Takes every descriptor the process may still open, under a lowered limit,
// as a tool that has run out of them; gives them back when it ends.
class DescriptorsUsedUp
{
public:
    DescriptorsUsedUp ()
    {
        ::getrlimit (RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min<rlim_t> (saved.rlim_cur, 256);
        ::setrlimit (RLIMIT_NOFILE, &lowered);
        for (int descriptor; (descriptor = ::open ("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back (descriptor);
        error = errno;
    }
    ~DescriptorsUsedUp ()
    {
        for (const int descriptor : held)
            ::close (descriptor);
        ::setrlimit (RLIMIT_NOFILE, &saved);
    }
    DescriptorsUsedUp (const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator= (const DescriptorsUsedUp&) = delete;

    // The error of the open that found none left (EMFILE).
    int Error () const
    {
        return error;
    }

private:
    rlimit saved {};
    std::vector<int> held;
    int error = 0;
};

TEST (Process, NoDescriptorLeftForThePipeIsAFailure)
{
    // The child never runs: the runner's result must be a failure, never
    // the 0 of a child that succeeded.
    // UBSan's check of a virtual call looks at the object's memory through a
    // pipe of its own the first time it meets a type, and with no descriptor
    // left reports every object as broken (the log's stream first).
    if (::dlsym (RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr)
        GTEST_SKIP () << "UBSan's checks need descriptors of their own and fail first when none is left";
    TempFolder folder;
    const fs::path marker = folder.Path () / "ran";
    const std::wstring command = L"/bin/sh -c \"touch '" + marker.wstring () + L"'\"";
    CapturedLog log;
    int result = 0;
    int error = 0;
    {
        const DescriptorsUsedUp usedUp;
        error = usedUp.Error ();
        result = RunProcess (command);
    }
    ASSERT_EQ (error, EMFILE);
    EXPECT_EQ (result, 1);
    EXPECT_FALSE (fs::exists (marker));
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 3u);
    EXPECT_EQ (lines[0], "Start process: " + WideToUtf8 (command));
    ExpectErrorLine (lines[1], "::CreatePipe (ptrhStdOutRead, ptrhStdOutWrite, &saAttr, 0) == FALSE",
                     "StickwellTool::InitStdOutHandles");
    EXPECT_EQ (lines[2], "\t" + std::to_string (EMFILE));
}

TEST (Process, ArgumentsReachTheChildLiterallyAndNoShellRuns)
{
    TempFolder folder;
    // A folder name that a shell would act on, blanks included.
    const fs::path scriptFolder = folder.Path () / "dir with blanks; $(exit 7) & `false`";
    fs::create_directory (scriptFolder);
    const fs::path script = scriptFolder / "show args";
    WriteFile (script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nexit 5\n");
    fs::permissions (script, fs::perms::owner_all);
    const fs::path marker = folder.Path () / "ran";

    const std::wstring command = L"\"" + script.wstring () + L"\" plain \"with blank\" ; \"$(touch " +
                                 marker.wstring () + L")\" `touch " + marker.wstring () +
                                 LR"(` "a\"b" 'single' a&&b|c>d *)";
    CapturedLog log;
    EXPECT_EQ (RunProcess (command), 5);
    const std::vector<std::string> output = {
        "[plain]",
        "[with blank]",
        "[;]",
        "[$(touch " + marker.string () + ")]",
        "[`touch]",
        "[" + marker.string () + "`]",
        "[a\"b]",
        "['single']",
        "[a&&b|c>d]",
        "[*]",
        "",
    };
    EXPECT_EQ (log.Lines (), RunLines (command, output, 5));
    EXPECT_FALSE (fs::exists (marker));
}

// Points one of the tool's own standard descriptors at a file while it lives.
class RedirectedDescriptor
{
public:
    RedirectedDescriptor (int descriptor, const fs::path& file, int flags)
        : descriptor (descriptor), saved (::dup (descriptor))
    {
        const int opened = ::open (file.c_str (), flags | O_CLOEXEC, 0600);
        EXPECT_GE (opened, 0) << file;
        if (opened >= 0)
        {
            EXPECT_EQ (::dup2 (opened, descriptor), descriptor);
            ::close (opened);
        }
    }
    ~RedirectedDescriptor ()
    {
        if (saved >= 0)
        {
            ::dup2 (saved, descriptor);
            ::close (saved);
        }
    }
    RedirectedDescriptor (const RedirectedDescriptor&) = delete;
    RedirectedDescriptor& operator= (const RedirectedDescriptor&) = delete;

private:
    int descriptor;
    int saved;
};

TEST (Process, ChildGetsNeitherTheToolsInputNorItsErrorOutput)
{
    // The tool's own input holds text and its error output goes to a file:
    // the child must read nothing, and what it writes to its standard error
    // must be neither in the captured output nor in the tool's error output.
    // Its standard input and error are open all the same: reading ends at
    // once, writing succeeds.
    TempFolder folder;
    const fs::path input = folder.Path () / "tool input";
    WriteFile (input, "text for the tool\n");
    const fs::path errors = folder.Path () / "tool errors";
    WriteFile (errors, "");
    const std::wstring command = L"/bin/sh -c \"cat || exit 8; echo only-error >&2 || exit 9; echo out; exit 4\"";
    CapturedLog log;
    int exitCode = 0;
    {
        const RedirectedDescriptor toolInput (STDIN_FILENO, input, O_RDONLY);
        const RedirectedDescriptor toolErrors (STDERR_FILENO, errors, O_WRONLY | O_APPEND);
        exitCode = RunProcess (command);
    }
    EXPECT_EQ (exitCode, 4);
    EXPECT_EQ (log.Lines (), RunLines (command, {"out", ""}, 4));
    EXPECT_EQ (StickwellTest::ReadFile (errors), "");
}

TEST (Process, ARecordWithoutAChildIsNeverWaitedFor)
{
    // waitpid (0, ...) would take any child of the tool: here one that has
    // ended and is there to be taken. It must still be there afterwards.
    char program[] = "/bin/sh";
    char option[] = "-c";
    char script[] = "exit 7";
    char* arguments[] = {program, option, script, nullptr};
    pid_t child = 0;
    ASSERT_EQ (::posix_spawn (&child, program, nullptr, nullptr, arguments, environ), 0);
    siginfo_t ended {};
    ASSERT_EQ (::waitid (P_PID, static_cast<id_t> (child), &ended, WEXITED | WNOWAIT), 0);

    CapturedLog log;
    EXPECT_EQ (GetExitCode (ProcessRecord ()), 1);
    int status = 0;
    EXPECT_EQ (::waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 7) << status;
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 2u);
    ExpectErrorLine (lines[0], "::GetExitCodeProcess (pi.hProcess, &exitCode) == FALSE", "StickwellTool::GetExitCode");
    EXPECT_EQ (lines[1], "\t" + std::to_string (ECHILD));
}

// Sets what a deployment agent or init script may hand the tool: SIGCHLD and
// SIGINT ignored, SIGTERM blocked. Put back when the test ends.
class InheritedSignals
{
public:
    InheritedSignals ()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction (SIGCHLD, &ignore, &savedChild);
        ::sigaction (SIGINT, &ignore, &savedInterrupt);
        sigset_t terminate;
        ::sigemptyset (&terminate);
        ::sigaddset (&terminate, SIGTERM);
        ::pthread_sigmask (SIG_BLOCK, &terminate, &savedMask);
    }
    ~InheritedSignals ()
    {
        ::sigaction (SIGCHLD, &savedChild, nullptr);
        ::sigaction (SIGINT, &savedInterrupt, nullptr);
        ::pthread_sigmask (SIG_SETMASK, &savedMask, nullptr);
    }
    InheritedSignals (const InheritedSignals&) = delete;
    InheritedSignals& operator= (const InheritedSignals&) = delete;

private:
    struct sigaction savedChild {};
    struct sigaction savedInterrupt {};
    sigset_t savedMask {};
};

TEST (Process, ExitCodeAndCleanSignalsWhateverTheToolInherited)
{
    // The child must report what it inherited before it changes anything
    // itself (a shell resets its own signal mask at once): the cmu32 stand-in
    // writes its inheritance log first thing.
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1 exit-hid=3\n");
    TempFolder folder;
    const fs::path inheritance = folder.Path () / "inheritance.txt";
    const ScopedEnvironment inheritLog ("WIBUCM_SIM_INHERITLOG", inheritance.string ());
    const std::wstring command =
        L"\"" + (SimulatorFolder () / "cmu32").wstring () + L"\" --serial 3-1 --set-config-disk HidCommunication";
    int exitCode = 0;
    {
        InheritedSignals inherited;
        CapturedLog log;
        // An ignored SIGCHLD would let the kernel reap the child: the wait
        // fails and a good run reads as a failed one.
        exitCode = RunProcess (command);
    }
    EXPECT_EQ (exitCode, 3);
    const std::string text = StickwellTest::ReadFile (inheritance);
    std::smatch match;
    ASSERT_TRUE (std::regex_match (text, match,
                                   std::regex ("cmu32 fds=([0-9,]+) ignored=([0-9a-f]+) blocked=([0-9a-f]+)\n")))
        << text;
    // Only its standard input, output and error; nothing blocked.
    EXPECT_EQ (match[1].str (), "0,1,2");
    EXPECT_EQ (std::stoull (match[3].str (), nullptr, 16), 0u) << text;
    // glibc's own signals 32 and 33 (thread cancellation, set*id) are out of
    // posix_spawn's reach and stay as glibc leaves them; SIGPIPE is ignored,
    // so that a killed tool's pipe ends cmu32's writes, not cmu32; every other
    // is default.
    constexpr uint64_t glibcSignals = 0x180000000;
    constexpr uint64_t brokenPipeSignal = uint64_t {1} << (SIGPIPE - 1);
    EXPECT_EQ (std::stoull (match[2].str (), nullptr, 16) & ~glibcSignals, brokenPipeSignal) << text;
}

#endif

// After an interrupt no child starts: its first instruction would already
// be too late for a firmware update that must not be cut short. The caller
// can tell that from a child that could not start.
TEST (Process, NoChildStartsOnceTheRunIsInterrupted)
{
    TempFolder folder;
    const fs::path mark = folder.Path () / "started";
#ifdef _WIN32
    const std::wstring command = L"cmd.exe /c \"echo x> \"" + mark.wstring () + L"\"\"";
    const std::wstring missing = L"no-such-program-of-stickwell.exe";
#else
    const std::wstring command = L"/bin/sh -c \"touch '" + mark.wstring () + L"'\"";
    const std::wstring missing = L"/no/such/program/of/stickwell";
#endif
    RequestInterrupt (InterruptKind::CtrlC);
    bool startedCalled = false;
    bool interruptedBeforeStart = false;
    CapturedLog log;
    EXPECT_EQ (RunProcess (command, [&startedCalled] (const ProcessRecord&) { startedCalled = true; },
                           &interruptedBeforeStart),
               1);
    ResetInterruptForTests ();
    EXPECT_TRUE (interruptedBeforeStart);
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 2u);
    EXPECT_EQ (lines[0], "Start process: " + WideToUtf8 (command));
    ExpectErrorLine (lines[1], "IsInterrupted ()", "StickwellTool::CallCreateProcess");
    EXPECT_FALSE (startedCalled);
    EXPECT_FALSE (fs::exists (mark));

    // Without an interrupt the flag is cleared: a start that fails, and a child that ends with 1.
    interruptedBeforeStart = true;
    EXPECT_EQ (RunProcess (missing, nullptr, &interruptedBeforeStart), 1);
    EXPECT_FALSE (interruptedBeforeStart);
    interruptedBeforeStart = true;
#ifdef _WIN32
    EXPECT_EQ (RunProcess (L"cmd.exe /c exit 1", nullptr, &interruptedBeforeStart), 1);
#else
    EXPECT_EQ (RunProcess (L"/bin/sh -c \"exit 1\"", nullptr, &interruptedBeforeStart), 1);
#endif
    EXPECT_FALSE (interruptedBeforeStart);
}

// A run closes all it opened (the pipe's ends, the child's process and
// thread), however it ends: a tool that changes many sticks runs cmu32 many
// times. Wine counts no handles: there a child that has ended must no longer
// be openable, as a process object lives while any handle to it is open.
TEST (Process, EveryRunClosesWhatItOpened)
{
#ifdef _WIN32
    const std::wstring exited = L"cmd.exe /c exit 3";
    const std::wstring missing = L"no-such-program-of-stickwell.exe";
#else
    const std::wstring exited = L"/bin/sh -c \"exit 3\"";
    const std::wstring missing = L"/no/such/program/of/stickwell";
#endif
    CapturedLog log;
    const size_t before = OpenHandles ();
    unsigned long childId = 0;
    EXPECT_EQ (RunProcess (exited, [&childId] (const ProcessRecord& child) { childId = ChildProcessId (child); }), 3);
    EXPECT_EQ (OpenHandles (), before);
    ASSERT_NE (childId, 0u);
    EXPECT_FALSE (ProcessCanBeOpened (childId));
    EXPECT_NE (RunProcess (missing), 0);
    EXPECT_EQ (OpenHandles (), before);
    RequestInterrupt (InterruptKind::CtrlC);
    EXPECT_EQ (RunProcess (exited), 1);
    ResetInterruptForTests ();
    EXPECT_EQ (OpenHandles (), before);
}

// onStarted gets the child's own record once, and the child runs its
// program only after onStarted has returned: what it records exists before
// the child can act (here the child sees the file that onStarted made). A
// child that ran at once would have looked for the mark long before.
TEST (Process, OnStartedGetsTheChildBeforeItRuns)
{
    TempFolder folder;
    const fs::path mark = folder.Path () / "recorded";
#ifdef _WIN32
    const std::wstring command = L"cmd.exe /c \"if exist \"" + mark.wstring () + L"\" (exit 7) else (exit 0)\"";
#else
    const std::wstring command = L"/bin/sh -c \"test -e '" + mark.wstring () + L"' && exit 7; exit 0\"";
#endif
    int calls = 0;
    unsigned long recorded = 0;
    CapturedLog log;
    const int exitCode = RunProcess (command, [&] (const ProcessRecord& pi) {
        ++calls;
        recorded = ChildProcessId (pi);
#ifdef _WIN32
        ::Sleep (2000);
#else
        ::usleep (2000 * 1000);
#endif
        WriteFile (mark, "");
    });
    EXPECT_EQ (exitCode, 7);
    EXPECT_EQ (calls, 1);
    EXPECT_NE (recorded, 0u);
    EXPECT_EQ (log.Lines (), RunLines (command, {""}, 7));
}

#ifndef _WIN32
// The record is the child's own: the program runs in the process that
// onStarted was given.
TEST (Process, OnStartedGetsTheRecordOfTheProcessThatRuns)
{
    const std::wstring command = L"/bin/sh -c \"echo $$\"";
    std::string recorded;
    CapturedLog log;
    EXPECT_EQ (RunProcess (command, [&] (const ProcessRecord& pi) { recorded = std::to_string (pi.pid); }), 0);
    EXPECT_EQ (log.Lines (), RunLines (command, {recorded, ""}, 0));
}
#endif

// The end of the output is not the end of the child: a cmu32 that closes its
// output and works on gives its own exit code once it has ended (on Windows
// not STILL_ACTIVE, 259, as a look before its end would).
TEST (Process, AChildThatClosesItsOutputEarlyIsWaitedFor)
{
    SimulatedRuntime runtime;
    runtime.SetState ("cmu32-linger 1500\nstick 3-1 exit-hid=3\n");
    const std::wstring command = Cmu32Command (L"--serial 3-1 --set-config-disk HidCommunication");
    CapturedLog log;
    EXPECT_EQ (RunProcess (command), 3);
    // The stand-in writes its call line as it ends, after the linger: the
    // run returned only after that.
    EXPECT_EQ (runtime.Calls (), std::vector<std::string> {"cmu32 --serial 3-1 --set-config-disk HidCommunication -> 3"});
    const auto lines = log.Lines ();
    ASSERT_GE (lines.size (), 2u);
    EXPECT_EQ (lines[lines.size () - 2], "Exitcode: 3");
}

// What cmu32 leaves behind (a helper, a service it starts) may hold its
// output open long after cmu32 has ended: the run takes cmu32's output and
// goes on once cmu32 has ended. The helper waits for a gate that opens only
// after the run has returned, so a run that waited for the helper would
// never return; a thread opens the gate after a long while, so that such a
// run shows as a failure instead of hanging.
TEST (Process, WhatTheChildLeavesBehindDoesNotHoldTheRun)
{
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1\n");
    TempFolder folder;
    const fs::path gate = folder.Path () / "helper-gate";
    const ScopedEnvironment helperGate ("WIBUCM_SIM_CMU32_HELPER_GATE", gate.string ());
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    std::thread safetyNet ([&] {
        std::unique_lock<std::mutex> lock (mutex);
        if (!returned.wait_for (lock, std::chrono::seconds (120), [&done] { return done; }))
            WriteFile (gate, "");
    });
    const std::wstring command = Cmu32Command (L"--serial 3-1 --set-config-disk HidCommunication");
    int exitCode = -1;
    std::vector<std::string> callsAtReturn;
    {
        CapturedLog log;
        exitCode = RunProcess (command);
        callsAtReturn = runtime.Calls ();
        {
            const std::lock_guard<std::mutex> lock (mutex);
            done = true;
        }
        returned.notify_one ();
        safetyNet.join ();
        const auto lines = log.Lines ();
        EXPECT_NE (std::find (lines.begin (), lines.end (), "Communication set to HID"), lines.end ());
    }
    EXPECT_EQ (exitCode, 0);
    EXPECT_EQ (callsAtReturn, (std::vector<std::string> {"cmu32 helper begin",
                                                         "cmu32 --serial 3-1 --set-config-disk HidCommunication -> 0"}));
    // The helper ends once its gate opens (no process left behind).
    WriteFile (gate, "");
    for (int attempt = 0; attempt < 6000 && runtime.Calls ().size () < 3; ++attempt)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (runtime.Calls ().back (), "cmu32 helper end");
}

// Empty writes put empty messages in a Windows pipe, and reading one gives
// zero bytes: that is not the end of the output. (A POSIX pipe keeps
// nothing of an empty write.)
TEST (Process, EmptyWritesDoNotEndTheOutput)
{
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1\n");
    const ScopedEnvironment emptyWrites ("WIBUCM_SIM_CMU32_EMPTY_WRITES", "3");
    const std::wstring command = Cmu32Command (L"--serial 3-1 --set-config-disk HidCommunication");
    CapturedLog log;
    EXPECT_EQ (RunProcess (command), 0);
    EXPECT_EQ (log.Lines (), RunLines (command,
                                       {"CodeMeter Universal Support Tool (stand-in)", "CmStick 3-1",
                                        "Communication set to HID", "Done", ""},
                                       0));
    EXPECT_EQ (runtime.Calls (), std::vector<std::string> {"cmu32 --serial 3-1 --set-config-disk HidCommunication -> 0"});
}

TEST (Process, LineEndFolderDropsTheCarriageReturnsBeforeLineEndsAndAtTheEnd)
{
    struct Case
    {
        std::vector<std::string> pieces;
        std::string expected;
    };
    const Case cases[] = {
        {{"a\r\nb\r\n"}, "a\nb\n"},
        // A CR LF split between two reads.
        {{"a\r", "\nb"}, "a\nb"},
        {{"a\r", "", "\n"}, "a\n"},
        // A Windows program's CR LF through a text-mode stream of its own.
        {{"a\r\r\nb\r\r\n"}, "a\nb\n"},
        {{"a\r", "\r", "\n"}, "a\n"},
        {{"a\r\r", "\nb"}, "a\nb"},
        // A CR inside a line stays, however many, also across reads.
        {{"a\rb"}, "a\rb"},
        {{"a\r", "b"}, "a\rb"},
        {{"a\r\rb\r\n"}, "a\r\rb\n"},
        {{"50%\r", "60%\r", "done\r\n"}, "50%\r60%\rdone\n"},
        // The CRs that end the output come right before the line end that closes it.
        {{"end\r"}, "end"},
        {{"end\r", "\r"}, "end"},
        {{"\r"}, ""},
        {{"\n\n"}, "\n\n"},
        {{"\r\n\r\n"}, "\n\n"},
    };
    for (const Case& c : cases)
    {
        LineEndFolder folder;
        std::string folded;
        for (const std::string& piece : c.pieces)
            folded += folder.Fold (piece);
        folded += folder.Finish ();
        EXPECT_EQ (folded, c.expected) << ::testing::PrintToString (c.pieces);
    }
}

// A pipe end is closed once; closing it again, or an end that holds
// nothing, is no failure.
TEST (Process, APipeEndClosesOnceAndThenHasNothingToClose)
{
    PipeEnd readEnd;
    PipeEnd writeEnd;
    CapturedLog log;
    ASSERT_TRUE (InitStdOutHandles (&readEnd, &writeEnd));
    EXPECT_NE (writeEnd.Get (), NoPipeHandle);
    EXPECT_TRUE (writeEnd.Close ());
    EXPECT_EQ (writeEnd.Get (), NoPipeHandle);
    EXPECT_TRUE (writeEnd.Close ());
    EXPECT_TRUE (PipeEnd ().Close ());
}

TEST (Process, StepsRejectNullArguments)
{
    CapturedLog log;
    PipeEnd end;
    EXPECT_FALSE (InitStdOutHandles (nullptr, &end));
    EXPECT_FALSE (InitStdOutHandles (&end, nullptr));
    EXPECT_EQ (CallCreateProcess (L"child", PipeEnd (), nullptr), 1);
    EXPECT_EQ (GetStdOutput (PipeEnd (), ProcessRecord (), nullptr), 1);
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 4u);
    ExpectErrorLine (lines[0], "ptrhStdOutRead == nullptr || ptrhStdOutWrite == nullptr",
                     "StickwellTool::InitStdOutHandles");
    ExpectErrorLine (lines[1], "ptrhStdOutRead == nullptr || ptrhStdOutWrite == nullptr",
                     "StickwellTool::InitStdOutHandles");
    ExpectErrorLine (lines[2], "ptrPi == nullptr", "StickwellTool::CallCreateProcess");
    ExpectErrorLine (lines[3], "stdOutput == nullptr", "StickwellTool::GetStdOutput");
}

#ifndef _WIN32

namespace
{

// The signal mask of the thread that last started a program.
sigset_t maskAtSpawn;

}

// Stands in for the system's fork in this test program: notes the caller's
// signal mask, then forks as the system does.
extern "C" pid_t fork ()
{
    ::pthread_sigmask (SIG_SETMASK, nullptr, &maskAtSpawn);
    using Fork = pid_t (*) ();
    static const auto systemFork = reinterpret_cast<Fork> (::dlsym (RTLD_NEXT, "fork"));
    return systemFork ();
}

// Each interrupt signal is held back from the test of the interrupt to the
// child's start, so that none slips in between, and let through again
// afterwards.
TEST (Process, InterruptSignalsWaitWhileTheChildStarts)
{
    ::sigemptyset (&maskAtSpawn);
    CapturedLog log;
    EXPECT_EQ (RunProcess (L"/bin/sh -c \"exit 0\"", nullptr), 0);
    sigset_t after;
    ::pthread_sigmask (SIG_SETMASK, nullptr, &after);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
    {
        SCOPED_TRACE (signalNumber);
        EXPECT_EQ (::sigismember (&maskAtSpawn, signalNumber), 1);
        EXPECT_EQ (::sigismember (&after, signalNumber), 0);
    }
}

namespace
{

volatile std::sig_atomic_t signalsTaken = 0;

void TakeSignal (int)
{
    signalsTaken = signalsTaken + 1;
}

// A handler without SA_RESTART, as the tool's interrupt handlers are: a
// blocking call of the runner that the signal meets ends with EINTR.
class SignalHandlerWithoutRestart
{
public:
    explicit SignalHandlerWithoutRestart (int signalNumber) : signalNumber (signalNumber)
    {
        struct sigaction action {};
        action.sa_handler = TakeSignal;
        ::sigemptyset (&action.sa_mask);
        ::sigaction (signalNumber, &action, &previous);
    }
    ~SignalHandlerWithoutRestart ()
    {
        ::sigaction (signalNumber, &previous, nullptr);
    }
    SignalHandlerWithoutRestart (const SignalHandlerWithoutRestart&) = delete;
    SignalHandlerWithoutRestart& operator= (const SignalHandlerWithoutRestart&) = delete;

private:
    int signalNumber;
    struct sigaction previous {};
};

}

// A signal that cuts the reading short (an interrupt while cmu32 works)
// does not end it: what the child writes afterwards reaches the log, and its
// writes succeed (a child whose pipe lost its reader fails its write: its
// echo then ends with 1).
TEST (Process, ASignalDuringTheReadDoesNotEndIt)
{
    const SignalHandlerWithoutRestart handler (SIGUSR1);
    signalsTaken = 0;
    const std::wstring command = L"/bin/sh -c \"kill -USR1 $PPID && echo after-the-signal\"";
    CapturedLog log;
    EXPECT_EQ (RunProcess (command), 0);
    EXPECT_EQ (signalsTaken, 1);
    EXPECT_EQ (log.Lines (), RunLines (command, {"after-the-signal", ""}, 0));
}

#endif
