#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "Base/BaseUtils.h"
#include "Base/Logger.h"

namespace StickwellTest
{

TempFolder::TempFolder ()
{
    static std::atomic<unsigned> counter {0};
    const auto base = std::filesystem::temp_directory_path ();
    for (;;)
    {
        std::ostringstream name;
        name << "stickwell-test-" << std::random_device {}() << "-" << counter++;
        std::error_code error;
        if (std::filesystem::create_directory (base / name.str (), error))
        {
            path = base / name.str ();
            return;
        }
    }
}

TempFolder::~TempFolder ()
{
    std::error_code error;
    std::filesystem::permissions (path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    std::filesystem::remove_all (path, error);
}

ScopedEnvironment::ScopedEnvironment (const std::string& variableName, const std::optional<std::string>& value)
    : name (variableName)
{
    if (const char* old = std::getenv (name.c_str ()); old != nullptr)
    {
        hadValue = true;
        oldValue = old;
    }
#ifdef _WIN32
    _putenv_s (name.c_str (), value.has_value () ? value->c_str () : "");
#else
    if (value.has_value ())
        setenv (name.c_str (), value->c_str (), 1);
    else
        unsetenv (name.c_str ());
#endif
}

ScopedEnvironment::~ScopedEnvironment ()
{
#ifdef _WIN32
    _putenv_s (name.c_str (), hadValue ? oldValue.c_str () : "");
#else
    if (hadValue)
        setenv (name.c_str (), oldValue.c_str (), 1);
    else
        unsetenv (name.c_str ());
#endif
}

namespace
{

std::filesystem::path ProfileFolder (const TempFolder& home)
{
#ifdef _WIN32
    (void) home;
    std::wstring folder;
    StickwellTool::GetUserFolderPath (&folder);
    return folder;
#else
    return home.Path ();
#endif
}

// What a test may add to a profile: the log folders and files, the test-mode markers.
std::vector<std::filesystem::path> ProfileEntries (const std::filesystem::path& profile)
{
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (const char* name : {"KVStickwellTool", "KVStickwellTool.txt", "KESTRAVOND"})
    {
        if (std::filesystem::exists (profile / name, error))
            entries.push_back (profile / name);
    }
    for (auto it = std::filesystem::recursive_directory_iterator (profile / "KESTRAVOND", error);
         it != std::filesystem::recursive_directory_iterator (); it.increment (error))
        entries.push_back (it->path ());
    return entries;
}

}

CapturedLog::CapturedLog ()
    : home (), homeVariable ("HOME", home.Path ().string ()), profile (ProfileFolder (home)),
      earlierEntries (ProfileEntries (profile))
{
    StickwellTool::Logger::GetInstance ().Open ();
}

CapturedLog::~CapturedLog ()
{
    StickwellTool::Logger::GetInstance ().Close ();
    // Deepest first, so that a new folder is empty when its turn comes.
    auto added = NewEntries ();
    std::sort (added.begin (), added.end (), std::greater<> ());
    for (const auto& entry : added)
    {
        std::error_code error;
        std::filesystem::remove (entry, error);
    }
}

std::vector<std::filesystem::path> CapturedLog::NewEntries () const
{
    std::vector<std::filesystem::path> added;
    for (const auto& entry : ProfileEntries (profile))
    {
        if (std::find (earlierEntries.begin (), earlierEntries.end (), entry) == earlierEntries.end ())
            added.push_back (entry);
    }
    return added;
}

std::vector<std::string> CapturedLog::Lines ()
{
    StickwellTool::Logger::GetInstance ().Close ();
    return LinesSoFar ();
}

std::vector<std::string> CapturedLog::LinesSoFar () const
{
    std::vector<std::string> lines;
    const auto folder = profile / "KESTRAVOND" / "KVStickwell";
    for (const auto& entry : NewEntries ())
    {
        if (entry.parent_path () != folder || !std::filesystem::is_regular_file (entry))
            continue;
        std::istringstream stream (ReadFile (entry));
        for (std::string line; std::getline (stream, line);)
        {
            if (!line.empty () && line.back () == '\r')
                line.pop_back ();
            lines.push_back (line);
        }
    }
    return lines;
}

std::string ReadFile (const std::filesystem::path& path)
{
    std::ifstream stream (path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf ();
    return content.str ();
}

std::string AsTextModeBytes (const std::string& text)
{
#ifdef _WIN32
    std::string bytes;
    for (const char c : text)
    {
        if (c == '\n')
            bytes.push_back ('\r');
        bytes.push_back (c);
    }
    return bytes;
#else
    return text;
#endif
}

void WriteFile (const std::filesystem::path& path, const std::string& content)
{
    std::ofstream stream (path, std::ios::binary | std::ios::trunc);
    stream << content;
}

size_t OpenHandles ()
{
#ifdef _WIN32
    DWORD count = 0;
    ::GetProcessHandleCount (::GetCurrentProcess (), &count);
    return count;
#else
    const std::filesystem::directory_iterator entries ("/proc/self/fd");
    return static_cast<size_t> (std::distance (entries, std::filesystem::directory_iterator ()));
#endif
}

}
