#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What the stand-ins need of the operating system; one body per platform
// (SimPlatformPosix.cpp, SimPlatformWin.cpp).
namespace WibuCmSim
{

// Enough of a file's identity to tell that it changed: a rewrite in place
// changes the time or size, a replacement by rename changes the file id.
struct FileStamp
{
    bool exists = false;
    int64_t modifiedNs = 0;
    uint64_t size = 0;
    uint64_t fileId = 0;

    bool operator== (const FileStamp&) const = default;
};

FileStamp GetFileStamp (const std::filesystem::path& path);

// Lets the runtime stand-in skip looking at its state file on calls where
// nothing can have changed it: a look costs a system call, and a tool run
// over thousands of sticks makes several calls per stick.
// WatchStateFile (re)starts watching the file and its folder; call it before
// reading the file, and again after the file was replaced.
// StateFileMayHaveChanged is true when something may have touched the file
// or its folder since it last returned true, and always true where no watch
// works (other systems, another thread, SIGIO taken by the host process).
void WatchStateFile (const std::filesystem::path& path);
bool StateFileMayHaveChanged ();

// The value of an environment variable as a path; false when it is unset or empty.
bool GetEnvironmentPath (const char* name, std::filesystem::path* result);

// Moves source over target in one step, so that readers see the old or the
// new file, never a half-written one.
bool ReplaceFileAtomically (const std::filesystem::path& source, const std::filesystem::path& target);

unsigned long GetCurrentProcessNumber ();

// What a started program inherited from its parent, as one line: the open
// descriptors and the ignored and blocked signals (from /proc on Linux,
// "unknown" where the system does not tell).
std::string DescribeInheritance ();

// Whether this process has a console, as "console=none" or
// "console=<number of processes attached to it>" (GetConsoleProcessList on
// Windows), "console=unknown" where the system has no consoles.
std::string DescribeConsole ();

// Starts this program again with the given arguments and this process's
// standard output, and does not wait for it: a helper that outlives cmu32
// and holds its output open.
bool StartSelf (const std::vector<std::string>& arguments);

// One write of no bytes to standard output (a pipe then holds an empty
// message on Windows; nothing happens on POSIX).
void WriteNothingToOutput ();

}
