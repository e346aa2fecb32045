#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Base/BaseUtils.h"
#include "ChangeLock/ChildRecord.h"
#include "Base/Interrupt.h"
#include "Base/Process.h"
#include "Base/TextConversion.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::ResetInterrupt;
using StickwellTest::ReadFile;
using StickwellTest::ScopedEnvironment;
using StickwellTest::SimulatedRuntime;
using StickwellTest::SimulatorFolder;
using StickwellTest::TempFolder;
using StickwellTest::WithoutLineNumbers;
using StickwellTest::WriteFile;

namespace fs = std::filesystem;

namespace
{

const std::wstring lockName = L"KVStickwellTool-change";

#ifdef _WIN32
const char* const cmu32File = "cmu32.exe";
const std::string platformFile = "ChildRecordWin.cpp";
#else
const char* const cmu32File = "cmu32";
const std::string platformFile = "ChildRecordPosix.cpp";
#endif

// Makes the record name this test process.
void PointAtThisProcess (ProcessRecord* own)
{
#ifdef _WIN32
    // The pseudo handle, which closing leaves alone.
    own->hProcess = ::GetCurrentProcess ();
#else
    own->pid = ::getpid ();
#endif
}

// This test process, as a process that runs.
ProcessIdentity OwnIdentity ()
{
    ProcessRecord own;
    PointAtThisProcess (&own);
    ProcessIdentity identity;
    EXPECT_TRUE (GetChildIdentity (own, &identity));
    return identity;
}

std::wstring Cmu32Command (const std::string& arguments)
{
    return L"\"" + (SimulatorFolder () / cmu32File).wstring () + L"\" " + Utf8ToWide (arguments);
}

std::vector<std::string> Names (const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator (folder))
        names.push_back (entry.path ().filename ().string ());
    std::sort (names.begin (), names.end ());
    return names;
}

std::string RecordName (const ProcessIdentity& identity)
{
    return WideToUtf8 (lockName) + ".child." + std::to_string (identity.processId) + "." +
           std::to_string (identity.startTime);
}

}

TEST (ChildRecord, TextIsReadOnlyAsWritten)
{
    ProcessIdentity identity;
    ASSERT_TRUE (ParseChildRecord (FormatChildRecord ({4194304, 18446744073709551615u}), &identity));
    EXPECT_EQ (identity, (ProcessIdentity {4194304, 18446744073709551615u}));
    EXPECT_EQ (FormatChildRecord ({12, 345}), "12 345\n");

    const char* const notRecords[] = {
        "", "12 345", "12 345\n\n", "12  345\n", " 12 345\n", "012 345\n", "12 0345\n", "-1 345\n", "+1 345\n",
        "12\n", "12 \n", "x 345\n", "12 34x\n", "18446744073709551616 345\n", "12 345\r\n",
    };
    for (const char* text : notRecords)
    {
        SCOPED_TRACE (text);
        ProcessIdentity untouched {7, 8};
        EXPECT_FALSE (ParseChildRecord (text, &untouched));
        EXPECT_EQ (untouched, (ProcessIdentity {7, 8}));
    }
    ASSERT_TRUE (ParseChildRecord ("0 0\n", &identity));
    EXPECT_EQ (identity, (ProcessIdentity {0, 0}));
}

