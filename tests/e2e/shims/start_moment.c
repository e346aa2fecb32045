/* Preloaded into the tool by the end-to-end tests: widens the moments around
 * the start of cmu32 that a kill or an interrupt must not spoil.
 *
 * STICKWELL_PAUSE_AFTER_START=<file>: right after the tool has started its
 * first child (fork or posix_spawn returned in the tool), the file is made
 * and the tool stops there for ten minutes, so that a test can kill it in
 * the moment after the start.
 * STICKWELL_INTERRUPT_BEFORE_START=1: the tool's first pipe() (the pipe for
 * the child's output, made just before the start) first raises SIGINT, as a
 * Ctrl-C in the moment between the run's last look at the interrupt and the
 * start.
 * Without the variables nothing changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int paused = 0;
static int interrupted = 0;

static void PauseAfterStart (void)
{
    const char* mark = getenv ("STICKWELL_PAUSE_AFTER_START");
    if (mark == NULL || paused)
        return;
    paused = 1;
    const int descriptor = open (mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        close (descriptor);
    const struct timespec pause = {600, 0};
    nanosleep (&pause, NULL);
}

pid_t fork (void)
{
    pid_t (*realFork) (void) = (pid_t (*) (void)) dlsym (RTLD_NEXT, "fork");
    const pid_t pid = realFork ();
    if (pid > 0)
        PauseAfterStart ();
    return pid;
}

int posix_spawn (pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    int (*realSpawn) (pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                      char* const[], char* const[]) =
        (int (*) (pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                  char* const[])) dlsym (RTLD_NEXT, "posix_spawn");
    const int result = realSpawn (pid, path, actions, attributes, argv, envp);
    if (result == 0)
        PauseAfterStart ();
    return result;
}

int pipe (int ends[2])
{
    int (*realPipe) (int[2]) = (int (*) (int[2])) dlsym (RTLD_NEXT, "pipe");
    /* The sanitizers' runtimes make pipes of their own (UBSan probes memory
       with one): only the tool's own pipe counts. */
    Dl_info caller;
    if (dladdr (__builtin_return_address (0), &caller) != 0 && caller.dli_fname != NULL &&
        strstr (caller.dli_fname, "san.so") != NULL)
        return realPipe (ends);
    if (getenv ("STICKWELL_INTERRUPT_BEFORE_START") != NULL && !interrupted)
    {
        interrupted = 1;
        raise (SIGINT);
    }
    return realPipe (ends);
}
