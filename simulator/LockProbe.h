#pragma once

#include <filesystem>
#include <string>

// Whether a machine-wide lock is held by another process right now, for the
// cmu32 stand-in to tell whether the run that started it holds its lock while
// cmu32 works. One body per platform (LockProbePosix.cpp, LockProbeWin.cpp).
namespace WibuCmSim
{

// POSIX: lock is the path of a lock file, looked at with a shared flock.
// Windows: lock is the name of a mutex, looked at with a wait that does not
// block. "held", "free", "absent" (no such file or mutex) or "unknown" (it
// could not be looked at); a free lock is left as it was found.
std::string DescribeMachineLock (const std::filesystem::path& lock);

}