// A child recorded while it runs, as a change run records cmu32: the next
// holder of the lock waits for it until it has ended, the record names the
// child, and the record is gone afterwards.
TEST (ChildRecord, RecordedChildHoldsTheNextRunBackUntilItEnds)
{
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1\n");
    TempFolder folder;
    TempFolder gateFolder;
    const fs::path gate = gateFolder.Path () / "gate";
    const ScopedEnvironment gateVariable ("WIBUCM_SIM_CMU32_GATE", gate.string ());
    const std::string arguments = "--serial 3-1 --set-config-disk HidCommunication";
    CapturedLog log;

#ifndef _WIN32
    // Making and removing the record leaves no descriptor open.
    const auto openDescriptors = [] () {
        return std::distance (fs::directory_iterator ("/proc/self/fd"), fs::directory_iterator ());
    };
    const auto descriptorsBefore = openDescriptors ();
#endif
    std::promise<ProcessIdentity> recorded;
    int exitCode = -1;
    std::thread run ([&] () {
        ChildRecord record;
        exitCode = RunProcess (Cmu32Command (arguments), [&] (const ProcessRecord& child) {
            ProcessIdentity identity;
            EXPECT_TRUE (record.Make (folder.WPath (), lockName, child));
            EXPECT_TRUE (GetChildIdentity (child, &identity));
            recorded.set_value (identity);
        });
    });
    const ProcessIdentity child = recorded.get_future ().get ();
    EXPECT_EQ (Names (folder.Path ()), std::vector<std::string> {RecordName (child)});
    EXPECT_EQ (ReadFile (folder.Path () / RecordName (child)), FormatChildRecord (child));

    std::vector<uint64_t> waitedFor;
    const bool waited = WaitForRecordedChildren (folder.WPath (), lockName, [&] (uint64_t processId) {
        waitedFor.push_back (processId);
        WriteFile (gate, "");
    });
    // Already ended when the wait returns: its last line is in the call log.
    const std::vector<std::string> calls = runtime.Calls ();
    // Opened in any case, so that a wait that never began does not leave the child waiting.
    WriteFile (gate, "");
    run.join ();
    EXPECT_TRUE (waited);
    EXPECT_EQ (waitedFor, std::vector<uint64_t> {child.processId});
    EXPECT_NE (std::find (calls.begin (), calls.end (), "cmu32 " + arguments + " -> 0"), calls.end ());
    EXPECT_EQ (exitCode, 0);
    EXPECT_EQ (Names (folder.Path ()), std::vector<std::string> {});
#ifndef _WIN32
    EXPECT_EQ (openDescriptors (), descriptorsBefore);
#endif
}

// Records that hold nothing back, each removed; a record of a process that
// runs holds the run back until an interrupt ends the wait, and stays.
TEST (ChildRecord, OnlyARecordOfAProcessThatRunsHoldsBack)
{
    TempFolder folder;
    ProcessIdentity ended;
    {
        CapturedLog log;
        SimulatedRuntime runtime;
        // No such stick: the stand-in ends at once.
        EXPECT_EQ (RunProcess (Cmu32Command ("--serial 3-9 --firmware-update"),
                               [&ended] (const ProcessRecord& child) { EXPECT_TRUE (GetChildIdentity (child, &ended)); }),
                   2);
    }
    ASSERT_NE (ended.processId, 0u);
    const ProcessIdentity own = OwnIdentity ();
    ASSERT_NE (own.processId, 0u);
    ASSERT_NE (own.startTime, 0u);
    const ProcessIdentity reused {own.processId, own.startTime + 1};
    // An id that no process has, nor can have on either system.
    const ProcessIdentity unknown {4294967292u, 1};
    const std::string lock = WideToUtf8 (lockName);

    const ResetInterrupt reset;
    std::vector<uint64_t> waitedFor;
    const auto onWait = [&waitedFor] (uint64_t processId) { waitedFor.push_back (processId); };
    WriteFile (folder.Path () / RecordName (ended), FormatChildRecord (ended));
    WriteFile (folder.Path () / RecordName (reused), FormatChildRecord (reused));
    WriteFile (folder.Path () / RecordName (unknown), FormatChildRecord (unknown));
    WriteFile (folder.Path () / (lock + ".child.garbage"), "not a record\n");
    fs::create_directory (folder.Path () / (lock + ".child.folder"));
    // Another lock's record, and a file of no lock: not this lock's business.
    WriteFile (folder.Path () / ("other.child." + std::to_string (own.processId)), FormatChildRecord (own));
    WriteFile (folder.Path () / "unrelated.txt", FormatChildRecord (own));
    {
        CapturedLog log;
        EXPECT_TRUE (WaitForRecordedChildren (folder.WPath (), lockName, onWait));
        EXPECT_EQ (log.Lines (), std::vector<std::string> {});
    }
    EXPECT_EQ (waitedFor, std::vector<uint64_t> {});
    EXPECT_EQ (Names (folder.Path ()),
               (std::vector<std::string> {lock + ".child.folder", "other.child." + std::to_string (own.processId),
                                          "unrelated.txt"}));

    WriteFile (folder.Path () / RecordName (own), FormatChildRecord (own));
    std::thread interrupter ([] () {
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        RequestInterrupt (InterruptKind::Hangup);
    });
    CapturedLog log;
    const bool waited = WaitForRecordedChildren (folder.WPath (), lockName, onWait);
    interrupter.join ();
    EXPECT_FALSE (waited);
    EXPECT_EQ (waitedFor, std::vector<uint64_t> {own.processId});
    EXPECT_EQ (WithoutLineNumbers (log.Lines ()),
               (std::vector<std::string> {
                   "ERROR: IsInterrupted (); in file ChildRecord.cpp:N, function: StickwellTool::WaitForRecordedChildren",
                   "\tinterrupted by SIGHUP (the terminal closed) " + WideToUtf8 (folder.WPath ()) +
                       static_cast<char> (PathSeparator) + RecordName (own)}));
    EXPECT_EQ (ReadFile (folder.Path () / RecordName (own)), FormatChildRecord (own));
}

