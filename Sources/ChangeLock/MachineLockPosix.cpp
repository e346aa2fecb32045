// POSIX body of MachineLock.h.
#include "ChangeLock/MachineLock.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Base/BaseUtils.h"
#include "Base/DescriptorOwnerPosix.h"
#include "Base/Interrupt.h"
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

// 0 when the flock is taken, EWOULDBLOCK while another process holds it,
// another error number when it cannot be had.
int TryFileLock (int descriptor)
{
    return ::flock (descriptor, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// Binds a new socket to the abstract name (a leading zero byte, no file):
// 0 and the socket, EADDRINUSE while another process has the name, another
// error number when it cannot be had. Never inherited by a child.
int TryBindName (const std::string& lockName, int* boundSocket)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (lockName.size () + 1 > sizeof (address.sun_path))
        return ENAMETOOLONG;
    lockName.copy (address.sun_path + 1, lockName.size ());
    DescriptorOwner socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Get () < 0)
        return errno;
    // Only the name's own bytes count: the length ends it, not a zero byte.
    const auto length = static_cast<socklen_t> (offsetof (sockaddr_un, sun_path) + 1 + lockName.size ());
    if (::bind (socket.Get (), reinterpret_cast<const sockaddr*> (&address), length) != 0)
        return errno;
    *boundSocket = socket.Take ();
    return 0;
}

// Calls attempt until it gives anything but busy, or an interrupt arrives;
// onWait once before the first pause. A signal ends a pause early. The
// result of the last attempt: busy when the wait was interrupted.
int WaitWhileBusy (const std::function<int ()>& attempt, int busy, const std::function<void ()>& onWait)
{
    int result = attempt ();
    if (result == busy)
        onWait ();
    while (result == busy && !IsInterrupted ())
    {
        ::poll (nullptr, 0, static_cast<int> (MachineLock::WaitSliceMilliseconds));
        result = attempt ();
    }
    return result;
}

}

std::wstring GetMachineLockFolder ()
{
    return Utf8ToWide (GetLockFolder ());
}

MachineLock::MachineLock (const std::wstring& name) : name (name)
{
}

MachineLock::~MachineLock ()
{
    // Closing the descriptors drops the name and the flock.
    if (nameHandle >= 0)
        ::close (static_cast<int> (nameHandle));
    if (handle >= 0)
        ::close (static_cast<int> (handle));
}

bool MachineLock::Acquire (const std::function<void ()>& onWait)
{
    if (handle >= 0)
        return true;
    const std::string path = GetLockFolder () + "/" + NativeFromWide (name) + ".lock";
    DescriptorOwner file (OpenLockFile (path));
    const int descriptor = file.Get ();
    if (descriptor < 0 && LogErrorDetail (GetLastErrorText () + L" " + Utf8ToWide (path), "descriptor < 0",
                                          __FILE__, __LINE__, "StickwellTool::MachineLock::Acquire"))
        return false;
    struct stat status {};
    if ((::fstat (descriptor, &status) != 0 || !S_ISREG (status.st_mode)) &&
        LogErrorDetail (Utf8ToWide (path), "!S_ISREG (status.st_mode)", __FILE__, __LINE__,
                        "StickwellTool::MachineLock::Acquire"))
        return false;
    // A file this account made is opened up for every other; the umask may
    // have taken read access away.
    if (status.st_uid == ::geteuid ())
        ::fchmod (descriptor, 0644);

    // The waiting line once, whichever half makes the run wait.
    bool waitAnnounced = false;
    const std::function<void ()> announceWait = [&waitAnnounced, &onWait] () {
        if (!waitAnnounced && onWait)
            onWait ();
        waitAnnounced = true;
    };
    const int fileResult = WaitWhileBusy ([descriptor] () { return TryFileLock (descriptor); }, EWOULDBLOCK,
                                          announceWait);
    if (fileResult == EWOULDBLOCK &&
        LogErrorDetail (L"interrupted by " + GetInterruptName (GetInterruptKind ()) + L" " + Utf8ToWide (path),
                        "IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::MachineLock::Acquire"))
        return false;
    if (fileResult != 0 && LogErrorDetail (std::to_wstring (fileResult) + L" " + Utf8ToWide (path),
                                           "fileResult != 0", __FILE__, __LINE__,
                                           "StickwellTool::MachineLock::Acquire"))
        return false;

    // The name second: a run that has it holds the flock of some lock file,
    // so the waits cannot form a circle.
    const std::string lockName = NativeFromWide (name);
    int boundSocket = -1;
    const int nameResult = WaitWhileBusy ([&lockName, &boundSocket] () { return TryBindName (lockName, &boundSocket); },
                                          EADDRINUSE, announceWait);
    if (nameResult == EADDRINUSE &&
        LogErrorDetail (L"interrupted by " + GetInterruptName (GetInterruptKind ()) + L" @" + name,
                        "IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::MachineLock::Acquire"))
        return false;
    if (nameResult != 0 && LogErrorDetail (std::to_wstring (nameResult) + L" @" + name, "nameResult != 0", __FILE__,
                                           __LINE__, "StickwellTool::MachineLock::Acquire"))
        return false;
    handle = file.Take ();
    nameHandle = boundSocket;
    return true;
}

}
