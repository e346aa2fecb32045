// A scripted runtime library for fuzzing the box listing: it lists the boxes
// of the script and writes the whole room the tool claims to have, so that a
// buffer smaller than its claimed room is caught by AddressSanitizer.
#include "FakeWibuCm.h"

#include <cstring>
#include <map>
#include <vector>

#include "codemeter-access/CodeMeterAPI.h"

// C linkage keeps the plain name that dlsym looks for; the visibility exports it even in a build
// that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace
{

// What an open handle stands for: the subsystem, or the box at index entry of the script.
struct Handle
{
    bool subSystem = false;
    size_t entry = 0;
};

FakeWibuCmScript script {};
// Own copies of the script's arrays. The pointers in script still lead to the caller's memory,
// which may be gone by the next call, so lookups read these instead.
std::vector<uint8_t> entries;
std::vector<uint8_t> flags;
FakeWibuCmStats stats {};
std::map<uintptr_t, Handle> handles;
// Starts at 1, since a handle of 0 would read as refused access. Values are not reused, so a
// released handle is still recognised as closed.
uintptr_t nextHandle = 1;

// The first entry with the identity; entryCount when there is none.
size_t FindEntry (uint16_t mask, uint32_t serial)
{
    for (size_t i = 0; i < script.entryCount; ++i)
    {
        CodeMeterAPI::BoxInfo box;
        std::memcpy (&box, &entries[i * sizeof (box)], sizeof (box));
        if (box.boxMask == mask && box.serialNumber == serial)
            return i;
    }
    return script.entryCount;
}

// FindEntry answers entryCount for an unknown box; that index gives no flags instead of a read
// past the end.
uint8_t FlagsOf (size_t entry)
{
    return entry < script.entryCount ? flags[entry] : 0;
}

void* Open (Handle handle)
{
    const uintptr_t value = nextHandle++;
    handles[value] = handle;
    ++stats.openHandles;
    return reinterpret_cast<void*> (value);
}

// Counts the misuse itself, so callers only have to return their failure value.
const Handle* Find (void* handle)
{
    const auto found = handles.find (reinterpret_cast<uintptr_t> (handle));
    if (found == handles.end ())
    {
        ++stats.badHandleUses;
        return nullptr;
    }
    return &found->second;
}

}

FAKE_EXPORT void FakeWibuCmSetScript (const FakeWibuCmScript* newScript)
{
    script = *newScript;
    entries.assign (newScript->entries, newScript->entries + newScript->entryCount * sizeof (CodeMeterAPI::BoxInfo));
    flags.assign (newScript->flags, newScript->flags + newScript->entryCount);
    // Open handles survive a change of script, so their count is carried over the reset; a handle
    // leaked by one input still shows after the next.
    const size_t open = stats.openHandles;
    stats = FakeWibuCmStats {};
    stats.openHandles = open;
}

FAKE_EXPORT void FakeWibuCmGetStats (FakeWibuCmStats* result)
{
    *result = stats;
}

FAKE_EXPORT void* CmAccess2 (uint32_t /*flCtrl*/, void* request)
{
    CodeMeterAPI::AccessRequest accessRequest;
    std::memcpy (&accessRequest, request, sizeof (accessRequest));
    // This flag alone decides the kind of handle; a box named in the same request is ignored.
    if ((accessRequest.controlFlags & CodeMeterAPI::AccessSubSystem) != 0)
        return Open ({true, 0});
    const size_t entry = FindEntry (accessRequest.boxMask, accessRequest.serialNumber);
    const uint8_t boxFlags = FlagsOf (entry);
    // The firm code's value is not compared, only whether it is 0: a box with just
    // FakeBoxHoldsRelevantFirmCode grants any other code and refuses 0.
    const bool granted = entry < script.entryCount &&
                         (accessRequest.firmCode == 0 ? (boxFlags & FakeBoxOpens) != 0
                                                      : (boxFlags & FakeBoxHoldsRelevantFirmCode) != 0);
    return granted ? Open ({false, entry}) : nullptr;
}

FAKE_EXPORT int CmGetBoxes (void* hSubSystem, uint32_t /*flPort*/, void* pBoxes, uint32_t roomEntries)
{
    const Handle* handle = Find (hSubSystem);
    if (handle == nullptr || !handle->subSystem)
        return 0;
    // Index 0 is the first call since the script was set, index 1 any later one, so a third call
    // overwrites rooms[1].
    stats.rooms[stats.getBoxesCalls == 0 ? 0 : 1] = roomEntries;
    const int32_t count = script.boxCounts[stats.getBoxesCalls == 0 ? 0 : 1];
    ++stats.getBoxesCalls;
    // Every entry of the room is written, listed boxes first, then zeros.
    auto* out = static_cast<uint8_t*> (pBoxes);
    // The bound is the claimed room, not count: with room 4 and 2 scripted entries, slots 0 and 1
    // get boxes and slots 2 and 3 zeros, even if count is -1.
    for (size_t i = 0; i < roomEntries; ++i)
    {
        uint8_t* slot = out + i * sizeof (CodeMeterAPI::BoxInfo);
        if (i < script.entryCount)
            std::memcpy (slot, &entries[i * sizeof (CodeMeterAPI::BoxInfo)], sizeof (CodeMeterAPI::BoxInfo));
        else
            std::memset (slot, 0, sizeof (CodeMeterAPI::BoxInfo));
    }
    return count;
}

FAKE_EXPORT int CmGetInfo (void* hHandle, uint32_t queryCode, void* pDest, uint32_t cbDest)
{
    const Handle* handle = Find (hHandle);
    if (handle == nullptr)
        return 0;
    // Answered for either kind of handle, so it comes before the test that turns the subsystem
    // away.
    if (queryCode == CodeMeterAPI::CM_GEI_RUNTIMEVERSION && cbDest >= sizeof (CodeMeterAPI::RuntimeVersion))
    {
        const CodeMeterAPI::RuntimeVersion version {7, 10, 2, 500, {}};
        std::memcpy (pDest, &version, sizeof (version));
        return 1;
    }
    if (handle->subSystem)
    {
        ++stats.badHandleUses;
        return 0;
    }
    const uint8_t boxFlags = FlagsOf (handle->entry);
    if (queryCode == CodeMeterAPI::CM_GEI_BOXSTATUS && cbDest >= sizeof (CodeMeterAPI::BoxStatus))
    {
        if ((boxFlags & FakeBoxStatusFails) != 0)
            return 0;
        // FUM is the only bit ever set here; the other flags do not show in the status word.
        const CodeMeterAPI::BoxStatus status = (boxFlags & FakeBoxFUMMode) != 0 ? CodeMeterAPI::BoxStatusFUM : 0;
        std::memcpy (pDest, &status, sizeof (status));
        return 1;
    }
    if (queryCode == CodeMeterAPI::CM_GEI_BOXINFO && cbDest >= sizeof (CodeMeterAPI::BoxInfo))
    {
        std::memcpy (pDest, &entries[handle->entry * sizeof (CodeMeterAPI::BoxInfo)], sizeof (CodeMeterAPI::BoxInfo));
        return 1;
    }
    // An unknown query code or too small a destination fails with nothing written.
    return 0;
}

FAKE_EXPORT int CmGetLastErrorCode ()
{
    return script.lastError;
}

FAKE_EXPORT int CmRelease (void* hHandle)
{
    // A second release of the same handle ends here: Find counts it as bad use and openHandles
    // stays as it is.
    if (Find (hHandle) == nullptr)
        return 0;
    handles.erase (reinterpret_cast<uintptr_t> (hHandle));
    --stats.openHandles;
    return 1;
}