// A name that is taken is never written over: the child then runs unrecorded
// and the log says so.
TEST (ChildRecord, ARecordIsNeverMadeOverAFileThatExists)
{
    TempFolder folder;
    const ProcessIdentity own = OwnIdentity ();
    WriteFile (folder.Path () / RecordName (own), "planted\n");
    ProcessRecord record;
#ifdef _WIN32
    record.hProcess = ::GetCurrentProcess ();
#else
    record.pid = ::getpid ();
#endif
    CapturedLog log;
    {
        ChildRecord child;
        EXPECT_FALSE (child.Make (folder.WPath (), lockName, record));
    }
    const std::vector<std::string> lines = WithoutLineNumbers (log.Lines ());
    ASSERT_EQ (lines.size (), 2u);
    EXPECT_EQ (lines[0], "ERROR: !CreateRecordFile (recordPath, FormatChildRecord (identity)); in file "
                         "ChildRecord.cpp:N, function: StickwellTool::ChildRecord::Make");
    EXPECT_NE (lines[1].find (RecordName (own)), std::string::npos) << lines[1];
    EXPECT_EQ (ReadFile (folder.Path () / RecordName (own)), "planted\n");
}

// What the system cannot name as a process has no identity: false, the
// identity as it was, and the log says which check failed.
TEST (ChildRecord, ChildTheSystemDoesNotKnowHasNoIdentity)
{
#ifdef _WIN32
    const char* const check = "processId == 0 || startTime == 0";
#else
    const char* const check =
        "child.pid <= 0 || !ReadProcessStat (static_cast<uint64_t> (child.pid), &state, &startTime)";
#endif
    ProcessRecord nobody;
    CapturedLog log;
    ProcessIdentity untouched {7, 8};
    EXPECT_FALSE (GetChildIdentity (nobody, &untouched));
    EXPECT_EQ (untouched, (ProcessIdentity {7, 8}));
    const std::vector<std::string> lines = WithoutLineNumbers (log.Lines ());
    ASSERT_FALSE (lines.empty ());
    EXPECT_EQ (lines[0], "ERROR: " + std::string (check) + "; in file " + platformFile +
                             ":N, function: StickwellTool::GetChildIdentity");
}

// No place for the result: false, and the log says so.
TEST (ChildRecord, NoPlaceForTheIdentityIsReported)
{
    ProcessRecord own;
    PointAtThisProcess (&own);
    CapturedLog log;
    EXPECT_FALSE (ParseChildRecord ("12 345\n", nullptr));
    EXPECT_FALSE (GetChildIdentity (own, nullptr));
    EXPECT_EQ (WithoutLineNumbers (log.Lines ()),
               (std::vector<std::string> {
                   "ERROR: identity == nullptr; in file ChildRecord.cpp:N, function: StickwellTool::ParseChildRecord",
                   "ERROR: identity == nullptr; in file " + platformFile +
                       ":N, function: StickwellTool::GetChildIdentity"}));
}

