// POSIX body of MachineLock.h.
#include "Base/MachineLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/BaseUtils.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

// /run/lock is the system's folder for lock files and the same for every
// process, services with a private /tmp included; /tmp where it is missing.
std::string GetLockFolder ()
{
    struct stat status {};
    if (::stat ("/run/lock", &status) == 0 && S_ISDIR (status.st_mode) && (status.st_mode & S_ISVTX) != 0 &&
        (status.st_mode & S_IWOTH) != 0)
        return "/run/lock";
    return "/tmp";
}

// An existing lock file is opened as it is, without O_CREAT: another account
// may own it, and O_CREAT on another account's file in a sticky folder is
// refused where fs.protected_regular is on, for root too. Read-only is
// enough for flock. A missing file is made exclusively; when another run
// makes it between the two opens, that file is opened. No link is followed
// (another account may plant one in the shared folder), and O_NONBLOCK keeps
// a planted FIFO from holding the open. -1 with errno set on failure.
int OpenLockFile (const std::string& path)
{
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Bounded: a file that keeps vanishing between the opens is a fault, not a wait.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        int descriptor = ::open (path.c_str (), flags);
        if (descriptor >= 0 || errno != ENOENT)
            return descriptor;
        descriptor = ::open (path.c_str (), flags | O_CREAT | O_EXCL, 0644);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

}

MachineLock::MachineLock (const std::wstring& name) : name (name)
{
}

MachineLock::~MachineLock ()
{
    // Closing the descriptor drops the flock.
    if (handle >= 0)
        ::close (static_cast<int> (handle));
}

bool MachineLock::Acquire (const std::function<void ()>& onWait)
{
    if (handle >= 0)
        return true;
    const std::string path = GetLockFolder () + "/" + NativeFromWide (name) + ".lock";
    const int descriptor = OpenLockFile (path);
    if (descriptor < 0 && LogErrorDetail (GetLastErrorText () + L" " + Utf8ToWide (path), "descriptor < 0",
                                          __FILE__, __LINE__, "StickwellTool::MachineLock::Acquire"))
        return false;
    struct stat status {};
    if ((::fstat (descriptor, &status) != 0 || !S_ISREG (status.st_mode)) &&
        LogErrorDetail (Utf8ToWide (path), "!S_ISREG (status.st_mode)", __FILE__, __LINE__,
                        "StickwellTool::MachineLock::Acquire"))
    {
        ::close (descriptor);
        return false;
    }
    // A file this account made is opened up for every other; the umask may
    // have taken read access away.
    if (status.st_uid == ::geteuid ())
        ::fchmod (descriptor, 0644);

    int result = ::flock (descriptor, LOCK_EX | LOCK_NB);
    if (result != 0 && errno == EWOULDBLOCK)
    {
        if (onWait)
            onWait ();
        do
            result = ::flock (descriptor, LOCK_EX);
        while (result != 0 && errno == EINTR);
    }
    if (result != 0 && LogErrorDetail (GetLastErrorText () + L" " + Utf8ToWide (path), "result != 0", __FILE__,
                                       __LINE__, "StickwellTool::MachineLock::Acquire"))
    {
        ::close (descriptor);
        return false;
    }
    handle = descriptor;
    return true;
}

}
