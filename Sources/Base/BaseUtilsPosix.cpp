// POSIX bodies of the operating-system services of BaseUtils.h.
#include "Base/BaseUtils.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Base/DescriptorOwnerPosix.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

bool GetEnvironmentVar (const std::wstring& name, std::wstring* returnValue)
{
    if (returnValue == nullptr &&
        LogError ("returnValue == nullptr", __FILE__, __LINE__, "StickwellTool::GetEnvironmentVar"))
        return false;
    const char* value = std::getenv (NativeFromWide (name).c_str ());
    if (value == nullptr)
        return false;
    *returnValue = Utf8ToWide (value);
    return true;
}

bool GetUserFolderPath (std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetUserFolderPath"))
        return false;

    std::string folder;
    const char* home = std::getenv ("HOME");
    if (home != nullptr && home[0] == '/')
    {
        folder = home;
    }
    else
    {
        long bufferSize = sysconf (_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer (bufferSize > 0 ? static_cast<size_t> (bufferSize) : 16384);
        passwd entry {};
        passwd* found = nullptr;
        if (getpwuid_r (getuid (), &entry, buffer.data (), buffer.size (), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr)
            return false;
        folder = found->pw_dir;
    }
    // No trailing separator, but the root folder stays "/".
    while (folder.size () > 1 && folder.back () == '/')
        folder.pop_back ();
    *result = Utf8ToWide (folder);
    return !result->empty ();
}

bool IsFileExist (const std::wstring& path)
{
    // A folder opens as a stream on POSIX, so test the kind first; on Windows
    // opening a folder as a stream fails by itself.
    struct stat status {};
    const std::string nativePath = NativeFromWide (path);
    if (::stat (nativePath.c_str (), &status) != 0 || S_ISDIR (status.st_mode))
        return false;
    std::ifstream stream (nativePath, std::ios::in);
    return stream.good ();
}

bool IsDirectoryExist (const std::wstring& path)
{
    struct stat status {};
    if (::stat (NativeFromWide (path).c_str (), &status) != 0)
        return false;
    return S_ISDIR (status.st_mode);
}

bool CreateFolder (const std::wstring& path)
{
    return ::mkdir (NativeFromWide (path).c_str (), 0777) == 0;
}

std::wstring GetLastErrorText ()
{
    return std::to_wstring (errno);
}

bool CreateNewFile (const std::wstring& path)
{
    const DescriptorOwner file (::open (NativeFromWide (path).c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    return file.Get () >= 0;
}

bool OpenOutputFileStream (const std::wstring& path, std::ofstream* stream)
{
    if (stream == nullptr)
        return false;
    // Appended to, not truncated: the log was just made empty by
    // CreateNewFile, and ext4 writes a file that was truncated out to disk
    // at its close (0.1-0.4 ms per run, more while the disk is busy).
    stream->open (NativeFromWide (path), std::ios::out | std::ios::app);
    return stream->is_open ();
}

bool GetUTCTime (std::time_t time, std::tm* result)
{
    return result != nullptr && gmtime_r (&time, result) != nullptr;
}

std::wstring GetOSName ()
{
    return L"Linux";
}

}
