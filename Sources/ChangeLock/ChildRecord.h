#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Base/Process.h"

namespace StickwellTool
{

// A process as the system tells it apart from every other, also from a later
// one that is given the same id: its id and its start time (Linux: the
// clock ticks since boot, field 22 of /proc/<pid>/stat; Windows: the
// creation time of GetProcessTimes, in 100 ns units), and the mark of the
// boot it ran in (GetBootMark): after a reboot an id and a start time can
// come again.
struct ProcessIdentity
{
    uint64_t processId = 0;
    uint64_t startTime = 0;
    // Empty in a record made before the mark was kept: such a record is
    // judged by the process's start time alone.
    std::string boot;

    bool operator== (const ProcessIdentity&) const = default;
};

// A child that a run started under a machine lock (cmu32 under the change
// lock) outlives a run that is killed, and the lock goes with the run. A
// record of the child, a file in the folder beside the lock, keeps the next
// holder of the lock from starting its own child beside it: that one first
// waits for every recorded child that still runs (WaitForRecordedChildren).
//
// Each record is a file "<lock name>.child.<id>.<start time>" holding the
// text "<id> <start time> <boot mark>\n". It appears whole or not at all: it
// is written under the name "<lock name>.newchild.<id>.<start time>" and
// then given its own name, never over a file that exists, never through a
// link. A run killed in between leaves only that temporary file, which no
// run waits for and the next run removes. Where a run made a record, it
// removes it when its child has ended; where the run was killed first, the
// next run removes it.
class ChildRecord
{
public:
    ChildRecord () = default;
    // Removes the record.
    ~ChildRecord ();
    ChildRecord (const ChildRecord&) = delete;
    ChildRecord& operator= (const ChildRecord&) = delete;

    // Records the started child in folder; false (reported) when no record
    // could be made, and the child then runs unrecorded.
    bool Make (const std::wstring& folder, const std::wstring& lockName, const ProcessRecord& child);

private:
    std::wstring path;
};

// Waits for each child recorded in folder under lockName that still runs,
// calling onWait with its id once before its wait; removes each record that
// holds nothing back: its child has ended (a zombie has ended), its id now
// names another process (its start time differs), or it was made before the
// machine's last boot. A process that cannot be looked at and whose end
// cannot be told otherwise is taken as running, and the log names its
// record. Removes the temporary files that a run killed while it made a
// record left. The wait looks every ChildWaitSliceMilliseconds whether the
// child has ended or an interrupt (Interrupt.h) has arrived. False
// (reported) when the run was interrupted while it waited; true otherwise,
// also when the folder cannot be read (no record was ever made there).
bool WaitForRecordedChildren (const std::wstring& folder, const std::wstring& lockName,
                              const std::function<void (uint64_t processId)>& onWait);

inline constexpr unsigned ChildWaitSliceMilliseconds = 100;

// The record's text and its reading; false for any text that is not exactly
// what FormatChildRecord makes. A text without a boot mark, as records were
// made before it was kept, is read with an empty one.
std::string FormatChildRecord (const ProcessIdentity& identity);
bool ParseChildRecord (std::string_view text, ProcessIdentity* identity);

// Platform part, one body each (ChildRecordPosix.cpp, ChildRecordWin.cpp).

// The identity of a child that RunProcess started (it may have ended already,
// but is not yet waited for); false (reported) when the system does not tell.
bool GetChildIdentity (const ProcessRecord& child, ProcessIdentity* identity);

// A mark that tells the machine's current boot from every earlier one.
// Linux: the kernel's boot id. Windows: the milliseconds since boot
// (GetTickCount64) when the mark was taken, which only grow until the next
// boot starts them again from zero; Windows has no boot id, and the boot
// time that it gives moves with the clock. Empty when the system does not
// tell.
std::string GetBootMark ();
// False when a mark was taken before the machine's last boot; true when it
// was taken since, and when that cannot be told (an empty mark, a system
// that does not tell).
bool IsMarkOfThisBoot (std::string_view mark);

// What a look at a recorded process found.
enum class ProcessState
{
    Running,
    // Ended, or its id names no process or another one.
    Ended,
    // It cannot be looked at, and the system does not tell whether its id
    // names it: counted as running.
    Undecided,
};

// The process an identity names, looked at while it runs.
class RecordedProcess
{
public:
    explicit RecordedProcess (const ProcessIdentity& identity);
    ~RecordedProcess ();
    RecordedProcess (const RecordedProcess&) = delete;
    RecordedProcess& operator= (const RecordedProcess&) = delete;

    ProcessState Look ();
    // Waits until it ends, at most the given time; a signal may end it sooner.
    void WaitForEnd (unsigned milliseconds);

private:
    ProcessIdentity identity;
    // Windows: the process's HANDLE, nullptr when it could not be opened. Unused on POSIX.
    void* handle = nullptr;
};

#ifdef _WIN32
// How RecordedProcess opens a process: OpenProcess (without inheritance)
// unless a test puts an opener in its place that refuses as Windows refuses
// a user's run a SYSTEM process. nullptr puts OpenProcess back.
using ProcessOpener = void* (*) (unsigned long desiredAccess, unsigned long processId);
void SetProcessOpenerForTests (ProcessOpener opener);
#endif

// A new file at path holding text, made without replacing anything or
// following a link, readable for every account whatever the umask; false
// with the system's error when it cannot be made, and then nothing of it
// is left.
bool CreateRecordFile (const std::wstring& path, const std::string& text);
// Gives the file at from the name to, where nothing may stand: a file
// there is never replaced. False with the system's error when it cannot.
bool MoveRecordFile (const std::wstring& from, const std::wstring& to);
// The text of the plain file at path, at most maxBytes of it; false when it
// is no plain file or cannot be read.
bool ReadRecordFile (const std::wstring& path, size_t maxBytes, std::string* text);
// Removes the file at path; another account's record in a sticky folder is
// left where it is.
void RemoveRecordFile (const std::wstring& path);

}
