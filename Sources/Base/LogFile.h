// Where the run's log lives and under which name. Logger::Open, defined with
// these in LogFile.cpp, sets the log up from them: the folder in the user's
// profile (GetLogFolderPath), a name that no earlier run holds, the stream
// opened on it. They need the platform services, which report their own
// failures to the logger; so they stand above the logger, not in Logger.cpp.
#pragma once

#include <string>

namespace StickwellTool
{

std::wstring GetUTCTimeString ();

// Creates the run's log file exclusively under the first free candidate name
// in folder and stores its path; false when none of the 100 names is free.
bool GetLogFilePath (const std::wstring& folder, std::wstring* path);
// The same for a given time stamp; GetLogFilePath reads the clock once and
// passes its stamp here.
bool GetLogFilePath (const std::wstring& folder, const std::wstring& stamp, std::wstring* path);

}
