// The runtime stand-in: answers the five entry points from the state file
// named by WIBUCM_SIM_STATE and appends one line per call to the file named by
// WIBUCM_SIM_CALLLOG. README.md describes both.
#include "WibuCmSim.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "SimPlatform.h"
#include "SimState.h"

namespace
{

using namespace WibuCmSim;

// The request is 704 bytes; only these fields are read.
constexpr uint32_t AccessSubSystemFlag = 0x00080000;
constexpr uint32_t QueryBoxInfo = 1;
constexpr uint32_t QueryRuntimeVersion = 11;
constexpr uint32_t QueryBoxStatus = 16;
constexpr size_t BoxEntrySize = 144;
constexpr size_t RuntimeVersionSize = 16;

struct OpenHandle
{
    bool subSystem = false;
    uint16_t mask = 0;
    uint32_t serial = 0;
    unsigned listings = 0;
};

// Everything below is guarded by one lock: the runtime may be called from
// several threads.
std::mutex lock;
State state;
std::filesystem::path statePath;
FileStamp stateStamp;
std::unordered_map<uintptr_t, OpenHandle> handles;
uintptr_t lastHandle = 0;

// Reads the state again when the variable names another file or the file
// changed since the last read. Where the platform watches the file, a call
// costs no system call at all until something touches it; otherwise a stat.
void RefreshState ()
{
    std::filesystem::path path;
    if (!GetEnvironmentPath ("WIBUCM_SIM_STATE", &path))
    {
        statePath.clear ();
        stateStamp = FileStamp {};
        state = State {};
        return;
    }
    const bool samePath = path.native () == statePath.native ();
    if (samePath && !StateFileMayHaveChanged ())
        return;
    const FileStamp stamp = GetFileStamp (path);
    if (samePath && stamp == stateStamp)
        return;
    // Watched before it is read, so that no later change goes unseen.
    WatchStateFile (path);
    statePath = path;
    stateStamp = GetFileStamp (path);
    state = State {};
    if (!stateStamp.exists)
        return;
    std::ifstream stream (path, std::ios::binary);
    const std::string text ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char> ());
    std::vector<std::string> errors;
    state = ParseState (text, &errors);
    for (const auto& error : errors)
        std::fprintf (stderr, "wibucm stand-in: %s: %s\n", path.string ().c_str (), error.c_str ());
}

bool IsCallLogWanted ()
{
    std::filesystem::path path;
    return GetEnvironmentPath ("WIBUCM_SIM_CALLLOG", &path);
}

void LogCall (const std::string& line)
{
    std::filesystem::path path;
    if (!GetEnvironmentPath ("WIBUCM_SIM_CALLLOG", &path))
        return;
    // Append mode: lines of the tool and of the cmu32 stand-in interleave whole.
    std::ofstream stream (path, std::ios::binary | std::ios::app);
    stream << line << '\n';
}

std::string HandleText (const void* handle)
{
    const auto value = reinterpret_cast<uintptr_t> (handle);
    if (value == 0)
        return "NULL";
    char text[32];
    if (value <= lastHandle)
        std::snprintf (text, sizeof (text), "H%" PRIuPTR, value);
    else
        std::snprintf (text, sizeof (text), "0x%" PRIxPTR, value);
    return text;
}

std::string Hex (uint32_t value)
{
    char text[16];
    std::snprintf (text, sizeof (text), "0x%08" PRIX32, value);
    return text;
}

const OpenHandle* FindHandle (const void* handle)
{
    const auto found = handles.find (reinterpret_cast<uintptr_t> (handle));
    return found == handles.end () ? nullptr : &found->second;
}

bool HoldsFirmCode (const Stick& stick, uint32_t firmCode)
{
    for (const auto held : stick.firmCodes)
        if (held == firmCode)
            return true;
    return false;
}

struct RequestFields
{
    uint32_t flags = 0;
    uint32_t firmCode = 0;
    uint16_t mask = 0;
    uint32_t serial = 0;
};

RequestFields ReadRequest (const void* pAccessRequest)
{
    const auto* request = static_cast<const uint8_t*> (pAccessRequest);
    RequestFields fields;
    std::memcpy (&fields.flags, request + 0, sizeof (fields.flags));
    std::memcpy (&fields.firmCode, request + 4, sizeof (fields.firmCode));
    std::memcpy (&fields.mask, request + 34, sizeof (fields.mask));
    std::memcpy (&fields.serial, request + 36, sizeof (fields.serial));
    return fields;
}

void* OpenAccess (const RequestFields& request)
{
    OpenHandle opened;
    if ((request.flags & AccessSubSystemFlag) != 0)
    {
        if (state.failSubSystem)
            return nullptr;
        opened.subSystem = true;
    }
    else
    {
        const Stick* stick = FindStick (state, request.mask, request.serial);
        if (stick == nullptr || stick->failAccess ||
            (request.firmCode != 0 && !HoldsFirmCode (*stick, request.firmCode)))
            return nullptr;
        opened.mask = request.mask;
        opened.serial = request.serial;
    }
    handles[++lastHandle] = opened;
    return reinterpret_cast<void*> (lastHandle);
}

