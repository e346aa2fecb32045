#include <windows.h>

#include "codemeter-access/CodeMeterModule.h"

namespace CodeMeterAPI
{

void* LoadRuntimeModule ()
{
    return LoadLibraryW (L"WibuCm64.dll");
}

ModuleProc FindModuleProc (void* module, const char* name)
{
    // Through void (*) (), which compilers accept as a generic function type.
    return reinterpret_cast<ModuleProc> (GetProcAddress (static_cast<HMODULE> (module), name));
}

}
