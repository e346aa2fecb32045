#pragma once

#include <cstdint>

namespace Protection2::CodeMeter
{

// The identity of one CmStick: box mask and serial number.
class HardwareID
{
public:
    HardwareID (uint16_t mask, uint32_t serialNumber) : mask (mask), serialNumber (serialNumber)
    {
    }
    virtual ~HardwareID () = default;
    HardwareID (const HardwareID&) = default;
    HardwareID& operator= (const HardwareID&) = default;

    uint16_t GetMask () const
    {
        return mask;
    }
    uint32_t GetSerialNumber () const
    {
        return serialNumber;
    }
    // Masks of boxes that are never handled, whatever the options say.
    bool HasIgnoredMask () const
    {
        return mask == 127 || mask == 128 || mask == 32767;
    }

    bool operator== (const HardwareID& other) const
    {
        return mask == other.mask && serialNumber == other.serialNumber;
    }

private:
    uint16_t mask;
    uint32_t serialNumber;
};

}