int GetBoxes (const void* hSubSystem, void* pBoxes, uint32_t roomEntries)
{
    const auto found = handles.find (reinterpret_cast<uintptr_t> (hSubSystem));
    if (found == handles.end () || !found->second.subSystem || state.failBoxes)
        return 0;
    const unsigned listing = ++found->second.listings;
    if (pBoxes != nullptr)
    {
        auto* entries = static_cast<uint8_t*> (pBoxes);
        for (size_t index = 0; index < state.sticks.size () && index < roomEntries; ++index)
        {
            const Stick& stick = state.sticks[index];
            uint8_t* entry = entries + index * BoxEntrySize;
            std::memset (entry, 0, BoxEntrySize);
            entry[0] = stick.firmwareMajor;
            entry[1] = stick.firmwareMinor;
            std::memcpy (entry + 2, &stick.mask, sizeof (stick.mask));
            std::memcpy (entry + 4, &stick.serial, sizeof (stick.serial));
        }
    }
    // As if boxes were plugged in between the tool's two listing calls.
    if (listing == 2 && state.extraBoxes > 0)
        return static_cast<int> (roomEntries + state.extraBoxes);
    if (state.hasBoxCount)
        return state.boxCount;
    return static_cast<int> (state.sticks.size ());
}

int GetInfo (const void* handle, uint32_t queryCode, void* pDest, uint32_t cbDest)
{
    const OpenHandle* opened = FindHandle (handle);
    if (opened == nullptr || pDest == nullptr)
        return 0;
    auto* dest = static_cast<uint8_t*> (pDest);
    if (queryCode == QueryRuntimeVersion)
    {
        if (state.failVersion || cbDest < RuntimeVersionSize)
            return 0;
        std::memset (dest, 0, RuntimeVersionSize);
        std::memcpy (dest, state.runtimeVersion, sizeof (state.runtimeVersion));
        return 1;
    }
    if (opened->subSystem)
        return 0;
    // The stick may have been unplugged since it was opened.
    const Stick* stick = FindStick (state, opened->mask, opened->serial);
    if (stick == nullptr)
        return 0;
    if (queryCode == QueryBoxInfo)
    {
        if (stick->failBoxInfo || cbDest < BoxEntrySize)
            return 0;
        std::memset (dest, 0, BoxEntrySize);
        dest[0] = stick->firmwareMajor;
        dest[1] = stick->firmwareMinor;
        std::memcpy (dest + 2, &stick->mask, sizeof (stick->mask));
        std::memcpy (dest + 4, &stick->serial, sizeof (stick->serial));
        return 1;
    }
    if (queryCode == QueryBoxStatus)
    {
        if (stick->failStatus || cbDest < sizeof (stick->status))
            return 0;
        std::memcpy (dest, &stick->status, sizeof (stick->status));
        return 1;
    }
    return 0;
}

}

extern "C" void* CmAccess2 (uint32_t flCtrl, void* pAccessRequest)
{
    const std::lock_guard<std::mutex> guard (lock);
    RefreshState ();
    void* handle = nullptr;
    RequestFields request;
    if (pAccessRequest != nullptr)
    {
        request = ReadRequest (pAccessRequest);
        handle = OpenAccess (request);
    }
    // The line is made only for a log: it costs more than the call itself.
    if (!IsCallLogWanted ())
        return handle;
    std::ostringstream line;
    line << "CmAccess2";
    if (flCtrl != 0)
        line << " ctrl=" << Hex (flCtrl);
    if (pAccessRequest == nullptr)
        line << " request=NULL";
    else
        line << " flags=" << Hex (request.flags) << " firmcode=" << request.firmCode << " mask=" << request.mask
             << " serial=" << request.serial;
    line << " -> " << HandleText (handle);
    LogCall (line.str ());
    return handle;
}

extern "C" int CmGetBoxes (void* hSubSystem, uint32_t flPort, void* pBoxes, uint32_t roomEntries)
{
    const std::lock_guard<std::mutex> guard (lock);
    RefreshState ();
    const int count = GetBoxes (hSubSystem, pBoxes, roomEntries);
    if (!IsCallLogWanted ())
        return count;
    std::ostringstream line;
    line << "CmGetBoxes " << HandleText (hSubSystem);
    if (flPort != 0)
        line << " port=" << flPort;
    line << " room=" << roomEntries << " -> " << count;
    LogCall (line.str ());
    return count;
}

extern "C" int CmGetInfo (void* handle, uint32_t queryCode, void* pDest, uint32_t cbDest)
{
    const std::lock_guard<std::mutex> guard (lock);
    RefreshState ();
    const int result = GetInfo (handle, queryCode, pDest, cbDest);
    if (!IsCallLogWanted ())
        return result;
    LogCall ("CmGetInfo " + HandleText (handle) + " query=" + std::to_string (queryCode) +
             " size=" + std::to_string (cbDest) + " -> " + std::to_string (result));
    return result;
}

extern "C" int CmGetLastErrorCode (void)
{
    const std::lock_guard<std::mutex> guard (lock);
    RefreshState ();
    LogCall ("CmGetLastErrorCode -> " + std::to_string (state.lastError));
    return state.lastError;
}

extern "C" int CmRelease (void* handle)
{
    const std::lock_guard<std::mutex> guard (lock);
    const bool released = handles.erase (reinterpret_cast<uintptr_t> (handle)) == 1;
    if (!IsCallLogWanted ())
        return released ? 1 : 0;
    LogCall ("CmRelease " + HandleText (handle) + (released ? "" : " -> 0"));
    return released ? 1 : 0;
}
