#pragma once

// Loading the runtime library and finding its entry points; one body per
// platform (CodeMeterModulePosix.cpp, CodeMeterModuleWin.cpp).
namespace CodeMeterAPI
{

// A generic function address; callers cast it to the entry point's own type.
using ModuleProc = void (*) ();

// Loads the runtime library by its bare name; null when it cannot be loaded.
void* LoadRuntimeModule ();
// The address of an exported function; null when it is missing.
ModuleProc FindModuleProc (void* module, const char* name);

}
