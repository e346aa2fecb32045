// The cmu32 stand-in: carries out a firmware update or a switch to HID on a
// stick of the runtime stand-in's state file, as the real command-line tool
// does on a real stick. README.md lists its command lines and exit codes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "LockProbe.h"
#include "SimPlatform.h"
#include "SimState.h"

namespace
{

using namespace WibuCmSim;

constexpr int ExitUsage = 2;
constexpr int ExitStateNotWritten = 3;
constexpr int ExitGateGone = 4;
constexpr uint32_t StatusHID = 0x00000040;

enum class Operation
{
    FirmwareUpdate,
    SetHID
};

std::string VersionText (unsigned major, unsigned minor)
{
    char text[16];
    std::snprintf (text, sizeof (text), "%u.%02u", major, minor);
    return text;
}

void AppendCallLogLine (const std::string& line)
{
    std::filesystem::path path;
    if (!GetEnvironmentPath ("WIBUCM_SIM_CALLLOG", &path))
        return;
    std::ofstream stream (path, std::ios::binary | std::ios::app);
    stream << line << '\n';
}

std::string JoinArguments (const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& argument : arguments)
        text += " " + argument;
    return text;
}

void LogCall (const std::vector<std::string>& arguments, int exitCode)
{
    AppendCallLogLine ("cmu32" + JoinArguments (arguments) + " -> " + std::to_string (exitCode));
}

// Filler output, so that tests can see how a caller copes with much of it.
void WriteFiller (uint64_t bytes)
{
    std::string line (63, '.');
    line += '\n';
    for (; bytes >= line.size (); bytes -= line.size ())
        std::fwrite (line.data (), 1, line.size (), stdout);
    std::fwrite (line.data (), 1, static_cast<size_t> (bytes), stdout);
}

bool WriteState (const std::filesystem::path& path, const std::string& text)
{
    // Written beside the state and moved over it, so that the runtime
    // stand-in never reads half a file.
    std::filesystem::path temporary = path;
    temporary += ".cmu32-" + std::to_string (GetCurrentProcessNumber ()) + ".tmp";
    {
        std::ofstream stream (temporary, std::ios::binary | std::ios::trunc);
        stream << text;
        stream.close ();
        if (!stream)
            return false;
    }
    if (ReplaceFileAtomically (temporary, path))
        return true;
    std::error_code error;
    std::filesystem::remove (temporary, error);
    return false;
}

uint64_t EnvironmentNumber (const char* name)
{
    std::filesystem::path value;
    if (!GetEnvironmentPath (name, &value))
        return 0;
    return std::strtoull (value.string ().c_str (), nullptr, 10);
}

