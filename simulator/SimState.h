#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The state both stand-ins share: what the runtime stand-in reports and what
// the cmu32 stand-in changes. README.md describes the file format.
namespace WibuCmSim
{

struct Stick
{
    uint16_t mask = 0;
    uint32_t serial = 0;
    uint8_t firmwareMajor = 0;
    uint8_t firmwareMinor = 0;
    bool hasUpdate = false;
    uint8_t updateMajor = 0;
    uint8_t updateMinor = 0;
    uint32_t status = 0;
    std::vector<uint32_t> firmCodes;
    int exitFirmware = 0;
    int exitHID = 0;
    bool failAccess = false;
    bool failBoxInfo = false;
    bool failStatus = false;
};

struct State
{
    uint16_t runtimeVersion[4] = {1, 0, 0, 0};
    int lastError = 0;
    bool failSubSystem = false;
    bool failVersion = false;
    bool failBoxes = false;
    uint32_t extraBoxes = 0;
    // What CmGetBoxes returns in place of the number of sticks, when set.
    bool hasBoxCount = false;
    int boxCount = 0;
    uint64_t cmu32Output = 0;
    uint64_t cmu32DelayMs = 0;
    uint64_t cmu32LingerMs = 0;
    std::vector<Stick> sticks;
    // Position in sticks by mask and serial (StickKey), so that a lookup
    // costs the same with ten sticks as with ten thousand.
    std::unordered_map<uint64_t, size_t> stickIndex;
};

uint64_t StickKey (uint16_t mask, uint32_t serial);

// Parses the state text. A line that cannot be read is skipped and described
// in errors ("line N: ..."); the rest still counts.
State ParseState (const std::string& text, std::vector<std::string>* errors);

const Stick* FindStick (const State& state, uint16_t mask, uint32_t serial);

// "mask-serial" into its numbers; false when it is not that form.
bool ParseHardwareID (const std::string& text, uint16_t* mask, uint32_t* serial);

// Sets key=value on the line "stick <id> ..." of the text, replacing an earlier
// value of that key and keeping everything else as it was; false when the
// text has no such line.
bool SetStickValue (std::string* text, const std::string& id, const std::string& key, const std::string& value);

}
