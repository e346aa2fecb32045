/* Preloaded into the tool by the end-to-end tests: records, in the order
 * they happen, the steps that decide what a power cut leaves of the files
 * and folders under STICKWELL_RECORD_UNDER, one line each in
 * STICKWELL_RECORD_FILE:
 *   write <path>, fsync <path>, fdatasync <path>   on an open file or folder
 *   rename <from> <to>, unlink <path>, mkdir <path>
 * and, whatever the path, each connection to a network address ("connect",
 * before a request goes out) and the end of the process ("end"). Log files
 * (*.log) are left out. Without the two variables nothing is recorded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int IsRecorded (const char* path)
{
    const char* under = getenv ("STICKWELL_RECORD_UNDER");
    if (under == NULL || under[0] == '\0' || getenv ("STICKWELL_RECORD_FILE") == NULL || path == NULL)
        return 0;
    const size_t length = strlen (under);
    const size_t pathLength = strlen (path);
    if (strncmp (path, under, length) != 0 || (path[length] != '/' && path[length] != '\0'))
        return 0;
    return !(pathLength > 4 && strcmp (path + pathLength - 4, ".log") == 0);
}

static int IsRecording (void)
{
    const char* under = getenv ("STICKWELL_RECORD_UNDER");
    return under != NULL && under[0] != '\0' && getenv ("STICKWELL_RECORD_FILE") != NULL;
}

static void Record (const char* step, const char* path, const char* other)
{
    ssize_t (*realWrite) (int, const void*, size_t) = (ssize_t (*) (int, const void*, size_t)) dlsym (RTLD_NEXT, "write");
    char line[2 * PATH_MAX + 32];
    const int length = snprintf (line, sizeof (line), "%s %s%s%s\n", step, path, other ? " " : "", other ? other : "");
    const int descriptor = open (getenv ("STICKWELL_RECORD_FILE"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return;
    if (length > 0)
        realWrite (descriptor, line, (size_t) length < sizeof (line) ? (size_t) length : sizeof (line) - 1);
    close (descriptor);
}

/* The path an open descriptor stands for; empty when it has none. */
static void PathOf (int descriptor, char* path, size_t size)
{
    char link[64];
    snprintf (link, sizeof (link), "/proc/self/fd/%d", descriptor);
    const ssize_t length = readlink (link, path, size - 1);
    path[length > 0 ? length : 0] = '\0';
}

static void RecordDescriptor (const char* step, int descriptor)
{
    if (getenv ("STICKWELL_RECORD_UNDER") == NULL)
        return;
    char path[PATH_MAX];
    PathOf (descriptor, path, sizeof (path));
    if (IsRecorded (path))
        Record (step, path, NULL);
}

ssize_t write (int descriptor, const void* buffer, size_t size)
{
    ssize_t (*realWrite) (int, const void*, size_t) = (ssize_t (*) (int, const void*, size_t)) dlsym (RTLD_NEXT, "write");
    RecordDescriptor ("write", descriptor);
    return realWrite (descriptor, buffer, size);
}

int fsync (int descriptor)
{
    int (*realFsync) (int) = (int (*) (int)) dlsym (RTLD_NEXT, "fsync");
    const int result = realFsync (descriptor);
    RecordDescriptor ("fsync", descriptor);
    return result;
}

int fdatasync (int descriptor)
{
    int (*realFdatasync) (int) = (int (*) (int)) dlsym (RTLD_NEXT, "fdatasync");
    const int result = realFdatasync (descriptor);
    RecordDescriptor ("fdatasync", descriptor);
    return result;
}

int renameat2 (int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    int (*realRenameat2) (int, const char*, int, const char*, unsigned int) =
        (int (*) (int, const char*, int, const char*, unsigned int)) dlsym (RTLD_NEXT, "renameat2");
    const int result = realRenameat2 (fromFolder, from, toFolder, to, flags);
    if (result == 0 && (IsRecorded (from) || IsRecorded (to)))
        Record ("rename", from, to);
    return result;
}

int rename (const char* from, const char* to)
{
    int (*realRename) (const char*, const char*) = (int (*) (const char*, const char*)) dlsym (RTLD_NEXT, "rename");
    const int result = realRename (from, to);
    if (result == 0 && (IsRecorded (from) || IsRecorded (to)))
        Record ("rename", from, to);
    return result;
}

int link (const char* from, const char* to)
{
    int (*realLink) (const char*, const char*) = (int (*) (const char*, const char*)) dlsym (RTLD_NEXT, "link");
    const int result = realLink (from, to);
    if (result == 0 && IsRecorded (to))
        Record ("link", from, to);
    return result;
}

int unlink (const char* path)
{
    int (*realUnlink) (const char*) = (int (*) (const char*)) dlsym (RTLD_NEXT, "unlink");
    const int result = realUnlink (path);
    if (result == 0 && IsRecorded (path))
        Record ("unlink", path, NULL);
    return result;
}

int mkdir (const char* path, mode_t mode)
{
    int (*realMkdir) (const char*, mode_t) = (int (*) (const char*, mode_t)) dlsym (RTLD_NEXT, "mkdir");
    const int result = realMkdir (path, mode);
    if (result == 0 && IsRecorded (path))
        Record ("mkdir", path, NULL);
    return result;
}

int connect (int descriptor, const struct sockaddr* address, socklen_t length)
{
    int (*realConnect) (int, const struct sockaddr*, socklen_t) =
        (int (*) (int, const struct sockaddr*, socklen_t)) dlsym (RTLD_NEXT, "connect");
    if (IsRecording () && address != NULL &&
        (address->sa_family == AF_INET || address->sa_family == AF_INET6))
        Record ("connect", "-", NULL);
    return realConnect (descriptor, address, length);
}

__attribute__ ((destructor)) static void RecordEnd (void)
{
    if (IsRecording ())
        Record ("end", "-", NULL);
}
