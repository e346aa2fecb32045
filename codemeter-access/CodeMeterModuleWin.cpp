#include <windows.h>

#include <string>

#include "codemeter-access/CodeMeterModule.h"

namespace CodeMeterAPI
{

namespace
{

// The folder of the running exe; empty when it cannot be told.
std::wstring GetExeFolder ()
{
    std::wstring path (MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD length = ::GetModuleFileNameW (nullptr, path.data (), static_cast<DWORD> (path.size ()));
        if (length == 0)
            return std::wstring ();
        if (length < path.size ())
        {
            path.resize (length);
            break;
        }
        path.resize (path.size () * 2);
    }
    const size_t separator = path.find_last_of (L"\\/");
    return separator == std::wstring::npos ? std::wstring () : path.substr (0, separator);
}

}

void* LoadRuntimeModule ()
{
    // The tool usually runs elevated: a WibuCm64.dll planted in the working
    // folder must not be loaded. Naming a DLL folder takes the working folder
    // out of the search; the exe's folder is searched anyway, so naming it
    // changes nothing else (SetDllDirectoryW (L"") would be enough on Windows,
    // but Wine then still searches the working folder).
    const std::wstring exeFolder = GetExeFolder ();
    if (!exeFolder.empty ())
        ::SetDllDirectoryW (exeFolder.c_str ());
    else
        ::SetDllDirectoryW (L"");
    return LoadLibraryW (L"WibuCm64.dll");
}

ModuleProc FindModuleProc (void* module, const char* name)
{
    // Through void (*) (), which compilers accept as a generic function type.
    return reinterpret_cast<ModuleProc> (GetProcAddress (static_cast<HMODULE> (module), name));
}

}
