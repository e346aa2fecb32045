#pragma once

// The local HTTPS activity service (simulator/activity_service.py) for the
// HTTP client and activity report tests: certificates, start and stop,
// control and records. POSIX only; on Windows every test that needs the
// service skips.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "Activity/ActivityEndpoints.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

namespace StickwellTest
{

inline constexpr int ActivityServicePort = 48443;
inline constexpr char ActivityServiceURL[] = "https://localhost:48443";

inline std::filesystem::path GetSourceFolder ()
{
    // __FILE__ is relative to the project here (the build maps the source root away).
    return std::filesystem::path (STICKWELL_TEST_SOURCE_DIR);
}

// Why the service cannot be used by this build, or nothing when it can. The
// tool trusts only the compiled-in CA bundle, so the certificates must be
// made where that bundle points.
inline std::optional<std::string> GetActivityServiceSkipReason ()
{
#ifdef _WIN32
    return std::string ("the activity service fixture is POSIX-only");
#else
    const std::filesystem::path caBundle (StickwellTool::ActivityCABundle);
    if (caBundle.empty () || caBundle.filename () != "ca.pem")
        return std::string ("build not configured with -DSTICKWELL_CA_BUNDLE=<build>/activity-certs/ca.pem");
    return std::nullopt;
#endif
}

// Skip reason for tests that reach the service through the compiled-in test
// endpoint.
inline std::optional<std::string> GetActivityEndpointSkipReason ()
{
    if (auto reason = GetActivityServiceSkipReason ())
        return reason;
    if (StickwellTool::WideToUtf8 (StickwellTool::ActivityTestURL) != ActivityServiceURL)
        return std::string ("build not configured with -DSTICKWELL_ACTIVITY_TEST_URL=") + ActivityServiceURL;
    return std::nullopt;
}

// One request as the service recorded it (one JSON line, written by Python's
// json.dumps in a fixed key order).
struct RecordedRequest
{
    std::string line;
    std::string method;
    std::string path;
    std::string headers; // the JSON array of [name, value] pairs, as recorded
    std::string body;    // the raw bytes
};

// The text between "<key>": <open> and the next <close>.
inline std::string GetRecordField (const std::string& line, const std::string& key, const std::string& open,
                                   const std::string& close)
{
    const std::string start = "\"" + key + "\": " + open;
    const size_t from = line.find (start);
    if (from == std::string::npos)
        return std::string ();
    const size_t valueStart = from + start.size ();
    const size_t to = line.find (close, valueStart);
    return to == std::string::npos ? std::string () : line.substr (valueStart, to - valueStart);
}

inline std::string DecodeHex (const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size (); i += 2)
        bytes.push_back (static_cast<char> (std::stoi (hex.substr (i, 2), nullptr, 16)));
    return bytes;
}

class ActivityService
{
public:
    ActivityService () = default;
    ~ActivityService ()
    {
        Stop ();
    }
    ActivityService (const ActivityService&) = delete;
    ActivityService& operator= (const ActivityService&) = delete;

    static std::filesystem::path CertificateFolder ()
    {
        return std::filesystem::path (StickwellTool::ActivityCABundle).parent_path ();
    }

    // Starts the service with one of the certificates of make_test_certs.sh
    // ("localhost", "otherhost", "untrusted-localhost") and waits until it
    // listens. While another test's service holds the port, waits for it.
    ::testing::AssertionResult Start (const std::string& certificate = "localhost")
    {
#ifdef _WIN32
        (void)certificate;
        return ::testing::AssertionFailure () << "POSIX only";
#else
        const auto source = GetSourceFolder ();
        const std::string makeCerts = "sh '" + (source / "simulator" / "make_test_certs.sh").string () + "' '" +
                                      CertificateFolder ().string () + "'";
        if (std::system (makeCerts.c_str ()) != 0)
            return ::testing::AssertionFailure () << "certificates not made: " << makeCerts;

        const auto readyFile = work.Path () / "ready";
        const std::string script = (source / "simulator" / "activity_service.py").string ();
        const std::string cert = (CertificateFolder () / (certificate + ".pem")).string ();
        const std::string key = (CertificateFolder () / (certificate + ".key")).string ();
        const std::string port = std::to_string (ActivityServicePort);
        const std::string record = RecordPath ().string ();
        const std::string control = ControlPath ().string ();
        const std::string ready = readyFile.string ();
        std::vector<std::string> arguments = {"python3", script,    "--host",    "localhost", "--port",
                                              port,      "--cert",  cert,        "--key",     key,
                                              "--record", record,   "--control", control,     "--ready-file",
                                              ready,    "--exit-with-parent"};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back (argument.data ());
        argv.push_back (nullptr);

        const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (60);
        while (std::chrono::steady_clock::now () < deadline)
        {
            WriteFile (RecordPath (), "");
            pid_t child = 0;
            if (posix_spawnp (&child, "python3", nullptr, nullptr, argv.data (), environ) != 0)
                return ::testing::AssertionFailure () << "python3 could not be started";
            int status = 0;
            bool exited = false;
            while (std::chrono::steady_clock::now () < deadline)
            {
                if (std::filesystem::exists (readyFile))
                {
                    pid = child;
                    return ::testing::AssertionSuccess ();
                }
                if (waitpid (child, &status, WNOHANG) == child)
                {
                    exited = true;
                    break;
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
            if (!exited)
            {
                kill (child, SIGKILL);
                waitpid (child, &status, 0);
                break;
            }
            // 3: the port is taken, most likely by a test running beside this one.
            if (!WIFEXITED (status) || WEXITSTATUS (status) != 3)
                return ::testing::AssertionFailure () << "activity service ended with status " << status;
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
        }
        return ::testing::AssertionFailure () << "activity service did not listen on port " << port;
#endif
    }

    void Stop ()
    {
#ifndef _WIN32
        if (pid <= 0)
            return;
        kill (pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && waitpid (pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        if (waitpid (pid, &status, WNOHANG) == 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
        }
        pid = -1;
#endif
    }

    // The control file as JSON text; "{}" gives the defaults.
    void SetControl (const std::string& json)
    {
        WriteFile (ControlPath (), json);
    }

    std::vector<RecordedRequest> Records () const
    {
        std::vector<RecordedRequest> records;
        std::istringstream stream (ReadFile (RecordPath ()));
        for (std::string line; std::getline (stream, line);)
        {
            if (line.empty ())
                continue;
            RecordedRequest record;
            record.line = line;
            // Method, path and hex hold no characters that JSON escapes.
            record.method = GetRecordField (line, "method", "\"", "\"");
            record.path = GetRecordField (line, "path", "\"", "\"");
            record.headers = GetRecordField (line, "headers", "", ", \"body\": ");
            record.body = DecodeHex (GetRecordField (line, "bodyHex", "\"", "\""));
            records.push_back (record);
        }
        return records;
    }

private:
    std::filesystem::path RecordPath () const
    {
        return work.Path () / "records.jsonl";
    }
    std::filesystem::path ControlPath () const
    {
        return work.Path () / "control.json";
    }

    TempFolder work;
#ifndef _WIN32
    pid_t pid = -1;
#endif
};

}