int Run (const std::vector<std::string>& arguments, uint64_t* lingerMs)
{
    Operation operation = Operation::FirmwareUpdate;
    if (arguments.size () == 3 && arguments[0] == "--serial" && arguments[2] == "--firmware-update")
        operation = Operation::FirmwareUpdate;
    else if (arguments.size () == 4 && arguments[0] == "--serial" && arguments[2] == "--set-config-disk" &&
             arguments[3] == "HidCommunication")
        operation = Operation::SetHID;
    else
    {
        std::printf ("cmu32: unsupported command line\n");
        std::fprintf (stderr, "usage: cmu32 --serial <mask>-<serial> --firmware-update\n"
                              "       cmu32 --serial <mask>-<serial> --set-config-disk HidCommunication\n");
        return ExitUsage;
    }
    const std::string& id = arguments[1];

    // Empty writes before its lines, as a program may make them: the
    // caller's reading must not take one for the end of the output.
    for (uint64_t count = EnvironmentNumber ("WIBUCM_SIM_CMU32_EMPTY_WRITES"); count > 0; --count)
        WriteNothingToOutput ();

    std::filesystem::path statePath;
    std::string text;
    if (GetEnvironmentPath ("WIBUCM_SIM_STATE", &statePath))
    {
        std::ifstream stream (statePath, std::ios::binary);
        text.assign (std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char> ());
    }
    const State state = ParseState (text, nullptr);
    *lingerMs = state.cmu32LingerMs;
    uint16_t mask = 0;
    uint32_t serial = 0;
    const Stick* stick = ParseHardwareID (id, &mask, &serial) ? FindStick (state, mask, serial) : nullptr;
    if (stick == nullptr)
    {
        std::printf ("cmu32: no CmStick %s found\n", id.c_str ());
        return ExitUsage;
    }

    // A slow cmu32, so that tests can see whether two runs overlap: the
    // begin line and the usual end line bracket the work.
    // With a gate, it waits until the gate file exists.
    std::filesystem::path gate;
    const bool gated = GetEnvironmentPath ("WIBUCM_SIM_CMU32_GATE", &gate);
    if (state.cmu32DelayMs > 0 || gated)
    {
        AppendCallLogLine ("cmu32 begin" + JoinArguments (arguments));
        std::this_thread::sleep_for (std::chrono::milliseconds (state.cmu32DelayMs));
        // Said before the wait, so that a caller's log can show what a cmu32
        // that hangs has said so far.
        if (gated)
        {
            std::printf ("Waiting for the gate\n");
            std::fflush (stdout);
        }
        std::error_code error;
        while (gated && !std::filesystem::exists (gate, error))
        {
            // A test that ends removes its folder, the gate's with it: a gate
            // that can no longer open must not leave this process behind.
            if (!std::filesystem::exists (gate.parent_path (), error) && !error)
                return ExitGateGone;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    }
    // Whether the run that started this cmu32 holds its lock while cmu32 works.
    std::filesystem::path lock;
    if (GetEnvironmentPath ("WIBUCM_SIM_CMU32_LOCK", &lock))
        AppendCallLogLine ("cmu32 lock " + DescribeMachineLock (lock) + JoinArguments (arguments));
    WriteFiller (state.cmu32Output);
    std::printf ("CodeMeter Universal Support Tool (stand-in)\n");
    std::printf ("CmStick %s\n", id.c_str ());

    const bool update = operation == Operation::FirmwareUpdate;
    const int exitCode = update ? stick->exitFirmware : stick->exitHID;
    if (exitCode != 0)
    {
        std::printf ("%s failed\n", update ? "Firmware update" : "Switch to HID communication");
        std::fprintf (stderr, "cmu32: error %d\n", exitCode);
        return exitCode;
    }

    if (update)
    {
        const unsigned newMajor = stick->hasUpdate ? stick->updateMajor : stick->firmwareMajor;
        const unsigned newMinor = stick->hasUpdate ? stick->updateMinor : stick->firmwareMinor;
        SetStickValue (&text, id, "firmware", std::to_string (newMajor) + "." + std::to_string (newMinor));
        std::printf ("Firmware update from %s to %s\n", VersionText (stick->firmwareMajor, stick->firmwareMinor).c_str (),
                     VersionText (newMajor, newMinor).c_str ());
    }
    else
    {
        char status[16];
        std::snprintf (status, sizeof (status), "0x%08X", static_cast<unsigned> (stick->status | StatusHID));
        SetStickValue (&text, id, "status", status);
        std::printf ("Communication set to HID\n");
    }
    if (!WriteState (statePath, text))
    {
        std::fprintf (stderr, "cmu32: cannot write %s\n", statePath.string ().c_str ());
        return ExitStateNotWritten;
    }
    std::printf ("Done\n");
    return 0;
}

// With WIBUCM_SIM_CMU32_WORKLOG set, "begin <arguments>" when cmu32 starts
// and "end <arguments>" once its work is done, before its output is flushed:
// a cmu32 whose caller was killed dies of SIGPIPE at that flush on Linux,
// its work done but its call log line never written.
void LogWork (const char* event, const std::vector<std::string>& arguments)
{
    std::filesystem::path path;
    if (!GetEnvironmentPath ("WIBUCM_SIM_CMU32_WORKLOG", &path))
        return;
    std::ofstream stream (path, std::ios::binary | std::ios::app);
    stream << event << JoinArguments (arguments) << '\n';
}

// With WIBUCM_SIM_CONSOLELOG set, "cmu32 console=none" (or the number of
// processes on its console) for each cmu32 that starts.
void LogConsole ()
{
    std::filesystem::path path;
    if (!GetEnvironmentPath ("WIBUCM_SIM_CONSOLELOG", &path))
        return;
    std::ofstream stream (path, std::ios::binary | std::ios::app);
    stream << "cmu32 " << DescribeConsole () << '\n';
}

// The helper that a cmu32 with WIBUCM_SIM_CMU32_HELPER_GATE leaves behind:
// it holds cmu32's standard output until the gate file exists (or its
// folder is gone), then says "cmu32 helper end" in the call log.
int HoldOutput (const std::filesystem::path& gate)
{
    std::error_code error;
    while (!std::filesystem::exists (gate, error) && std::filesystem::exists (gate.parent_path (), error))
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    AppendCallLogLine ("cmu32 helper end");
    return 0;
}

// Taken first, before the stand-in opens anything of its own.
void LogInheritance ()
{
    std::filesystem::path path;
    if (!GetEnvironmentPath ("WIBUCM_SIM_INHERITLOG", &path))
        return;
    const std::string line = "cmu32 " + DescribeInheritance () + "\n";
    std::ofstream stream (path, std::ios::binary | std::ios::app);
    stream << line;
}

}

int main (int argc, char** argv)
{
    if (argc == 3 && std::string (argv[1]) == "--hold-output")
        return HoldOutput (argv[2]);
    LogInheritance ();
    LogConsole ();
    const std::vector<std::string> arguments (argv + 1, argv + argc);
    uint64_t lingerMs = 0;
    LogWork ("begin", arguments);
    const int exitCode = Run (arguments, &lingerMs);
    LogWork ("end", arguments);
    std::fflush (stdout);
    std::filesystem::path helperGate;
    if (GetEnvironmentPath ("WIBUCM_SIM_CMU32_HELPER_GATE", &helperGate) && StartSelf ({"--hold-output", helperGate.string ()}))
        AppendCallLogLine ("cmu32 helper begin");
    // A cmu32 that closes its output and works on before it ends: the caller
    // must wait for its end, not only for the end of its output.
    if (lingerMs > 0)
    {
        std::fclose (stdout);
        std::this_thread::sleep_for (std::chrono::milliseconds (lingerMs));
    }
    LogCall (arguments, exitCode);
    return exitCode;
}
