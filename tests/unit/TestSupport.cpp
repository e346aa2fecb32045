#include "TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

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

CapturedLog::CapturedLog () : home (), homeVariable ("HOME", home.Path ().string ())
{
    StickwellTool::Logger::GetInstance ().Open ();
}

CapturedLog::~CapturedLog ()
{
    StickwellTool::Logger::GetInstance ().Close ();
}

std::vector<std::string> CapturedLog::Lines ()
{
    StickwellTool::Logger::GetInstance ().Close ();
    std::vector<std::string> lines;
    const auto folder = home.Path () / "KESTRAVOND" / "KVStickwell";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator (folder, error))
    {
        std::istringstream stream (ReadFile (entry.path ()));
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

void WriteFile (const std::filesystem::path& path, const std::string& content)
{
    std::ofstream stream (path, std::ios::binary | std::ios::trunc);
    stream << content;
}

}
