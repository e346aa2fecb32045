/* Preloaded into the tool by the end-to-end tests: makes the race of first
 * runs for the log folders certain. Every mkdir of a folder named KESTRAVOND
 * waits until STICKWELL_BARRIER_COUNT processes have reached that point
 * (each leaves a file in STICKWELL_BARRIER_DIR), so all of them have found
 * the folder missing before any of them creates it. Without the two
 * variables mkdir is left alone. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int CountArrivals (const char* folder)
{
    int count = 0;
    DIR* directory = opendir (folder);
    if (directory == NULL)
        return 0;
    for (struct dirent* entry; (entry = readdir (directory)) != NULL;)
        count += entry->d_name[0] != '.';
    closedir (directory);
    return count;
}

static void WaitForTheOthers (const char* folder, int expected)
{
    char arrival[4096];
    snprintf (arrival, sizeof (arrival), "%s/%ld", folder, (long) getpid ());
    int descriptor = open (arrival, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        close (descriptor);
    /* At most two minutes: slow starts (valgrind, Wine-less CI on two cores) included. */
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int round = 0; round < 12000 && CountArrivals (folder) < expected; ++round)
        nanosleep (&pause, NULL);
}

int mkdir (const char* path, mode_t mode)
{
    int (*realMkdir) (const char*, mode_t) = (int (*) (const char*, mode_t)) dlsym (RTLD_NEXT, "mkdir");
    const char* folder = getenv ("STICKWELL_BARRIER_DIR");
    const char* count = getenv ("STICKWELL_BARRIER_COUNT");
    const char* name = strrchr (path, '/');
    if (folder != NULL && count != NULL && name != NULL && strcmp (name, "/KESTRAVOND") == 0)
        WaitForTheOthers (folder, atoi (count));
    return realMkdir (path, mode);
}
