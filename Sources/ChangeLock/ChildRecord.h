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
// creation time of GetProcessTimes, in 100 ns units).
struct ProcessIdentity
{
    uint64_t processId = 0;
    uint64_t startTime = 0;

    bool operator== (const ProcessIdentity&) const = default;
};

// A child that a run started under a machine lock (cmu32 under the change
// lock) outlives a run that is killed, and the lock goes with the run. A
// record of the child, a file in the folder beside the lock, keeps the next
// holder of the lock from starting its own child beside it: that one first
// waits for every recorded child that still runs (WaitForRecordedChildren).
//
// Each record is a file "<lock name>.child.<id>.<start time>" made anew
// (never over a file that exists, never through a link), holding the text
// "<id> <start time>\n". Where a run made one, it removes it when its child
// has ended; where the run was killed first, the next run removes it.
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
// calling onWait with its id once before its wait; removes each record whose
// child has ended, and each record whose id now names another process (its
// start time differs): those hold nothing back. The wait looks every
// ChildWaitSliceMilliseconds whether the child has ended or an interrupt
// (Interrupt.h) has arrived. False (reported) when the run was interrupted
// while it waited; true otherwise, also when the folder cannot be read (no
// record was ever made there).
bool WaitForRecordedChildren (const std::wstring& folder, const std::wstring& lockName,
                              const std::function<void (uint64_t processId)>& onWait);

inline constexpr unsigned ChildWaitSliceMilliseconds = 100;

// The record's text and its reading; false for any text that is not exactly
// what FormatChildRecord makes.
std::string FormatChildRecord (const ProcessIdentity& identity);
bool ParseChildRecord (std::string_view text, ProcessIdentity* identity);

// Platform part, one body each (ChildRecordPosix.cpp, ChildRecordWin.cpp).

// The identity of a child that RunProcess started (it may have ended already,
// but is not yet waited for); false (reported) when the system does not tell.
bool GetChildIdentity (const ProcessRecord& child, ProcessIdentity* identity);

// The process an identity names, looked at while it runs.
class RecordedProcess
{
public:
    explicit RecordedProcess (const ProcessIdentity& identity);
    ~RecordedProcess ();
    RecordedProcess (const RecordedProcess&) = delete;
    RecordedProcess& operator= (const RecordedProcess&) = delete;

    // True while that process runs: false once it has ended (a zombie has
    // ended), and when its id names no process or another one.
    bool IsRunning ();
    // Waits until it ends, at most the given time; a signal may end it sooner.
    void WaitForEnd (unsigned milliseconds);

private:
    ProcessIdentity identity;
    // Windows: the process's HANDLE, nullptr when it could not be opened. Unused on POSIX.
    void* handle = nullptr;
};

// A new file at path holding text, made without replacing anything or
// following a link; false with the system's error when it cannot be made.
bool CreateRecordFile (const std::wstring& path, const std::string& text);
// The text of the plain file at path, at most maxBytes of it; false when it
// is no plain file or cannot be read.
bool ReadRecordFile (const std::wstring& path, size_t maxBytes, std::string* text);
// Removes the file at path; another account's record in a sticky folder is
// left where it is.
void RemoveRecordFile (const std::wstring& path);

}
