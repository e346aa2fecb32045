// The listing of boxes (GetBoxes) over arbitrary CmGetBoxes answers: counts
// of any sign and size and arbitrary 144-byte entries, through the scripted
// runtime library of FakeWibuCm.cpp, loaded by the tool's own loading path.
// Properties: the room asked for the second time is the first count, bounded
// by MaxBoxEntries; the boxes walked are the count's first entries, never
// more than the room; the list holds, in order, the walked boxes that are not
// of an ignored mask and are relevant (or all of them with handleAllBoxes);
// the log holds "No key found.", the FUM warnings, the failed status queries
// and "Found not relevant key: " lines exactly as they follow from the
// script; every handle opened is released, and no call gets a handle that is
// not open. The runtime writes the whole room it is given, so a buffer
// smaller than the room asked for is an AddressSanitizer report.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstring>

#include <dlfcn.h>

#include "Base/TextConversion.h"
#include "CodeMeter/CodeMeterUtils.h"
#include "FakeWibuCm.h"
#include "codemeter-access/CodeMeterAPI.h"

namespace
{

struct FakeRuntime
{
    FakeWibuCmSetScriptProc setScript = nullptr;
    FakeWibuCmGetStatsProc getStats = nullptr;
};

const FakeRuntime& GetFakeRuntime ()
{
    static const FakeRuntime runtime = [] {
        FakeRuntime found;
        void* module = CodeMeterAPI::GetModule ();
        if (module != nullptr)
        {
            found.setScript = reinterpret_cast<FakeWibuCmSetScriptProc> (dlsym (module, "FakeWibuCmSetScript"));
            found.getStats = reinterpret_cast<FakeWibuCmGetStatsProc> (dlsym (module, "FakeWibuCmGetStats"));
        }
        if (found.setScript == nullptr || found.getStats == nullptr)
        {
            std::fprintf (stderr, "the tool did not load the scripted runtime of <build>/fuzz/runtime "
                                  "(LD_LIBRARY_PATH must not name another libwibucm.so)\n");
            std::abort ();
        }
        return found;
    }();
    return runtime;
}

int32_t ConsumeCount (FuzzedDataProvider* provider, size_t entryCount)
{
    // Mostly near the number of entries; one in eight anything at all (a huge
    // count walks MaxBoxEntries boxes, which is slow).
    if (provider->ConsumeIntegralInRange<int> (0, 7) != 0)
        return provider->ConsumeIntegralInRange<int32_t> (-2, static_cast<int32_t> (entryCount) + 3);
    return provider->ConsumeIntegral<int32_t> ();
}

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const FakeRuntime& runtime = GetFakeRuntime ();
    StickwellFuzz::LogCapture& log = StickwellFuzz::LogCapture::Get ();
    FuzzedDataProvider provider (data, size);

    const bool handleAllBoxes = provider.ConsumeBool ();
    const size_t entryCount = provider.ConsumeIntegralInRange<size_t> (0, 8);
    std::vector<uint8_t> entries (entryCount * sizeof (CodeMeterAPI::BoxInfo));
    std::vector<uint8_t> flags (entryCount);
    static const uint16_t masks[] = {0, 1, 3, 127, 128, 32767, 65535};
    for (size_t i = 0; i < entryCount; ++i)
    {
        CodeMeterAPI::BoxInfo box {};
        box.boxMask = provider.ConsumeBool () ? masks[provider.ConsumeIntegralInRange<size_t> (0, 6)]
                                              : provider.ConsumeIntegral<uint16_t> ();
        // Small serials, so that two entries share an identity now and then.
        box.serialNumber = provider.ConsumeBool () ? provider.ConsumeIntegralInRange<uint32_t> (0, 3)
                                                   : provider.ConsumeIntegral<uint32_t> ();
        std::memcpy (&entries[i * sizeof (box)], &box, sizeof (box));
        flags[i] = provider.ConsumeIntegral<uint8_t> () & 0x0F;
    }
    FakeWibuCmScript script {};
    script.boxCounts[0] = ConsumeCount (&provider, entryCount);
    script.boxCounts[1] = ConsumeCount (&provider, entryCount);
    script.entries = entries.data ();
    script.flags = flags.data ();
    script.entryCount = entryCount;
    script.lastError = provider.ConsumeIntegral<int32_t> ();
    runtime.setScript (&script);

