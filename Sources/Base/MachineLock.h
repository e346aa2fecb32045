#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace StickwellTool
{

// A lock that one process of the machine holds at a time, whatever its
// account or session: a user's run and a run of the SYSTEM account exclude
// each other. Released when the object ends or its process dies, so a run
// that was killed leaves nothing that blocks the next. POSIX: an flock on a
// file of a world-writable sticky folder; Windows: a named mutex in the
// Global\ namespace that every account may wait on.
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
    // lock cannot be made or waited for.
    bool Acquire (const std::function<void ()>& onWait);

private:
    std::wstring name;
    // A descriptor on POSIX, a HANDLE on Windows; -1 when not held.
    intptr_t handle = -1;
};

}
