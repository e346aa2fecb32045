#pragma once

#include <cstddef>
#include <cstdint>

// The scripted runtime library of the box listing target (libwibucm.so in
// <build>/fuzz/runtime). The tool loads it as it loads the real one; the
// target reaches the two functions below through the same module handle.
extern "C"
{
    // Flags of one scripted box, by identity (the first entry with that mask
    // and serial counts).
    enum FakeWibuCmBoxFlags : uint8_t
    {
        FakeBoxHoldsRelevantFirmCode = 1,  // access with the relevant firm code is granted
        FakeBoxOpens = 2,                  // access with firm code 0 is granted
        FakeBoxStatusFails = 4,            // CM_GEI_BOXSTATUS fails
        FakeBoxFUMMode = 8,                // the status word has the FUM bit
    };

    struct FakeWibuCmScript
    {
        int32_t boxCounts[2];          // what the first and every later CmGetBoxes call returns
        const uint8_t* entries;        // entryCount entries of 144 bytes, the boxes the runtime lists
        const uint8_t* flags;          // entryCount FakeWibuCmBoxFlags
        size_t entryCount;
        int32_t lastError;             // CmGetLastErrorCode
    };

    struct FakeWibuCmStats
    {
        size_t openHandles;            // handles granted and not yet released
        size_t badHandleUses;          // calls with a handle that is not open, or of the wrong kind
        size_t getBoxesCalls;
        uint32_t rooms[2];             // room of the first and of the last CmGetBoxes call
    };

    // Replaces the script and resets the statistics; handles still open stay counted.
    typedef void (*FakeWibuCmSetScriptProc) (const FakeWibuCmScript* script);
    typedef void (*FakeWibuCmGetStatsProc) (FakeWibuCmStats* stats);
}