    std::vector<Protection2::CodeMeter::HardwareID> boxes {{1, 1}};
    {
        const Protection2::CodeMeter::SubSystem subSystem;
        FUZZ_CHECK (subSystem.IsAccessed ());
        StickwellTool::GetBoxes (subSystem, handleAllBoxes, &boxes);
    }

    FakeWibuCmStats stats {};
    runtime.getStats (&stats);
    FUZZ_CHECK (stats.openHandles == 0);
    FUZZ_CHECK (stats.badHandleUses == 0);
    FUZZ_CHECK (stats.rooms[0] == 1);

    // The rule, step by step.
    int32_t count = script.boxCounts[0];
    uint32_t room = 1;
    if (count > 1)
    {
        room = static_cast<uint32_t> (std::min<int64_t> (count, StickwellTool::MaxBoxEntries));
        count = script.boxCounts[1];
        FUZZ_CHECK (stats.getBoxesCalls == 2 && stats.rooms[1] == room);
    }
    else
    {
        FUZZ_CHECK (stats.getBoxesCalls == 1);
    }

    std::vector<Protection2::CodeMeter::HardwareID> expected;
    // The runtime answers for a box by its first scripted entry with that identity.
    const auto FlagsOf = [&] (const Protection2::CodeMeter::HardwareID& id) -> uint8_t {
        for (size_t k = 0; k < entryCount; ++k)
        {
            CodeMeterAPI::BoxInfo scripted {};
            std::memcpy (&scripted, &entries[k * sizeof (scripted)], sizeof (scripted));
            if (Protection2::CodeMeter::HardwareID (scripted.boxMask, scripted.serialNumber) == id)
                return flags[k];
        }
        return 0;
    };
    if (count <= 0)
        log.Expect ("No key found.\n");
    const size_t walked = count <= 0 ? 0 : std::min<size_t> (static_cast<size_t> (count), room);
    for (size_t i = 0; i < walked; ++i)
    {
        CodeMeterAPI::BoxInfo box {};
        if (i < entryCount)
            std::memcpy (&box, &entries[i * sizeof (box)], sizeof (box));
        const Protection2::CodeMeter::HardwareID id (box.boxMask, box.serialNumber);
        const std::string text = StickwellTool::HardwareIDToString (id);
        const uint8_t boxFlags = FlagsOf (id);

        bool taken = false;
        if (!id.HasIgnoredMask ())
        {
            if (handleAllBoxes || (boxFlags & FakeBoxHoldsRelevantFirmCode) != 0)
                taken = true;
            else if ((boxFlags & FakeBoxOpens) != 0)
            {
                if ((boxFlags & FakeBoxStatusFails) != 0)
                    log.ExpectError ("CodeMeterAPI::CmGetInfo (boxAccess.GetHandle (), CM_GEI_BOXSTATUS, &ulBoxStatus, "
                                     "sizeof (ulBoxStatus)) == 0",
                                     "StickwellTool::IsFUMMode",
                                     "; CodeMeterErrorCode: " + std::to_string (script.lastError));
                else if ((boxFlags & FakeBoxFUMMode) != 0)
                {
                    log.Expect ("WARNING: The " + text + " CmStick is in FUM mode.\n");
                    taken = true;
                }
            }
        }
        if (taken)
            expected.push_back (id);
        else
            log.Expect ("Found not relevant key: " + text + "\n");
    }
    FUZZ_CHECK (boxes == expected);
    log.EndInput (data, size);
    return 0;
}
