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
// POSIX, three parts taken in this order, each waited for: an flock on a
// file of a world-writable sticky folder, which administrators and scripts
// look at; an flock on that folder itself; and the abstract socket name
// "@<name>". A file's owner (or root) may remove and make the file anew
// while it is locked, and a second run then locks the new file; the folder
// belongs to the system and no other account can replace it, and it is the
// same folder in every network namespace. The abstract name has no file
// to remove and is dropped only with the socket; it belongs to a network
// namespace, and keeps runs apart that see different lock folders (a
// service with a /run/lock of its own) in the same one. Runs that share
// neither the folder nor the network namespace (two containers) are not
// kept apart.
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
    // POSIX: the socket bound to the abstract name, and the descriptor of the
    // lock folder that holds its flock; -1 when not held. Unused on Windows.
    intptr_t nameHandle = -1;
    intptr_t folderHandle = -1;
};

// The folder that holds what belongs beside the machine's locks (ChildRecord.h):
// POSIX the lock files' folder (/run/lock, or /tmp where it is missing);
// Windows %ProgramData%\KESTRAVOND\KVStickwell, where every account may make
// files (the mutex has no folder). Windows: an empty text (reported) when the
// system does not name %ProgramData%.
std::wstring GetMachineLockFolder ();

}
