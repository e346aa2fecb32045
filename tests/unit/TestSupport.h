#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Base/Interrupt.h"

namespace StickwellTest
{

// A fresh temporary folder that is removed with the object.
class TempFolder
{
public:
    TempFolder ();
    ~TempFolder ();
    TempFolder (const TempFolder&) = delete;
    TempFolder& operator= (const TempFolder&) = delete;

    const std::filesystem::path& Path () const
    {
        return path;
    }
    std::wstring WPath () const
    {
        return path.wstring ();
    }

private:
    std::filesystem::path path;
};

// Sets an environment variable for the lifetime of the object and restores
// its earlier value (or its absence) afterwards.
class ScopedEnvironment
{
public:
    ScopedEnvironment (const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnvironment ();
    ScopedEnvironment (const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator= (const ScopedEnvironment&) = delete;

private:
    std::string name;
    bool hadValue = false;
    std::string oldValue;
};

// Clears the process-wide interrupt request when made and when destroyed, so
// that a test's interrupt reaches no other test.
class ResetInterrupt
{
public:
    ResetInterrupt ()
    {
        StickwellTool::ResetInterruptForTests ();
    }
    ~ResetInterrupt ()
    {
        StickwellTool::ResetInterruptForTests ();
    }
    ResetInterrupt (const ResetInterrupt&) = delete;
    ResetInterrupt& operator= (const ResetInterrupt&) = delete;
};

// Opens the process-wide log in a temporary profile folder and reads it back
// once it is closed, so that a test can compare the exact lines it wrote.
// Windows has no way to move the profile folder for one process: there the log
// (and any marker file a test writes) lands in the real profile, and whatever
// the test added under it is removed again at the end.
class CapturedLog
{
public:
    CapturedLog ();
    ~CapturedLog ();
    CapturedLog (const CapturedLog&) = delete;
    CapturedLog& operator= (const CapturedLog&) = delete;

    // Closes the log and returns its lines (without line ends).
    std::vector<std::string> Lines ();
    // The lines the file holds now, the log still open: what a run killed
    // at this point leaves.
    std::vector<std::string> LinesSoFar () const;
    const std::filesystem::path& Home () const
    {
        return profile;
    }

private:
    std::vector<std::filesystem::path> NewEntries () const;

    TempFolder home;
    ScopedEnvironment homeVariable;
    std::filesystem::path profile;
    std::vector<std::filesystem::path> earlierEntries;
};

std::string ReadFile (const std::filesystem::path& path);
// The bytes that a text-mode stream writes for text: on Windows every line
// feed becomes CR LF.
std::string AsTextModeBytes (const std::string& text);
void WriteFile (const std::filesystem::path& path, const std::string& content);
// The handles (Windows) or descriptors this process holds open. Wine counts
// no handles (always 0): a Windows test that must see a leak under Wine looks
// at the object that a leaked handle would keep alive.
size_t OpenHandles ();

}
