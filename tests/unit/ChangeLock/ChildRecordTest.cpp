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
#include <grp.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "Base/BaseUtils.h"
#include "ChangeLock/ChildRecord.h"
#include "Base/Interrupt.h"
#include "Base/Logger.h"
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

std::string RecordName (const ProcessIdentity& identity, const char* kind = ".child.")
{
    return WideToUtf8 (lockName) + kind + std::to_string (identity.processId) + "." +
           std::to_string (identity.startTime);
}

// The record at path names identity, with a mark of this boot (on Windows a
// tick count taken when the record was made, not the one of identity).
void ExpectRecordOf (const fs::path& path, const ProcessIdentity& identity)
{
    ProcessIdentity recorded;
    ASSERT_TRUE (ParseChildRecord (ReadFile (path), &recorded)) << path;
    EXPECT_EQ (recorded.processId, identity.processId);
    EXPECT_EQ (recorded.startTime, identity.startTime);
    EXPECT_FALSE (recorded.boot.empty ());
    EXPECT_TRUE (IsMarkOfThisBoot (recorded.boot)) << recorded.boot;
}

// A record being made, as a run killed at that moment leaves it.
std::string TemporaryName (const ProcessIdentity& identity)
{
    return RecordName (identity, ".newchild.");
}

// A boot mark that no boot of this machine has given: a boot id that is
// never drawn (Linux), a tick count far beyond any uptime (Windows).
#ifdef _WIN32
const char* const earlierBootMark = "18446744073709551615";
#else
const char* const earlierBootMark = "00000000-0000-0000-0000-000000000000";
#endif

// The identity of a child that has ended and been waited for.
ProcessIdentity EndedChild ()
{
    ProcessIdentity ended;
    CapturedLog log;
    SimulatedRuntime runtime;
    // No such stick: the stand-in ends at once.
    EXPECT_EQ (RunProcess (Cmu32Command ("--serial 3-9 --firmware-update"),
                           [&ended] (const ProcessRecord& child) { EXPECT_TRUE (GetChildIdentity (child, &ended)); }),
               2);
    EXPECT_NE (ended.processId, 0u);
    return ended;
}

// Waits for the records of folder with an interrupt at the first wait, so
// that a wait that should not be ends at once: true when the record held
// the run back.
bool HeldBack (const TempFolder& folder)
{
    const ResetInterrupt reset;
    int waits = 0;
    const bool finished = WaitForRecordedChildren (folder.WPath (), lockName, [&waits] (uint64_t) {
        ++waits;
        RequestInterrupt (InterruptKind::CtrlC);
    });
    EXPECT_EQ (finished, waits == 0);
    return waits != 0;
}

}

