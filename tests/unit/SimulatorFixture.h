#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace StickwellTest
{

// The runtime stand-in, pointed at a state file and a call log in a fresh
// temporary folder for the lifetime of the object.
class SimulatedRuntime
{
public:
    SimulatedRuntime ();
    SimulatedRuntime (const SimulatedRuntime&) = delete;
    SimulatedRuntime& operator= (const SimulatedRuntime&) = delete;

    // Replaces the state file by a new one (moved into place, so that the
    // stand-in sees a changed file however close together the writes are).
    void SetState (const std::string& text);
    std::string ReadState () const;
    const std::filesystem::path& StatePath () const
    {
        return statePath;
    }

    // The call log since the last ClearCalls, with the stand-in's handle
    // numbers renumbered H1, H2, ... in order of appearance, so that the
    // lines do not depend on calls made earlier in the same process.
    std::vector<std::string> Calls () const;
    void ClearCalls ();

private:
    TempFolder folder;
    std::filesystem::path statePath;
    std::filesystem::path callLogPath;
    ScopedEnvironment stateVariable;
    ScopedEnvironment callLogVariable;
};

// Every handle opened in the calls is released, and no two box handles are
// open at the same time (the subsystem handle may stay open meanwhile).
testing::AssertionResult HandlesBalanced (const std::vector<std::string>& calls);

// Log lines with the source location of ERROR lines reduced to the file's
// name and "N" for the line: "in file CheckHIDCompatibility.cpp:N, function: ...".
std::vector<std::string> WithoutLineNumbers (const std::vector<std::string>& lines);

// The folder with the stand-ins (from STICKWELL_SIMULATOR_DIR).
std::filesystem::path SimulatorFolder ();

// Loads the runtime stand-in by its full path, as another part of the process
// could; true when it is loaded.
bool LoadRuntimeStandInByPath ();

// Runs the cmu32 stand-in with the arguments and returns its exit code; its
// standard output goes to output.
int RunCmu32 (const std::string& arguments, std::string* output);

}
