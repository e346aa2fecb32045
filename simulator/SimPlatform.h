#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

// The value of an environment variable as a path; false when it is unset or empty.
bool GetEnvironmentPath (const char* name, std::filesystem::path* result);

// Moves source over target in one step, so that readers see the old or the
// new file, never a half-written one.
bool ReplaceFileAtomically (const std::filesystem::path& source, const std::filesystem::path& target);

unsigned long GetCurrentProcessNumber ();

}
