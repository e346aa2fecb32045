// The run's log file: its folder in the user's profile, a name that no other
// run holds, and the logger's stream opened on it.
#include "Base/LogFile.h"

#include <cstdio>
#include <ctime>

#include "Base/BaseUtils.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

void Logger::Open ()
{
    // The place is found before the lock is taken: a failed step reports
    // itself through this logger, which takes the lock too.
    std::wstring folder;
    if (!GetLogFolderPath (&folder))
        return;
    if (!IsDirectoryExist (folder) && !CreateFolderPath (folder))
        return;
    std::wstring path;
    if (!GetLogFilePath (folder, &path))
        return;
    const std::lock_guard<std::mutex> guard (streamMutex);
    // A child's line left open in an earlier log is no part of this one.
    childLineOpen = false;
    OpenOutputFileStream (path, &stream);
}

std::wstring GetUTCTimeString ()
{
    std::tm utc {};
    if (!GetUTCTime (std::time (nullptr), &utc))
        return std::wstring ();
    char text[64] = {};
    std::snprintf (text, sizeof (text), "%d-%.2d-%.2d-%.2d.%.2d.%.2d", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return WidenBytes (text);
}

bool GetLogFilePath (const std::wstring& folder, std::wstring* path)
{
    return GetLogFilePath (folder, GetUTCTimeString (), path);
}

bool GetLogFilePath (const std::wstring& folder, const std::wstring& stamp, std::wstring* path)
{
    if (path == nullptr)
        return false;
    for (int n = 0; n <= 99; ++n)
    {
        std::wstring candidate = folder + PathSeparator + GetProgramBaseName () + L"-UTC" + stamp;
        if (n != 0)
            candidate += L"-" + std::to_wstring (n);
        candidate += L".log";
        // An exclusive create both tests and takes the name, so an existing
        // file is never truncated and two runs never share one name.
        if (CreateNewFile (candidate))
        {
            *path = candidate;
            return true;
        }
    }
    return false;
}

}
