#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace StickwellTool
{

// A lock that one process of the machine holds at a time, whatever its
// account or session: a user's run and a run of the SYSTEM account exclude
// each other. Released when the object ends or its process dies, so a run
// that was killed leaves nothing that blocks the next. No account can take
// it away from a process that holds it; another account can only make the
// next holder wait, by holding it itself.
//
// POSIX: an flock on a file of a world-writable sticky folder, which
// administrators and scripts look at, and the abstract socket name
// "@<name>" bound beside it. A file's owner (or root) may remove and make
// the file anew while it is locked, and a second run then locks the new
// file; an abstract name has no file to remove and is dropped only with
// the socket, so the holder of the name is the one holder. Both are taken
// in that order, the flock first, so every waiting run but one waits on
// the file. Abstract names belong to a network namespace: a run in another
// one (a container, a service with a private network) is kept out by the
// flock alone, where it sees the same lock folder.
// Windows: a named mutex in the Global\ namespace that every account may
// wait on; a kernel object, gone only when its last handle closes.
class MachineLock
{
public:
    explicit MachineLock (const std::wstring& name);
    virtual ~MachineLock ();

    MachineLock (const MachineLock&) = delete;
    MachineLock& operator= (const MachineLock&) = delete;

    // Takes the lock, waiting as long as another process holds it: there
    // is no time limit, a caller's own limit applies. onWait is called once
    // before the wait when the lock is taken. False (reported) when the
    // lock cannot be made or waited for, and at once when an interrupt
    // (Interrupt.h) arrives while it waits. The wait looks every
    // WaitSliceMilliseconds whether the lock is free or the run was
    // interrupted: a blocking wait could miss an interrupt that came just
    // before it began, and would then wait for the holder's end.
    bool Acquire (const std::function<void ()>& onWait);

    static constexpr unsigned WaitSliceMilliseconds = 100;

private:
    std::wstring name;
    // A descriptor on POSIX, a HANDLE on Windows; -1 when not held.
    intptr_t handle = -1;
    // POSIX: the socket bound to the abstract name; -1 when not held. Unused on Windows.
    intptr_t nameHandle = -1;
};

// The folder that holds what belongs beside the machine's locks (ChildRecord.h):
// POSIX the lock files' folder (/run/lock, or /tmp where it is missing);
// Windows %ProgramData%\KESTRAVOND\KVStickwell, where every account may make
// files (the mutex has no folder). Windows: an empty text (reported) when the
// system does not name %ProgramData%.
std::wstring GetMachineLockFolder ();

}