TEST (ChildRecord, TextIsReadOnlyAsWritten)
{
    ProcessIdentity identity;
    ASSERT_TRUE (ParseChildRecord (FormatChildRecord ({4194304, 18446744073709551615u, ""}), &identity));
    EXPECT_EQ (identity, (ProcessIdentity {4194304, 18446744073709551615u, ""}));
    EXPECT_EQ (FormatChildRecord ({12, 345, ""}), "12 345\n");

    // With the boot mark, as a Linux boot id and a Windows tick count look.
    EXPECT_EQ (FormatChildRecord ({12, 345, "0f3e-9a"}), "12 345 0f3e-9a\n");
    const ProcessIdentity marked[] = {{12, 345, "0f3e-9a"},
                                      {7, 8, "6f1d2c3b-4a59-4e8d-9c7b-a1b2c3d4e5f6"},
                                      {7, 8, "18446744073709551615"},
                                      {7, 8, std::string (40, 'a')}};
    for (const ProcessIdentity& written : marked)
    {
        SCOPED_TRACE (written.boot);
        ProcessIdentity read;
        ASSERT_TRUE (ParseChildRecord (FormatChildRecord (written), &read));
        EXPECT_EQ (read, written);
    }

    const std::string longMark (41, 'a');
    const std::string notRecords[] = {
        "", "12 345", "12 345\n\n", "12  345\n", " 12 345\n", "012 345\n", "12 0345\n", "-1 345\n", "+1 345\n",
        "12\n", "12 \n", "x 345\n", "12 34x\n", "18446744073709551616 345\n", "12 345\r\n",
        "12 345 \n", "12 345  ab\n", "12 345 AB\n", "12 345 a b\n", "12 345 ab \n", "12 345 ab", "12 345 ab\r\n",
        "12 345 ab\n\n", "12 345 " + longMark + "\n", "12 345 g\n",
    };
    for (const std::string& text : notRecords)
    {
        SCOPED_TRACE (text);
        ProcessIdentity untouched {7, 8, ""};
        EXPECT_FALSE (ParseChildRecord (text, &untouched));
        EXPECT_EQ (untouched, (ProcessIdentity {7, 8, ""}));
    }
    ASSERT_TRUE (ParseChildRecord ("0 0\n", &identity));
    EXPECT_EQ (identity, (ProcessIdentity {0, 0, ""}));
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
    ExpectRecordOf (folder.Path () / RecordName (child), child);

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
    const ProcessIdentity ended = EndedChild ();
    const ProcessIdentity own = OwnIdentity ();
    ASSERT_NE (own.processId, 0u);
    ASSERT_NE (own.startTime, 0u);
    const ProcessIdentity reused {own.processId, own.startTime + 1, ""};
    // An id that no process has, nor can have on either system.
    const ProcessIdentity unknown {4294967292u, 1, ""};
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
// and the log says so. A temporary name that is taken (planted ahead, or
// left by a killed run) fails the same way.
TEST (ChildRecord, ARecordIsNeverMadeOverAFileThatExists)
{
    const ProcessIdentity own = OwnIdentity ();
    ProcessRecord record;
    PointAtThisProcess (&record);
    struct Case
    {
        std::string planted;
        std::string check;
    };
    const Case cases[] = {
        {RecordName (own), "!MoveRecordFile (temporaryPath, recordPath)"},
        {TemporaryName (own), "!CreateRecordFile (temporaryPath, FormatChildRecord (identity))"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.planted);
        TempFolder folder;
        WriteFile (folder.Path () / c.planted, "planted\n");
        CapturedLog log;
        {
            ChildRecord child;
            EXPECT_FALSE (child.Make (folder.WPath (), lockName, record));
        }
        const std::vector<std::string> lines = WithoutLineNumbers (log.Lines ());
        ASSERT_EQ (lines.size (), 2u);
        EXPECT_EQ (lines[0], "ERROR: " + c.check + "; in file ChildRecord.cpp:N, function: StickwellTool::ChildRecord::Make");
        EXPECT_NE (lines[1].find (c.planted), std::string::npos) << lines[1];
        EXPECT_EQ (ReadFile (folder.Path () / c.planted), "planted\n");
        // Nothing else is left: neither a record nor a temporary file.
        EXPECT_EQ (Names (folder.Path ()), std::vector<std::string> {c.planted});
    }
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
    ProcessIdentity untouched {7, 8, ""};
    EXPECT_FALSE (GetChildIdentity (nobody, &untouched));
    EXPECT_EQ (untouched, (ProcessIdentity {7, 8, ""}));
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

// The record appears under its own name whole, never empty or half
// written, and leaves nothing else behind; it is gone once its owner ends
// (its run's child has ended), with no later run needed to remove it.
TEST (ChildRecord, RecordAppearsWholeAndGoesWithItsOwner)
{
    TempFolder folder;
    const ProcessIdentity own = OwnIdentity ();
#ifndef _WIN32
    const int watch = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE (watch, 0);
    ASSERT_GE (::inotify_add_watch (watch, folder.Path ().c_str (), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE),
               0);
#endif
    {
        ProcessRecord self;
        PointAtThisProcess (&self);
        CapturedLog log;
        ChildRecord record;
        ASSERT_TRUE (record.Make (folder.WPath (), lockName, self));
        EXPECT_EQ (Names (folder.Path ()), std::vector<std::string> {RecordName (own)});
        ExpectRecordOf (folder.Path () / RecordName (own), own);
        EXPECT_EQ (log.Lines (), std::vector<std::string> {});
    }
    EXPECT_EQ (Names (folder.Path ()), std::vector<std::string> {});
#ifndef _WIN32
    // What happened under the record's own name: it came into being, and was
    // never written to there.
    std::vector<uint32_t> masks;
    alignas (inotify_event) char buffer[16384];
    ssize_t count = 0;
    while ((count = ::read (watch, buffer, sizeof (buffer))) > 0)
        for (ssize_t offset = 0; offset < count;)
        {
            const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
            if (event->len > 0 && std::string (event->name) == RecordName (own))
                masks.push_back (event->mask);
            offset += static_cast<ssize_t> (sizeof (inotify_event) + event->len);
        }
    ::close (watch);
    ASSERT_FALSE (masks.empty ());
    for (const uint32_t mask : masks)
        EXPECT_EQ (mask & (IN_MODIFY | IN_CLOSE_WRITE), 0u) << std::hex << mask;
#endif
}

// Which records hold a run back: only one whose process still runs, in this
// boot. A record of the same id with another start time, of a process that
// has ended, or made before the last boot is removed; so is what a run killed
// while it made a record left. A record made before the boot mark was kept is
// still read. On Windows the same again where the process may not be opened
// (a SYSTEM run's cmu32 seen from a user's run): its creation time tells.
TEST (ChildRecord, RecordIsJudgedByItsProcessAndItsBoot)
{
    const ProcessIdentity own = OwnIdentity ();
    ASSERT_FALSE (own.boot.empty ());
    const ProcessIdentity ended = EndedChild ();
    ProcessIdentity ownWithoutMark = own;
    ownWithoutMark.boot.clear ();
    ProcessIdentity ownFromEarlierBoot = own;
    ownFromEarlierBoot.boot = earlierBootMark;
    struct Case
    {
        const char* what;
        ProcessIdentity identity;
        bool temporary;
        bool holdsBack;
    };
    const Case cases[] = {
        {"a running process", own, false, true},
        {"a record without boot mark", ownWithoutMark, false, true},
        {"another start time", {own.processId, own.startTime + 1, own.boot}, false, false},
        {"an ended process", ended, false, false},
        {"an earlier boot", ownFromEarlierBoot, false, false},
        {"a record being made", own, true, false},
    };
#ifdef _WIN32
    struct RefusedOpens
    {
        explicit RefusedOpens (bool refused)
        {
            if (refused)
                SetProcessOpenerForTests ([] (unsigned long, unsigned long) -> void* {
                    ::SetLastError (ERROR_ACCESS_DENIED);
                    return nullptr;
                });
        }
        ~RefusedOpens ()
        {
            SetProcessOpenerForTests (nullptr);
        }
    };
    for (const bool refused : {false, true})
#else
    for (const bool refused : {false})
#endif
        for (const Case& c : cases)
        {
            SCOPED_TRACE (std::string (c.what) + (refused ? ", may not be opened" : ""));
#ifdef _WIN32
            const RefusedOpens opens (refused);
#endif
            TempFolder folder;
            const std::string name = c.temporary ? TemporaryName (c.identity) : RecordName (c.identity);
            WriteFile (folder.Path () / name, FormatChildRecord (c.identity));
            CapturedLog log;
            EXPECT_EQ (HeldBack (folder), c.holdsBack);
            // An interrupted wait leaves the record for the next run.
            EXPECT_EQ (Names (folder.Path ()), c.holdsBack ? std::vector<std::string> {name} : std::vector<std::string> {});
            const std::vector<std::string> lines = log.Lines ();
            EXPECT_EQ (lines.size (), c.holdsBack ? 2u : 0u);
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

// A child that has ended but was never waited for (a zombie: where nothing
// reaps a killed run's orphans) holds nothing back, and its record goes.
TEST (ChildRecord, ZombieHoldsNothingBack)
{
    TempFolder folder;
    const pid_t child = ::fork ();
    if (child == 0)
        ::_exit (0);
    ASSERT_GT (child, 0);
    // Returns once it has ended, and leaves it unreaped.
    siginfo_t information {};
    ASSERT_EQ (::waitid (P_PID, static_cast<id_t> (child), &information, WEXITED | WNOWAIT), 0);
    ProcessRecord zombie;
    zombie.pid = child;
    ProcessIdentity identity;
    const bool known = GetChildIdentity (zombie, &identity);
    if (known)
        WriteFile (folder.Path () / RecordName (identity), FormatChildRecord (identity));
    const bool heldBack = known && HeldBack (folder);
    ::waitpid (child, nullptr, 0);
    ASSERT_TRUE (known);
    EXPECT_FALSE (heldBack);
    EXPECT_EQ (Names (folder.Path ()), std::vector<std::string> {});
}

namespace
{

// The exit codes of the run in WaitAsAnotherAccount.
constexpr int Waited = 0;
constexpr int DidNotWait = 1;
constexpr int NoHiddenProc = 77;
constexpr int NoOtherAccount = 78;

// Looks at the records of folder as a run of another account (nobody) does,
// in a child process; with hideProcesses behind a /proc that hides other
// accounts' processes (hidepid). Its exit code says whether it waited; the
// log gets what it wrote up to then.
int WaitAsAnotherAccount (const TempFolder& folder, bool hideProcesses)
{
    const pid_t child = ::fork ();
    if (child == 0)
    {
        if (hideProcesses && (::unshare (CLONE_NEWNS) != 0 ||
                              ::mount ("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              ::mount ("proc", "/proc", "proc", 0, "hidepid=invisible") != 0))
            ::_exit (NoHiddenProc);
        constexpr uid_t nobody = 65534;
        if (::setgroups (0, nullptr) != 0 || ::setgid (nobody) != 0 || ::setuid (nobody) != 0)
            ::_exit (NoOtherAccount);
        WaitForRecordedChildren (folder.WPath (), lockName, [] (uint64_t) {
            Logger::GetInstance ().Close ();
            ::_exit (Waited);
        });
        Logger::GetInstance ().Close ();
        ::_exit (DidNotWait);
    }
    int status = -1;
    if (child < 0 || ::waitpid (child, &status, 0) != child || !WIFEXITED (status))
        return -1;
    return WEXITSTATUS (status);
}

}

// A record made under a strict umask (services, many deployment agents) is
// read by another account's run, which waits for the recorded process.
TEST (ChildRecord, RecordMadeUnderAStrictUmaskHoldsOtherAccountsBack)
{
    if (::geteuid () != 0)
        GTEST_SKIP () << "needs root to run as a second account";
    TempFolder folder;
    ::chmod (folder.Path ().c_str (), 0755);
    ProcessRecord self;
    PointAtThisProcess (&self);
    CapturedLog log;
    ChildRecord record;
    const mode_t oldMask = ::umask (077);
    const bool made = record.Make (folder.WPath (), lockName, self);
    ::umask (oldMask);
    ASSERT_TRUE (made);
    EXPECT_EQ (WaitAsAnotherAccount (folder, false), Waited);
    EXPECT_EQ (log.Lines (), std::vector<std::string> {});
}

// Where /proc hides the recorded process from the run (hidepid), nothing
// tells its start time, but the system still tells that its id names a
// process: it is taken as running, and the log names the record.
TEST (ChildRecord, ProcessThatCannotBeLookedAtIsTakenAsRunning)
{
    if (::geteuid () != 0)
        GTEST_SKIP () << "needs root to run as a second account";
    TempFolder folder;
    ::chmod (folder.Path ().c_str (), 0755);
    ProcessRecord self;
    PointAtThisProcess (&self);
    ChildRecord record;
    {
        CapturedLog made;
        ASSERT_TRUE (record.Make (folder.WPath (), lockName, self));
    }
    CapturedLog log;
    const int result = WaitAsAnotherAccount (folder, true);
    const std::vector<std::string> lines = log.Lines ();
    if (result == NoHiddenProc)
        GTEST_SKIP () << "this system cannot mount a /proc that hides processes (hidepid=invisible)";
    EXPECT_EQ (result, Waited);
    const ProcessIdentity own = OwnIdentity ();
    EXPECT_EQ (lines, std::vector<std::string> {"The process of the record " + (folder.Path () / RecordName (own)).string () +
                                                " cannot be looked at; it is taken as still running."});
}

#endif
