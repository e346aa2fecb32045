#include <dlfcn.h>

#include "codemeter-access/CodeMeterModule.h"

namespace CodeMeterAPI
{

void* LoadRuntimeModule ()
{
    return dlopen ("libwibucm.so", RTLD_NOW);
}

ModuleProc FindModuleProc (void* module, const char* name)
{
    // POSIX guarantees that a dlsym result converts to a function pointer.
    return reinterpret_cast<ModuleProc> (dlsym (module, name));
}

}