// A record is read whole, into a text that held something before, or not at
// all: a file larger than asked for, or anything but a plain file, is none.
TEST (ChildRecord, RecordFileIsReadWholeOrNotAtAll)
{
    TempFolder folder;
    const std::string longText (700, 'x');
    WriteFile (folder.Path () / "record", "12 345\n");
    WriteFile (folder.Path () / "empty", "");
    WriteFile (folder.Path () / "long", longText);
    fs::create_directory (folder.Path () / "folder");
#ifndef _WIN32
    fs::create_symlink (folder.Path () / "record", folder.Path () / "link");
    ASSERT_EQ (::mkfifo ((folder.Path () / "fifo").c_str (), 0600), 0);
#endif
    struct Case
    {
        const char* name;
        size_t maxBytes;
        bool read;
        std::string text;
    };
    const Case cases[] = {
        {"record", 64, true, "12 345\n"},
        {"record", 7, true, "12 345\n"},
        {"record", 6, false, ""},
        {"empty", 64, true, ""},
        // Read in several pieces.
        {"long", 700, true, longText},
        {"long", 699, false, ""},
        {"missing", 64, false, ""},
        {"folder", 64, false, ""},
#ifndef _WIN32
        {"link", 64, false, ""},
        // A FIFO that nobody writes to: refused, not waited on.
        {"fifo", 64, false, ""},
#endif
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (std::string (c.name) + " up to " + std::to_string (c.maxBytes));
        std::string text = "stale";
        // As left by an earlier call that a signal cut short: no read of this one was.
        errno = EINTR;
        EXPECT_EQ (ReadRecordFile ((folder.Path () / c.name).wstring (), c.maxBytes, &text), c.read);
        if (c.read)
        {
            EXPECT_EQ (text, c.text);
        }
    }
}

#ifdef _WIN32

// A record that its run still holds open for writing, as it does while it
// makes it, is read all the same.
TEST (ChildRecord, RecordStillOpenForWritingIsRead)
{
    TempFolder folder;
    const fs::path path = folder.Path () / "record";
    WriteFile (path, "12 345\n");
    const HANDLE writer = ::CreateFileW (path.c_str (), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE (writer, INVALID_HANDLE_VALUE);
    std::string text;
    EXPECT_TRUE (ReadRecordFile (path.wstring (), 64, &text));
    ::CloseHandle (writer);
    EXPECT_EQ (text, "12 345\n");
}

#else

// A record that cannot be written whole (here: the file size limit is zero)
// is not left behind half made, the system's error stays for the report,
// and no descriptor stays open.
TEST (ChildRecord, RecordThatCannotBeWrittenIsNotLeft)
{
    TempFolder folder;
    const fs::path path = folder.Path () / "record";
    const auto openDescriptors = [] () {
        return std::distance (fs::directory_iterator ("/proc/self/fd"), fs::directory_iterator ());
    };
    const auto descriptorsBefore = openDescriptors ();
    rlimit limit {};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &limit), 0);
    const rlimit zero {0, limit.rlim_max};
    // Past the limit a write fails with EFBIG, and the signal is not taken.
    const auto oldHandler = ::signal (SIGXFSZ, SIG_IGN);
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &zero), 0);
    const bool made = CreateRecordFile (path.wstring (), "12 345\n");
    const int error = errno;
    ::setrlimit (RLIMIT_FSIZE, &limit);
    ::signal (SIGXFSZ, oldHandler);
    EXPECT_FALSE (made);
    EXPECT_EQ (error, EFBIG);
    EXPECT_FALSE (fs::exists (fs::symlink_status (path)));
    EXPECT_EQ (openDescriptors (), descriptorsBefore);
}

// A run started with its standard input closed: the record may get
// descriptor 0, which is a descriptor like any other.
TEST (ChildRecord, RecordIsMadeOnDescriptorZero)
{
    TempFolder folder;
    const fs::path path = folder.Path () / "record";
    const int savedInput = ::dup (STDIN_FILENO);
    ASSERT_GE (savedInput, 0);
    ::close (STDIN_FILENO);
    const bool made = CreateRecordFile (path.wstring (), "12 345\n");
    ::dup2 (savedInput, STDIN_FILENO);
    ::close (savedInput);
    EXPECT_TRUE (made);
    EXPECT_EQ (ReadFile (path), "12 345\n");
}

#endif
