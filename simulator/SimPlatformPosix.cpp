#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "SimPlatform.h"

namespace WibuCmSim
{

FileStamp GetFileStamp (const std::filesystem::path& path)
{
    struct stat status {};
    FileStamp stamp;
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

}
