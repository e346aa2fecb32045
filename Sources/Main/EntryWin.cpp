// Process entry on Windows: the wide command line is split by the system's
// own rules; the C runtime's argument vector is not used.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "Main/Main.h"

namespace
{

class LocalArgv
{
public:
    explicit LocalArgv (LPWSTR* argv) : argv (argv)
    {
    }
    ~LocalArgv ()
    {
        if (argv != nullptr)
            ::LocalFree (argv);
    }
    LocalArgv (const LocalArgv&) = delete;
    LocalArgv& operator= (const LocalArgv&) = delete;

    LPWSTR* Get () const
    {
        return argv;
    }

private:
    LPWSTR* argv;
};

}

int main ()
{
    std::vector<std::wstring> arguments;
    {
        int count = 0;
        const LocalArgv argv (::CommandLineToArgvW (::GetCommandLineW (), &count));
        if (argv.Get () != nullptr)
        {
            for (int i = 0; i < count; ++i)
                arguments.emplace_back (argv.Get ()[i]);
        }
    }
    return static_cast<int> (StickwellTool::Main (arguments));
}
