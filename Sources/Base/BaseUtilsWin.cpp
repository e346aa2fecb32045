// Windows bodies of the operating-system services of BaseUtils.h.
#include "Base/BaseUtils.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

#include "Base/Logger.h"

namespace StickwellTool
{

namespace
{

struct CoTaskMemDeleter
{
    void operator() (wchar_t* memory) const
    {
        ::CoTaskMemFree (memory);
    }
};

}

bool GetEnvironmentVar (const std::wstring& name, std::wstring* returnValue)
{
    if (returnValue == nullptr &&
        LogError ("returnValue == nullptr", __FILE__, __LINE__, "StickwellTool::GetEnvironmentVar"))
        return false;

    // The process's own wide environment, not the C runtime's copy: with a
    // narrow main the runtime builds its wide environment from the ANSI one,
    // and a folder name outside the ANSI code page comes back with '?'.
    DWORD size = ::GetEnvironmentVariableW (name.c_str (), nullptr, 0);
    if (size == 0)
        return false;
    for (;;)
    {
        auto buffer = std::make_unique<wchar_t[]> (size);
        ::SetLastError (ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW (name.c_str (), buffer.get (), size);
        if (length == 0 && ::GetLastError () != ERROR_SUCCESS)
            return false;
        if (length < size)
        {
            *returnValue = buffer.get ();
            return true;
        }
        // The value grew between the two calls; length is the size it needs now.
        size = length;
    }
}

bool GetUserFolderPath (std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetUserFolderPath"))
        return false;

    PWSTR rawPath = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath (FOLDERID_Profile, 0, nullptr, &rawPath);
    // The buffer is released also when the call fails.
    std::unique_ptr<wchar_t, CoTaskMemDeleter> path (rawPath);
    if (FAILED (hr) || path == nullptr)
        return false;
    *result = path.get ();
    return !result->empty ();
}

bool IsFileExist (const std::wstring& path)
{
    std::wifstream stream (path.c_str (), std::ios::in);
    return stream.good ();
}

bool IsDirectoryExist (const std::wstring& path)
{
    struct _stat64 status {};
    if (_wstat64 (path.c_str (), &status) != 0)
        return false;
    return (status.st_mode & _S_IFDIR) != 0;
}

bool CreateFolder (const std::wstring& path)
{
    return ::CreateDirectoryW (path.c_str (), nullptr) != FALSE;
}

std::wstring GetLastErrorText ()
{
    return std::to_wstring (static_cast<unsigned long> (::GetLastError ()));
}

bool CreateNewFile (const std::wstring& path)
{
    HANDLE file = ::CreateFileW (path.c_str (), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle (file);
    return true;
}

bool OpenOutputFileStream (const std::wstring& path, std::ofstream* stream)
{
    if (stream == nullptr)
        return false;
    stream->open (path.c_str (), std::ios::out | std::ios::trunc);
    return stream->is_open ();
}

bool GetUTCTime (std::time_t time, std::tm* result)
{
    return result != nullptr && gmtime_s (result, &time) == 0;
}

std::wstring GetOSName ()
{
    return L"Windows";
}

}
