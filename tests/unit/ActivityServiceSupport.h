#pragma once

// The local HTTPS activity service (simulator/activity_service.py) for the
// HTTP client and activity report tests: certificates, start and stop,
// control and records. On Windows the service runs on the Linux side of
// Wine, as for the end-to-end tests, and is reached over the loopback: a
// Windows build outside Wine has no service, and its tests that need one skip.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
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
    // Wine's own ntdll names its version; Windows' does not.
    const HMODULE ntdll = GetModuleHandleW (L"ntdll.dll");
    if (ntdll == nullptr || GetProcAddress (ntdll, "wine_get_version") == nullptr)
        return std::string ("the activity service runs on the Linux side of Wine: not under Wine");
    if (std::wstring_view (StickwellTool::ActivityCABundle).rfind (L"Z:\\", 0) != 0)
        return std::string ("build not configured with -DSTICKWELL_CA_BUNDLE=Z:\\<build>\\activity-certs\\ca.pem");
#endif
    const std::filesystem::path caBundle (StickwellTool::ActivityCABundle);
    if (caBundle.empty () || caBundle.filename () != "ca.pem")
        return std::string ("build not configured with -DSTICKWELL_CA_BUNDLE=<build>/activity-certs/ca.pem");
    return std::nullopt;
}

#ifdef _WIN32
// The Linux path of a path on Wine's drive Z: (the Linux root).
inline std::string GetLinuxPath (const std::wstring& path)
{
    std::string linuxPath = StickwellTool::WideToUtf8 (path.substr (2));
    std::replace (linuxPath.begin (), linuxPath.end (), '\\', '/');
    return linuxPath;
}
#endif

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
        return StartUnderWine (certificate);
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
#ifdef _WIN32
        StopUnderWine ();
#else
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
#ifdef _WIN32
    // Wine starts a Linux program from a Windows one but gives no handle to
    // it: the shell runs a script in the work folder that makes the
    // certificates, runs the service there and writes its exit code to
    // "exited". The service holds a lease: it ends when this process closes
    // its connection to the lease port, or ends, however it ends.
    ::testing::AssertionResult StartUnderWine (const std::string& certificate)
    {
        const std::string certificates = GetLinuxPath (CertificateFolder ().wstring ());
        const std::string simulator = GetSourceFolder ().generic_string () + "/simulator/";
        WriteFile (work.Path () / "start.sh",
                   "exec </dev/null >service.log 2>&1\n"
                   "sh '" + simulator + "make_test_certs.sh' '" + certificates + "' || "
                   "{ echo certificates >exited.tmp; mv exited.tmp exited; exit 1; }\n"
                   "python3 '" + simulator + "activity_service.py' --host localhost --port " +
                       std::to_string (ActivityServicePort) + " --cert '" + certificates + "/" + certificate +
                       ".pem' --key '" + certificates + "/" + certificate +
                       ".key' --record records.jsonl --control control.json --ready-file ready --lease-file lease\n"
                   "echo $? >exited.tmp\n"
                   "mv exited.tmp exited\n");
        const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (60);
        while (std::chrono::steady_clock::now () < deadline)
        {
            std::error_code error;
            for (const char* name : {"ready", "lease", "exited"})
                std::filesystem::remove (work.Path () / name, error);
            WriteFile (RecordPath (), "");
            STARTUPINFOW startup {};
            startup.cb = sizeof (startup);
            PROCESS_INFORMATION started {};
            std::wstring commandLine = L"sh start.sh";
            if (!CreateProcessW (L"Z:\\bin\\sh", commandLine.data (), nullptr, nullptr, FALSE, 0, nullptr,
                                 work.WPath ().c_str (), &startup, &started))
                return ::testing::AssertionFailure () << "the shell could not be started: error " << GetLastError ();
            for (const HANDLE handle : {started.hProcess, started.hThread})
                if (handle != nullptr)
                    CloseHandle (handle);
            std::string exited;
            while (std::chrono::steady_clock::now () < deadline && exited.empty ())
            {
                if (std::filesystem::exists (work.Path () / "ready"))
                    return HoldLease ();
                if (std::filesystem::exists (work.Path () / "exited"))
                    exited = ReadFile (work.Path () / "exited");
                else
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
            if (exited.empty ())
                break;
            // 3: the port is taken, most likely by a service that is still ending.
            if (exited != "3\n")
                return ::testing::AssertionFailure () << "activity service ended with " << exited << ": "
                                                      << ReadFile (work.Path () / "service.log");
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
        }
        return ::testing::AssertionFailure () << "activity service did not listen on port " << ActivityServicePort
                                              << ": " << ReadFile (work.Path () / "service.log");
    }

    ::testing::AssertionResult HoldLease ()
    {
        WSADATA data {};
        if (WSAStartup (MAKEWORD (2, 2), &data) != 0)
            return ::testing::AssertionFailure () << "WSAStartup failed";
        winsockStarted = true;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = htons (static_cast<u_short> (std::stoi (ReadFile (work.Path () / "lease"))));
        lease = socket (AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (lease == INVALID_SOCKET ||
            connect (lease, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == SOCKET_ERROR)
            return ::testing::AssertionFailure () << "the service's lease port refused: " << WSAGetLastError ();
        return ::testing::AssertionSuccess ();
    }

    // Gives the lease back and waits until the service has ended, so that
    // its port is free for the next.
    void StopUnderWine ()
    {
        if (lease != INVALID_SOCKET)
        {
            closesocket (lease);
            lease = INVALID_SOCKET;
            const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (60);
            while (!std::filesystem::exists (work.Path () / "exited") && std::chrono::steady_clock::now () < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        if (winsockStarted)
            WSACleanup ();
        winsockStarted = false;
    }

#endif
    std::filesystem::path RecordPath () const
    {
        return work.Path () / "records.jsonl";
    }
    std::filesystem::path ControlPath () const
    {
        return work.Path () / "control.json";
    }

    TempFolder work;
#ifdef _WIN32
    SOCKET lease = INVALID_SOCKET;
    bool winsockStarted = false;
#else
    pid_t pid = -1;
#endif
};

}
