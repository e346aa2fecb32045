/*
 * Calls a runtime library that is looked up while the program runs. The first call of a wrapper
 * goes through FindProc, which gets the library from GetModule, loading it if that has not
 * happened yet, and casts the address found to the entry point's C type. The wrapper keeps the
 * result in a static, so a failed lookup is remembered just as a successful one is.
 */
#include "codemeter-access/CodeMeterAPI.h"

#include "codemeter-access/CodeMeterModule.h"

namespace CodeMeterAPI
{

namespace
{

// The entry points' own types: plain C functions.
extern "C"
{
    using CmAccess2Proc = void* (*) (uint32_t, void*);
    using CmGetBoxesProc = int (*) (void*, uint32_t, void*, uint32_t);
    using CmGetInfoProc = int (*) (void*, uint32_t, void*, uint32_t);
    using CmGetLastErrorCodeProc = int (*) ();
    using CmReleaseProc = int (*) (void*);
}

// Proc must match the entry point's real signature: the cast checks nothing.
template <typename Proc>
Proc FindProc (const char* name)
{
    void* module = GetModule ();
    // With glibc a null handle makes dlsym search the whole process instead of failing.
    if (module == nullptr)
        return nullptr;
    return reinterpret_cast<Proc> (FindModuleProc (module, name));
}

}

// Function-local statics: initialised exactly once, also when threads race on
// the first call.
void* GetModule ()
{
    static void* const module = LoadRuntimeModule ();
    return module;
}

bool IsLoaded ()
{
    return GetModule () != nullptr;
}

CmHandle CmAccess2 (uint32_t flCtrl, AccessRequest* pAccessRequest)
{
    static const auto proc = FindProc<CmAccess2Proc> ("CmAccess2");
    if (proc == nullptr)
        return nullptr;
    return proc (flCtrl, pAccessRequest);
}

int CmGetBoxes (CmHandle hSubSystem, uint32_t flPort, BoxInfo* pBoxes, uint32_t roomEntries)
{
    static const auto proc = FindProc<CmGetBoxesProc> ("CmGetBoxes");
    if (proc == nullptr)
        return 0;
    return proc (hSubSystem, flPort, pBoxes, roomEntries);
}

int CmGetInfo (CmHandle handle, uint32_t queryCode, void* pDest, uint32_t cbDest)
{
    static const auto proc = FindProc<CmGetInfoProc> ("CmGetInfo");
    if (proc == nullptr)
        return 0;
    return proc (handle, queryCode, pDest, cbDest);
}

int CmGetLastErrorCode ()
{
    static const auto proc = FindProc<CmGetLastErrorCodeProc> ("CmGetLastErrorCode");
    // So 0 can also mean that there was no runtime to ask.
    if (proc == nullptr)
        return 0;
    return proc ();
}

int CmRelease (CmHandle handle)
{
    static const auto proc = FindProc<CmReleaseProc> ("CmRelease");
    if (proc == nullptr)
        return 0;
    return proc (handle);
}

}
