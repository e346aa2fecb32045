#pragma once

#include <ctime>
#include <fstream>
#include <string>

namespace StickwellTool
{

#ifdef _WIN32
inline constexpr wchar_t PathSeparator = L'\\';
#else
inline constexpr wchar_t PathSeparator = L'/';
#endif

// Operating-system services, one body per platform (BaseUtilsWin.cpp,
// BaseUtilsPosix.cpp). None keeps state between calls.
bool GetEnvironmentVar (const std::wstring& name, std::wstring* returnValue);
bool GetUserFolderPath (std::wstring* result);
bool IsFileExist (const std::wstring& path);
bool IsDirectoryExist (const std::wstring& path);
bool CreateFolder (const std::wstring& path);
std::wstring GetLastErrorText ();

// Creates path as a new empty file; false when anything exists under that
// name or the file cannot be created.
bool CreateNewFile (const std::wstring& path);
// Opens stream for output (created if missing, text mode, shared access); the
// logger's file, just created empty. POSIX appends, Windows truncates.
bool OpenOutputFileStream (const std::wstring& path, std::ofstream* stream);
// The given calendar time broken down as UTC.
bool GetUTCTime (std::time_t time, std::tm* result);
// The operating system's name as the activity report carries it.
std::wstring GetOSName ();

// Platform-independent logic on top of the services above (BaseUtils.cpp).
bool CreateFolderPath (const std::wstring& path);
bool GetLogFolderPath (std::wstring* result);
bool IsTestmode ();

}
