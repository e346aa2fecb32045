#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <csignal>
#include <fcntl.h>
#include <sys/inotify.h>
#endif

#include "SimPlatform.h"

namespace WibuCmSim
{

#ifdef __linux__

namespace
{

// An inotify descriptor that raises SIGIO for every event it queues. The
// signal goes to the thread that set the watch up and is handled before that
// thread returns from its next system call: after a writer's rename in this
// thread, or after waiting for a child (cmu32) that rewrote the file, the flag
// is already set when the next runtime call comes.
std::atomic<bool> changed {true};
// The handler can interrupt this thread at any instruction, so the flag must not depend on a lock
// that the interrupted code may be holding.
static_assert (std::atomic<bool>::is_always_lock_free);
int watchDescriptor = -1;
int fileWatch = -1;
bool watchUsable = false;
bool watchTried = false;
thread_local bool ownerThread = false;

void OnWatchSignal (int)
{
    changed.store (true, std::memory_order_relaxed);
}

bool SetUpWatch ()
{
    struct sigaction current {};
    // SIGIO is taken over only while it has its default action and is not blocked in this thread.
    // A host process that handles or ignores it keeps its setting, and the watch is given up.
    if (sigaction (SIGIO, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL)
        return false;
    sigset_t blocked;
    if (pthread_sigmask (SIG_BLOCK, nullptr, &blocked) != 0 || sigismember (&blocked, SIGIO) == 1)
        return false;
    watchDescriptor = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    if (watchDescriptor < 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnWatchSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const f_owner_ex owner {F_OWNER_TID, gettid ()};
    // The handler has to be in place before O_ASYNC is switched on, because an unhandled SIGIO
    // ends the process. F_SETFL replaces the status flags, so O_NONBLOCK is named again: without
    // it the draining read would block.
    if (sigaction (SIGIO, &action, nullptr) != 0 || fcntl (watchDescriptor, F_SETOWN_EX, &owner) != 0 ||
        fcntl (watchDescriptor, F_SETFL, O_ASYNC | O_NONBLOCK) != 0)
    {
        close (watchDescriptor);
        watchDescriptor = -1;
        return false;
    }
    ownerThread = true;
    return true;
}

}

void WatchStateFile (const std::filesystem::path& path)
{
    if (!watchTried)
    {
        // Set before the attempt, so a failed setup is not repeated on later calls.
        watchTried = true;
        watchUsable = SetUpWatch ();
    }
    if (!watchUsable)
        return;
    // Replacing the file by a rename shows in its folder; writing it in place
    // shows on the file itself, which is then a new one to watch.
    const std::filesystem::path folder = path.has_parent_path () ? path.parent_path () : ".";
    if (inotify_add_watch (watchDescriptor, folder.c_str (),
                           IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0)
    {
        watchUsable = false;
        return;
    }
    if (fileWatch >= 0)
        inotify_rm_watch (watchDescriptor, fileWatch);
    // A watch belongs to the inode and not to the name, so after a replacement the path needs a
    // new one. This may give -1 when the file does not exist; the folder's watch then reports its
    // creation.
    fileWatch = inotify_add_watch (watchDescriptor, path.c_str (),
                                   IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
}

bool StateFileMayHaveChanged ()
{
    // The signal goes only to the thread that set the watch up, so only there does a clear flag
    // mean that nothing happened.
    if (!watchUsable || !ownerThread)
        return true;
    if (!changed.exchange (false, std::memory_order_relaxed))
        return false;
    // Cleared before draining: an event that comes meanwhile sets it again.
    alignas (inotify_event) char events[4096];
    // What the events say does not matter. The read fails instead of blocking once the queue is
    // empty, which ends the loop.
    while (read (watchDescriptor, events, sizeof (events)) > 0)
    {
    }
    return true;
}

#else

void WatchStateFile (const std::filesystem::path&)
{
}

bool StateFileMayHaveChanged ()
{
    return true;
}

#endif

FileStamp GetFileStamp (const std::filesystem::path& path)
{
    struct stat status {};
    FileStamp stamp;
    // Any failure, not only a missing file, gives the default stamp with exists false.
    if (stat (path.c_str (), &status) != 0)
        return stamp;
    stamp.exists = true;
    stamp.modifiedNs = static_cast<int64_t> (status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    stamp.size = static_cast<uint64_t> (status.st_size);
    stamp.fileId = static_cast<uint64_t> (status.st_ino);
    return stamp;
}

bool GetEnvironmentPath (const char* name, std::filesystem::path* result)
{
    const char* value = std::getenv (name);
    if (value == nullptr || value[0] == '\0')
        return false;
    *result = value;
    return true;
}

bool ReplaceFileAtomically (const std::filesystem::path& source, const std::filesystem::path& target)
{
    return std::rename (source.c_str (), target.c_str ()) == 0;
}

unsigned long GetCurrentProcessNumber ()
{
    return static_cast<unsigned long> (getpid ());
}

#ifdef __linux__
std::string DescribeInheritance ()
{
    std::string descriptors;
    if (DIR* folder = ::opendir ("/proc/self/fd"))
    {
        std::vector<int> numbers;
        while (const dirent* entry = ::readdir (folder))
        {
            // Listing the folder opens a descriptor of its own, which was not inherited and is
            // left out.
            if (entry->d_name[0] != '.' && std::atoi (entry->d_name) != ::dirfd (folder))
                numbers.push_back (std::atoi (entry->d_name));
        }
        ::closedir (folder);
        std::sort (numbers.begin (), numbers.end ());
        for (const int number : numbers)
        {
            if (!descriptors.empty ())
                descriptors += ',';
            descriptors += std::to_string (number);
        }
    }
    std::string ignored = "unknown";
    std::string blocked = "unknown";
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
    {
        // The label with its colon and tab is 8 characters long, so the mask starts at index 8.
        if (line.rfind ("SigIgn:\t", 0) == 0)
            ignored = line.substr (8);
        else if (line.rfind ("SigBlk:\t", 0) == 0)
            blocked = line.substr (8);
    }
    return "fds=" + descriptors + " ignored=" + ignored + " blocked=" + blocked;
}
#else
std::string DescribeInheritance ()
{
    return "fds=unknown ignored=unknown blocked=unknown";
}
#endif

}

namespace WibuCmSim
{

std::string DescribeConsole ()
{
    return "console=unknown";
}

bool StartSelf (const std::vector<std::string>& arguments)
{
    std::vector<std::string> words = {"/proc/self/exe"};
    words.insert (words.end (), arguments.begin (), arguments.end ());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must stay unchanged until execv has
    // used them.
    for (std::string& word : words)
        argv.push_back (word.data ());
    argv.push_back (nullptr);
    std::fflush (stdout);
    const pid_t pid = fork ();
    if (pid == 0)
    {
        execv (argv[0], argv.data ());
        // Ends the child without running the exit handlers or flushing the stdio buffers it copied
        // from its parent.
        _exit (127);
    }
    // True says only that the fork worked: a failed execv shows as the child's exit code 127,
    // which is not looked at here.
    return pid > 0;
}

void WriteNothingToOutput ()
{
    [[maybe_unused]] const ssize_t written = write (STDOUT_FILENO, "", 0);
}

}
