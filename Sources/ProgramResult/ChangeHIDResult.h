#pragma once

#include <cstdint>
#include <vector>

#include "CodeMeter/StickTypes.h"
#include "codemeter-access/HardwareID.h"

namespace StickwellTool
{

struct BoxChangeResult
{
    Protection2::CodeMeter::HardwareID hardwareID;
    int32_t status;
};

// The change command's outcome per box: at most one entry per box, in the
// order in which boxes were first recorded, each keeping its first failure.
class ChangeHIDResult
{
public:
    explicit ChangeHIDResult (uint64_t expectedCount);
    virtual ~ChangeHIDResult ();
    ChangeHIDResult (const ChangeHIDResult&) = delete;
    ChangeHIDResult& operator= (const ChangeHIDResult&) = delete;

    // Records the outcome of one step for one box. A box seen for the first
    // time gets an entry; a later status replaces only a Success.
    void SetResult (const Protection2::CodeMeter::HardwareID& hardwareID, int32_t status);
    // Every expected box recorded, and each with Success.
    bool IsSuccess () const;
    const std::vector<BoxChangeResult>& GetEntries () const;

private:
    std::vector<BoxChangeResult> entries;
    uint64_t expectedCount;
};

}
