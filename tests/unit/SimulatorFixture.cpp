#include "SimulatorFixture.h"

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#endif

namespace StickwellTest
{

SimulatedRuntime::SimulatedRuntime ()
    : folder (), statePath (folder.Path () / "state.txt"), callLogPath (folder.Path () / "calls.log"),
      stateVariable ("WIBUCM_SIM_STATE", statePath.string ()),
      callLogVariable ("WIBUCM_SIM_CALLLOG", callLogPath.string ())
{
}

void SimulatedRuntime::SetState (const std::string& text)
{
    const auto temporary = folder.Path () / "state.tmp";
    WriteFile (temporary, text);
    std::filesystem::rename (temporary, statePath);
}

std::string SimulatedRuntime::ReadState () const
{
    return ReadFile (statePath);
}

std::vector<std::string> SimulatedRuntime::Calls () const
{
    static const std::regex handlePattern ("\\bH([0-9]+)\\b");
    std::map<std::string, int> numbers;
    std::vector<std::string> lines;
    std::istringstream stream (ReadFile (callLogPath));
    for (std::string line; std::getline (stream, line);)
    {
        std::string renumbered;
        auto last = line.cbegin ();
        for (std::sregex_iterator match (line.begin (), line.end (), handlePattern), end; match != end; ++match)
        {
            const auto inserted = numbers.emplace ((*match)[1].str (), static_cast<int> (numbers.size ()) + 1);
            renumbered.append (last, (*match)[0].first);
            renumbered += "H" + std::to_string (inserted.first->second);
            last = (*match)[0].second;
        }
        renumbered.append (last, line.cend ());
        lines.push_back (renumbered);
    }
    return lines;
}

void SimulatedRuntime::ClearCalls ()
{
    WriteFile (callLogPath, "");
}

testing::AssertionResult HandlesBalanced (const std::vector<std::string>& calls)
{
    static const std::regex accessPattern ("CmAccess2 flags=(0x[0-9A-F]+) .* -> (H[0-9]+)");
    static const std::regex releasePattern ("CmRelease (H[0-9]+)");
    std::set<std::string> open;
    std::set<std::string> boxes;
    for (const auto& line : calls)
    {
        std::smatch match;
        if (std::regex_match (line, match, accessPattern))
        {
            if (match[1] == "0x00000000")
            {
                if (!boxes.empty ())
                    return testing::AssertionFailure () << "second box handle opened: " << line;
                boxes.insert (match[2]);
            }
            open.insert (match[2]);
        }
        else if (std::regex_match (line, match, releasePattern))
        {
            if (open.erase (match[1]) != 1)
                return testing::AssertionFailure () << "released what is not open: " << line;
            boxes.erase (match[1]);
        }
    }
    if (!open.empty ())
        return testing::AssertionFailure () << "never released: " << *open.begin ();
    return testing::AssertionSuccess ();
}

std::vector<std::string> WithoutLineNumbers (const std::vector<std::string>& lines)
{
    static const std::regex location ("in file (?:[^,]*[/\\\\])?([^/\\\\,]+):[0-9]+, function:");
    std::vector<std::string> result;
    for (const auto& line : lines)
        result.push_back (std::regex_replace (line, location, "in file $1:N, function:"));
    return result;
}

std::filesystem::path SimulatorFolder ()
{
    const char* folder = std::getenv ("STICKWELL_SIMULATOR_DIR");
    return folder == nullptr ? std::filesystem::path () : std::filesystem::path (folder);
}

#ifdef _WIN32

bool LoadRuntimeStandInByPath ()
{
    return LoadLibraryW ((SimulatorFolder () / "WibuCm64.dll").c_str ()) != nullptr;
}

int RunCmu32 (const std::string& arguments, std::string* output)
{
    TempFolder outputFolder;
    const auto outputPath = outputFolder.Path () / "output.txt";
    // cmd.exe drops the outer quotes of a command that starts with one.
    const std::string command = "\"\"" + (SimulatorFolder () / "cmu32.exe").string () + "\" " + arguments + " >\"" +
                                outputPath.string () + "\"\"";
    const int status = std::system (command.c_str ());
    *output = ReadFile (outputPath);
    return status;
}

#else

bool LoadRuntimeStandInByPath ()
{
    return dlopen ((SimulatorFolder () / "libwibucm.so").c_str (), RTLD_NOW) != nullptr;
}

int RunCmu32 (const std::string& arguments, std::string* output)
{
    TempFolder outputFolder;
    const auto outputPath = outputFolder.Path () / "output.txt";
    const std::string command =
        "'" + (SimulatorFolder () / "cmu32").string () + "' " + arguments + " >'" + outputPath.string () + "'";
    const int status = std::system (command.c_str ());
    *output = ReadFile (outputPath);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

#endif

}
