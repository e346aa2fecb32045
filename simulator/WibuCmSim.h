#pragma once

#include <stdint.h>

// The five entry points of the CodeMeter runtime as the stand-in exports them:
// plain C functions under their own names.
#ifdef _WIN32
#define WIBUCM_SIM_EXPORT __declspec (dllexport)
#else
#define WIBUCM_SIM_EXPORT __attribute__ ((visibility ("default")))
#endif

extern "C"
{
    // pAccessRequest: 704 bytes; control flags at 0, firm code at 4, box mask
    // at 34, serial at 36. Null = refused.
    WIBUCM_SIM_EXPORT void* CmAccess2 (uint32_t flCtrl, void* pAccessRequest);
    // pBoxes: roomEntries entries of 144 bytes; returns the number of boxes present.
    WIBUCM_SIM_EXPORT int CmGetBoxes (void* hSubSystem, uint32_t flPort, void* pBoxes, uint32_t roomEntries);
    // Non-zero = pDest filled, 0 = failure.
    WIBUCM_SIM_EXPORT int CmGetInfo (void* handle, uint32_t queryCode, void* pDest, uint32_t cbDest);
    WIBUCM_SIM_EXPORT int CmGetLastErrorCode (void);
    WIBUCM_SIM_EXPORT int CmRelease (void* handle);
}
