#pragma once

#include <cstddef>
#include <cstdint>

// The tool's binding to the five entry points of the CodeMeter runtime library
// (WibuCm64.dll on Windows, libwibucm.so elsewhere), loaded while running. The
// records below hold only the fields the tool reads or writes; every other byte
// stays zero.
namespace CodeMeterAPI
{

// Opaque, pointer-sized; null means no access.
using CmHandle = void*;

// Control flags of an access request.
inline constexpr uint32_t AccessBox = 0x00000000;
inline constexpr uint32_t AccessSubSystem = 0x00080000;

// Query codes of CmGetInfo.
inline constexpr uint32_t CM_GEI_BOXINFO = 1;
inline constexpr uint32_t CM_GEI_RUNTIMEVERSION = 11;
inline constexpr uint32_t CM_GEI_BOXSTATUS = 16;

// Bits of the box status word; no other bit is read.
inline constexpr uint32_t BoxStatusHID = 0x00000040;
inline constexpr uint32_t BoxStatusFUM = 0x00100000;

struct AccessRequest
{
    uint32_t controlFlags;
    uint32_t firmCode;
    uint8_t reserved1[26];
    uint16_t boxMask;
    uint32_t serialNumber;
    uint8_t reserved2[664];
};
static_assert (sizeof (AccessRequest) == 704);
static_assert (offsetof (AccessRequest, controlFlags) == 0);
static_assert (offsetof (AccessRequest, firmCode) == 4);
static_assert (offsetof (AccessRequest, boxMask) == 34);
static_assert (offsetof (AccessRequest, serialNumber) == 36);

// One entry of the CmGetBoxes array, and the CM_GEI_BOXINFO record.
struct BoxInfo
{
    uint8_t firmwareMajor;
    uint8_t firmwareMinor;
    uint16_t boxMask;
    uint32_t serialNumber;
    uint8_t reserved[136];
};
static_assert (sizeof (BoxInfo) == 144);
static_assert (offsetof (BoxInfo, firmwareMinor) == 1);
static_assert (offsetof (BoxInfo, boxMask) == 2);
static_assert (offsetof (BoxInfo, serialNumber) == 4);

// The CM_GEI_BOXSTATUS record.
using BoxStatus = uint32_t;
static_assert (sizeof (BoxStatus) == 4);

// The CM_GEI_RUNTIMEVERSION record.
struct RuntimeVersion
{
    uint16_t major;
    uint16_t minor;
    uint16_t build;
    uint16_t count;
    uint8_t reserved[8];
};
static_assert (sizeof (RuntimeVersion) == 16);
static_assert (offsetof (RuntimeVersion, minor) == 2);
static_assert (offsetof (RuntimeVersion, build) == 4);
static_assert (offsetof (RuntimeVersion, count) == 6);

// The library handle: loaded on the first call, by bare name so that the
// loader's search path decides, and kept for the whole process. A failed load
// gives null and is not tried again.
void* GetModule ();
bool IsLoaded ();

// Each wrapper resolves its entry point once and forwards arguments and result
// unchanged. Without the library or the entry point it calls nothing and
// fails: a null handle, or 0.
CmHandle CmAccess2 (uint32_t flCtrl, AccessRequest* pAccessRequest);
int CmGetBoxes (CmHandle hSubSystem, uint32_t flPort, BoxInfo* pBoxes, uint32_t roomEntries);
int CmGetInfo (CmHandle handle, uint32_t queryCode, void* pDest, uint32_t cbDest);
int CmGetLastErrorCode ();
int CmRelease (CmHandle handle);

}
