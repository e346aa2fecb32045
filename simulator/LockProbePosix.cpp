// POSIX body of LockProbe.h.
#include "LockProbe.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace WibuCmSim
{

std::string DescribeMachineLock (const std::filesystem::path& lock)
{
    const int descriptor = ::open (lock.c_str (), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return errno == ENOENT ? "absent" : "unknown";
    // A shared flock is refused only while another open file holds the
    // exclusive one; closing the descriptor drops it again.
    const int result = ::flock (descriptor, LOCK_SH | LOCK_NB);
    const int error = errno;
    ::close (descriptor);
    if (result == 0)
        return "free";
    return error == EWOULDBLOCK ? "held" : "unknown";
}

}
