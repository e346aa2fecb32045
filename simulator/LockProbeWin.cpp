// Windows body of LockProbe.h.
#include "LockProbe.h"

#include <windows.h>

namespace WibuCmSim
{

std::string DescribeMachineLock (const std::filesystem::path& lock)
{
    const HANDLE mutex = ::OpenMutexW (SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, lock.c_str ());
    if (mutex == nullptr)
        return ::GetLastError () == ERROR_FILE_NOT_FOUND ? "absent" : "unknown";
    std::string state = "unknown";
    // A timeout of zero makes the wait return at once. Success makes this thread the owner, even
    // of a mutex whose last owner ended without releasing it, so both of those cases must release
    // it again.
    switch (::WaitForSingleObject (mutex, 0))
    {
    case WAIT_TIMEOUT:
        state = "held";
        break;
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        // Taken by the look itself: given back at once.
        ::ReleaseMutex (mutex);
        state = "free";
        break;
    default:
        break;
    }
    ::CloseHandle (mutex);
    return state;
}

}
