#pragma once

#include <cstdint>

#include "codemeter-access/CodeMeterAPI.h"
#include "codemeter-access/HardwareID.h"

namespace StickwellTool
{

// Owns one runtime access handle (null when the runtime refused access) and
// releases it when the scope ends.
class CodeMeterAccess
{
public:
    CodeMeterAccess (uint32_t controlWord, const CodeMeterAPI::AccessRequest& accessRequest);
    virtual ~CodeMeterAccess ();

    CodeMeterAccess (const CodeMeterAccess&) = delete;
    CodeMeterAccess& operator= (const CodeMeterAccess&) = delete;

    CodeMeterAPI::CmHandle GetHandle () const
    {
        return handle;
    }

private:
    CodeMeterAPI::CmHandle handle = nullptr;
};

// A request for access to one box: all zero but the box's mask and serial and
// the firm code (0: the box itself, no firm code needed).
CodeMeterAPI::AccessRequest MakeBoxAccessRequest (const Protection2::CodeMeter::HardwareID& hardwareID,
                                                  uint32_t firmCode);

}
