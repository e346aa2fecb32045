/* Preloaded into two runs of the tool by the end-to-end tests: makes the
 * race of two runs for one outbox entry come out the same way every time.
 * STICKWELL_CLAIM_ROLE is "holder" or "waiter", STICKWELL_CLAIM_DIR a folder
 * the two share for their signals, STICKWELL_CLAIM_UNDER the outbox folder.
 * Only the first claim (flock) of a file in that folder takes part:
 *  - the waiter has opened the file; at its flock it leaves "waiting" and
 *    waits until the holder has given up its claim ("released"), then flocks;
 *  - the holder flocks only once the waiter waits, and leaves "released"
 *    when it closes the file it claimed;
 *  - a holder that deletes or moves the file after it has given up its
 *    claim first waits until the waiter has read the file ("read"), so that
 *    the waiter finds it still under its name.
 * So the waiter's flock always comes after the holder's delete or move and
 * the end of its claim. Without the variables nothing changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int claimedDescriptor = -1;
static int taking = 1;

static const char* Setting (const char* name)
{
    const char* value = getenv (name);
    return value != NULL && value[0] != '\0' ? value : NULL;
}

static int IsRole (const char* role)
{
    const char* value = Setting ("STICKWELL_CLAIM_ROLE");
    return value != NULL && Setting ("STICKWELL_CLAIM_DIR") != NULL && Setting ("STICKWELL_CLAIM_UNDER") != NULL &&
           strcmp (value, role) == 0;
}

/* An entry of the outbox itself, not a temporary file and not in Refused/. */
static int IsEntryPath (const char* path)
{
    const char* under = Setting ("STICKWELL_CLAIM_UNDER");
    const size_t length = strlen (under);
    return strncmp (path, under, length) == 0 && path[length] == '/' && strchr (path + length + 1, '/') == NULL &&
           strncmp (path + length + 1, ".tmp-", 5) != 0;
}

static int IsEntryDescriptor (int descriptor)
{
    char link[64];
    char path[PATH_MAX];
    snprintf (link, sizeof (link), "/proc/self/fd/%d", descriptor);
    const ssize_t length = readlink (link, path, sizeof (path) - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    return IsEntryPath (path);
}

static void Signal (const char* name)
{
    char path[PATH_MAX];
    snprintf (path, sizeof (path), "%s/%s", Setting ("STICKWELL_CLAIM_DIR"), name);
    const int descriptor = open (path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        close (descriptor);
}

static int HasSignal (const char* name)
{
    char path[PATH_MAX];
    struct stat status;
    snprintf (path, sizeof (path), "%s/%s", Setting ("STICKWELL_CLAIM_DIR"), name);
    return stat (path, &status) == 0;
}

static void WaitFor (const char* name)
{
    /* At most two minutes: slow starts (valgrind, a loaded CI machine) included. */
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int round = 0; round < 12000 && !HasSignal (name); ++round)
        nanosleep (&pause, NULL);
}

int flock (int descriptor, int operation)
{
    int (*realFlock) (int, int) = (int (*) (int, int)) dlsym (RTLD_NEXT, "flock");
    if (taking && (operation & LOCK_EX) != 0 && IsEntryDescriptor (descriptor))
    {
        if (IsRole ("waiter"))
        {
            taking = 0;
            Signal ("waiting");
            WaitFor ("released");
        }
        else if (IsRole ("holder"))
        {
            taking = 0;
            WaitFor ("waiting");
            const int result = realFlock (descriptor, operation);
            if (result == 0)
                claimedDescriptor = descriptor;
            return result;
        }
    }
    return realFlock (descriptor, operation);
}

int close (int descriptor)
{
    int (*realClose) (int) = (int (*) (int)) dlsym (RTLD_NEXT, "close");
    const int result = realClose (descriptor);
    if (descriptor == claimedDescriptor && IsRole ("holder"))
    {
        claimedDescriptor = -1;
        Signal ("released");
    }
    return result;
}

ssize_t pread (int descriptor, void* buffer, size_t size, off_t offset)
{
    ssize_t (*realPread) (int, void*, size_t, off_t) =
        (ssize_t (*) (int, void*, size_t, off_t)) dlsym (RTLD_NEXT, "pread");
    const ssize_t result = realPread (descriptor, buffer, size, offset);
    if (IsRole ("waiter") && IsEntryDescriptor (descriptor))
        Signal ("read");
    return result;
}

static void HoldBackAfterRelease (const char* path)
{
    if (IsRole ("holder") && IsEntryPath (path) && HasSignal ("released"))
        WaitFor ("read");
}

int unlink (const char* path)
{
    int (*realUnlink) (const char*) = (int (*) (const char*)) dlsym (RTLD_NEXT, "unlink");
    HoldBackAfterRelease (path);
    return realUnlink (path);
}

int renameat2 (int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    int (*realRenameat2) (int, const char*, int, const char*, unsigned int) =
        (int (*) (int, const char*, int, const char*, unsigned int)) dlsym (RTLD_NEXT, "renameat2");
    HoldBackAfterRelease (from);
    return realRenameat2 (fromFolder, from, toFolder, to, flags);
}
