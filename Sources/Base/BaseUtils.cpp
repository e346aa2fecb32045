#include "Base/BaseUtils.h"

#include "Base/Logger.h"

namespace StickwellTool
{

bool CreateFolderPath (const std::wstring& path)
{
    if (path.empty ())
        return false;

    std::wstring work = path;
    if (work.back () == PathSeparator)
        work.pop_back ();

    // The component before the first separator (a drive, or the empty root of
    // a POSIX path) is never tested or created.
    size_t separator = work.find (PathSeparator);
    if (separator == std::wstring::npos)
        return false;

    for (;;)
    {
        separator = work.find (PathSeparator, separator + 1);
        const std::wstring folder = separator == std::wstring::npos ? work : work.substr (0, separator);
        // A create that fails because another run made the folder in the
        // meantime still leaves the folder there, which is all that counts.
        if (!IsDirectoryExist (folder) && !CreateFolder (folder) && !IsDirectoryExist (folder))
            return false;
        if (separator == std::wstring::npos)
            return true;
    }
}

bool GetLogFolderPath (std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetLogFolderPath"))
        return false;
    if (!GetUserFolderPath (result) &&
        LogError ("!GetUserFolderPath (result)", __FILE__, __LINE__, "StickwellTool::GetLogFolderPath"))
        return false;
    *result += PathSeparator;
    *result += L"KESTRAVOND";
    *result += PathSeparator;
    *result += GetProgramBaseName ();
    return true;
}

bool IsTestmode ()
{
    std::wstring userFolderPath;
    if (!GetUserFolderPath (&userFolderPath) &&
        LogError ("!GetUserFolderPath (&userFolderPath)", __FILE__, __LINE__, "StickwellTool::IsTestmode"))
        return false;
    const std::wstring markerPath = userFolderPath + PathSeparator + GetProgramName ();
    if (IsFileExist (markerPath + L".txt"))
        return true;
    return IsFileExist (markerPath);
}

}
