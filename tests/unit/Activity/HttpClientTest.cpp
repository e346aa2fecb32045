#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "Activity/HttpClient.h"
#include "ActivityServiceSupport.h"
#include "Base/Interrupt.h"
#include "Base/Logger.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::ActivityService;
using StickwellTest::CapturedLog;
using StickwellTest::RecordedRequest;

namespace fs = std::filesystem;

namespace
{

using Lines = std::vector<std::string>;

// The log's bytes as written (CapturedLog::Lines drops carriage returns).
std::string ReadRawLog (CapturedLog& log)
{
    log.Lines ();
    std::string content;
    for (const auto& entry : fs::directory_iterator (log.Home () / "KESTRAVOND" / "KVStickwell"))
        content += StickwellTest::ReadFile (entry.path ());
    return content;
}

size_t IndexOf (const Lines& lines, const std::string& line, size_t from = 0)
{
    const auto found = std::find (lines.begin () + static_cast<std::ptrdiff_t> (std::min (from, lines.size ())),
                                  lines.end (), line);
    return found == lines.end () ? std::string::npos : static_cast<size_t> (found - lines.begin ());
}

// Index of the first occurrence of the block as consecutive lines, or npos.
size_t IndexOfBlock (const Lines& lines, const Lines& block)
{
    const auto found = std::search (lines.begin (), lines.end (), block.begin (), block.end ());
    return found == lines.end () ? std::string::npos : static_cast<size_t> (found - lines.begin ());
}

bool StartsWith (const std::string& text, const std::string& prefix)
{
    return text.compare (0, prefix.size (), prefix) == 0;
}

size_t CountPrefix (const Lines& lines, const std::string& prefix)
{
    return static_cast<size_t> (
        std::count_if (lines.begin (), lines.end (), [&] (const std::string& line) { return StartsWith (line, prefix); }));
}

std::wstring URL (const std::string& path)
{
    return Utf8ToWide (std::string (StickwellTest::ActivityServiceURL) + path);
}

#ifndef _WIN32
// A loopback port that is bound but not listening: connections are refused,
// whatever runs beside the test.
class ClosedPort
{
public:
    ClosedPort ()
    {
        descriptor = socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        if (descriptor >= 0 && bind (descriptor, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0 &&
            getsockname (descriptor, reinterpret_cast<sockaddr*> (&address), &length) == 0)
            port = ntohs (address.sin_port);
    }
    ~ClosedPort ()
    {
        if (descriptor >= 0)
            close (descriptor);
    }
    ClosedPort (const ClosedPort&) = delete;
    ClosedPort& operator= (const ClosedPort&) = delete;

    int descriptor = -1;
    int port = 0;
};
#endif

// libcurl's own heap blocks, counted through its memory hooks, so that a test
// sees whether every handle and header list was given back. The hooks take
// effect only when they come with the process's first global init: the
// environment below sets them before any test runs.
std::atomic<long> curlBlocks {0};
bool curlBlocksCounted = false;

void* CountedMalloc (size_t size)
{
    void* block = std::malloc (size);
    if (block != nullptr)
        ++curlBlocks;
    return block;
}

void CountedFree (void* block)
{
    if (block != nullptr)
        --curlBlocks;
    std::free (block);
}

void* CountedRealloc (void* block, size_t size)
{
    void* moved = std::realloc (block, size);
    if (block == nullptr && moved != nullptr)
        ++curlBlocks;
    return moved;
}

char* CountedStrdup (const char* text)
{
    const size_t size = std::strlen (text) + 1;
    char* copy = static_cast<char*> (CountedMalloc (size));
    if (copy != nullptr)
        std::memcpy (copy, text, size);
    return copy;
}

void* CountedCalloc (size_t count, size_t size)
{
    void* block = std::calloc (count, size);
    if (block != nullptr)
        ++curlBlocks;
    return block;
}

class CurlBlocksEnvironment : public ::testing::Environment
{
public:
    void SetUp () override
    {
        if (curl_global_init_mem (CURL_GLOBAL_DEFAULT, CountedMalloc, CountedFree, CountedRealloc, CountedStrdup,
                                  CountedCalloc) != CURLE_OK)
            return;
        // A later global init returns CURLE_OK without setting the hooks.
        const long before = curlBlocks;
        CURL* probe = curl_easy_init ();
        curlBlocksCounted = probe != nullptr && curlBlocks > before;
        curl_easy_cleanup (probe);
    }
};

// Owned by GoogleTest from here on.
[[maybe_unused]] ::testing::Environment* const curlBlocksEnvironment =
    ::testing::AddGlobalTestEnvironment (new CurlBlocksEnvironment);

const std::string RequestHeaders = "[\"Accept\", \"*/*\"], [\"Content-Type\", \"application/json;charset=utf-8\"]";

}

// ---------------------------------------------------------------------------
// Callbacks, called directly

TEST (HttpClient, WriteCallbackKeepsBytesBeforeTheFirstZeroOfEachChunk)
{
    struct Case
    {
        std::string bytes;
        size_t size;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdef", 1, "abcdef"},
        {std::string ("ab\0cd", 5), 1, "ab"},
        {std::string ("\0abc", 4), 1, ""},
        {std::string ("abcd\0f", 6), 2, "abcd"}, // item size 2, count 3
        {"", 1, ""},
    };
    for (const Case& c : cases)
    {
        std::string response = "earlier|";
        std::string bytes = c.bytes;
        const size_t count = c.bytes.size () / c.size;
        EXPECT_EQ (CurlWriteCallback (bytes.data (), c.size, count, &response), c.size * count);
        EXPECT_EQ (response, "earlier|" + c.expected) << "chunk of " << c.bytes.size () << " bytes";
    }
}

TEST (HttpClient, WriteCallbackWithoutBufferReportsAndTakesEverything)
{
    CapturedLog log;
    char bytes[] = "abc";
    EXPECT_EQ (CurlWriteCallback (bytes, 1, 3, nullptr), 3u);
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 1u);
    EXPECT_TRUE (StartsWith (lines[0], "ERROR: response == nullptr; in file ")) << lines[0];
    EXPECT_NE (lines[0].find (", function: StickwellTool::CurlWriteCallback"), std::string::npos);
}

TEST (HttpClient, DebugCallbackLabelsTrimsOneLineEndAndHidesCredentials)
{
    struct Case
    {
        int type;
        std::string bytes;
        std::string logged; // the exact log text, line end included
    };
    const Case cases[] = {
        {CURLINFO_TEXT, "Connected\n", "== Info: Connected\n"},
        {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n", "<= Recv header: HTTP/1.1 200 OK\n"},
        {CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "=> Send header: GET / HTTP/1.1\r\nHost: h\r\n\n"},
        {CURLINFO_DATA_IN, "{}", "<= Recv data: {}\n"},
        {CURLINFO_DATA_OUT, "x\n\n", "=> Send data: x\n\n"},
        {CURLINFO_SSL_DATA_IN, "cr only\r", "<= Recv SSL data: cr only\n"},
        {CURLINFO_SSL_DATA_OUT, "lf before cr\n\r", "=> Send SSL data: lf before cr\n\n"},
        {CURLINFO_END, "x", "== Unknown data: x\n"},
        {99, "", "== Unknown data: \n"},
        // Text ends at the first zero byte; the line end behind it is gone too.
        {CURLINFO_TEXT, std::string ("ab\0cd\n", 6), "== Info: ab\n"},
        // Bytes are widened one by one: 0xE9 is logged as U+00E9.
        {CURLINFO_DATA_IN, "caf\xE9\r\n", "<= Recv data: caf\xC3\xA9\n"},
        {CURLINFO_TEXT, "\r\n", "== Info: \n"},
        // Credentials sent to a proxy (or a server) are hidden; what is received stays as it is.
        {CURLINFO_HEADER_OUT,
         "CONNECT localhost:48443 HTTP/1.1\r\nHost: localhost:48443\r\nProxy-Authorization: Basic dXNlcjpzM2NyZXQ=\r\n"
         "Proxy-Connection: Keep-Alive\r\n\r\n",
         "=> Send header: CONNECT localhost:48443 HTTP/1.1\r\nHost: localhost:48443\r\nProxy-Authorization: ***\r\n"
         "Proxy-Connection: Keep-Alive\r\n\n"},
        {CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nauthorization: Bearer abc\r\n\r\n",
         "=> Send header: GET / HTTP/1.1\r\nauthorization: ***\r\n\n"},
        {CURLINFO_HEADER_IN, "Authorization: x\r\n", "<= Recv header: Authorization: x\n"},
        // Without secrets (a null user pointer) nothing else is hidden.
        {CURLINFO_TEXT, "Uses proxy env variable https_proxy == 'http://user:s3cret@127.0.0.1:3128'\n",
         "== Info: Uses proxy env variable https_proxy == 'http://user:s3cret@127.0.0.1:3128'\n"},
    };
    for (const Case& c : cases)
    {
        CapturedLog log;
        std::string bytes = c.bytes;
        EXPECT_EQ (CurlDebugCallback (nullptr, static_cast<curl_infotype> (c.type), bytes.data (), bytes.size (),
                                      nullptr),
                   0);
        EXPECT_EQ (ReadRawLog (log), StickwellTest::AsTextModeBytes (c.logged)) << "type " << c.type;
    }
}

// The secrets that the user pointer names are hidden in every kind of item,
// wherever they stand and however often; the credential headers still are.
TEST (HttpClient, DebugCallbackHidesTheSecretsItIsGivenInEveryItem)
{
    const std::vector<std::string> secrets = {"s3cret", "pa%2Fss", "pa/ss", "dXNlcjpzM2NyZXQ="};
    struct Case
    {
        int type;
        std::string bytes;
        std::string logged;
    };
    const Case cases[] = {
        {CURLINFO_TEXT, "Uses proxy env variable https_proxy == 'http://user:s3cret@127.0.0.1:3128'\n",
         "== Info: Uses proxy env variable https_proxy == 'http://user:***@127.0.0.1:3128'\n"},
        {CURLINFO_TEXT, "A later wording: pa/ss, s3crets3cret, pa%2Fss\n", "== Info: A later wording: ***, ******, ***\n"},
        {CURLINFO_HEADER_OUT, "CONNECT h:1 HTTP/1.1\r\nX-Echo: s3cret\r\nProxy-Authorization: Basic abc\r\n\r\n",
         "=> Send header: CONNECT h:1 HTTP/1.1\r\nX-Echo: ***\r\nProxy-Authorization: ***\r\n\n"},
        {CURLINFO_HEADER_IN, "X-Seen: dXNlcjpzM2NyZXQ=\r\n", "<= Recv header: X-Seen: ***\n"},
        {CURLINFO_DATA_IN, "{\"p\": \"s3cret\"}", "<= Recv data: {\"p\": \"***\"}\n"},
        {CURLINFO_DATA_OUT, "pa/ss", "=> Send data: ***\n"},
        {CURLINFO_SSL_DATA_IN, "s3cret", "<= Recv SSL data: ***\n"},
        {CURLINFO_SSL_DATA_OUT, "xs3cretx", "=> Send SSL data: x***x\n"},
        {CURLINFO_END, "s3cret", "== Unknown data: ***\n"},
        {CURLINFO_TEXT, "nothing secret here\n", "== Info: nothing secret here\n"},
    };
    for (const Case& c : cases)
    {
        CapturedLog log;
        std::string bytes = c.bytes;
        auto userPointer = const_cast<std::vector<std::string>*> (&secrets);
        EXPECT_EQ (CurlDebugCallback (nullptr, static_cast<curl_infotype> (c.type), bytes.data (), bytes.size (),
                                      userPointer),
                   0);
        EXPECT_EQ (ReadRawLog (log), StickwellTest::AsTextModeBytes (c.logged)) << "type " << c.type;
    }
}

TEST (HttpClient, CurlReleaserCleansUpItsHandleAndTakesANullOne)
{
    ASSERT_TRUE (curlBlocksCounted) << "libcurl was initialised before its memory hooks could be set";
    const long before = curlBlocks;
    {
        const CurlReleaser none (nullptr);
        EXPECT_EQ (none.Get (), nullptr);
    }
    EXPECT_EQ (curlBlocks, before);
    {
        const CurlReleaser one (curl_easy_init ());
        ASSERT_NE (one.Get (), nullptr);
        EXPECT_GT (curlBlocks, before);
    }
    EXPECT_EQ (curlBlocks, before);
}

// ---------------------------------------------------------------------------
// Exchanges with the local activity service

class HttpClientService : public ::testing::Test
{
protected:
    void SetUp () override
    {
        if (const auto reason = StickwellTest::GetActivityServiceSkipReason ())
            GTEST_SKIP () << *reason;
    }

    // Sends one request with the log captured; returns the result. Every
    // libcurl block of the request (handle, header list) is given back.
    bool Send (const std::string& path, const std::wstring& body, Lines* lines)
    {
        EXPECT_TRUE (curlBlocksCounted);
        const long before = curlBlocks;
        CapturedLog log;
        const bool result = SendHTTPRequest (URL (path), body);
        *lines = log.Lines ();
        EXPECT_EQ (curlBlocks, before) << "libcurl blocks left after the request";
        return result;
    }

    ActivityService service;
};

TEST_F (HttpClientService, GetLogsRequestTraceAndResponse)
{
    ASSERT_TRUE (service.Start ());
    Lines lines;
    ASSERT_TRUE (Send ("/api/HealthCheck", L"", &lines));

    ASSERT_GE (lines.size (), 5u);
    EXPECT_EQ (lines.front (), "HTTP request: https://localhost:48443/api/HealthCheck");
    EXPECT_EQ (IndexOf (lines, "Post data:"), std::string::npos);
    const size_t response = IndexOf (lines, "HTTP response:");
    ASSERT_NE (response, std::string::npos);
    EXPECT_EQ (lines.size (), response + 3);
    EXPECT_EQ (lines[response + 1], "{\"status\": \"Healthy\"}");
    EXPECT_EQ (lines[response + 2], "HTTP request ok.");

    // libcurl's trace stands between request and response; the request's
    // header block is one item whose inner line breaks stay.
    const size_t sent = IndexOfBlock (lines, {"=> Send header: GET /api/HealthCheck HTTP/1.1", "Host: localhost:48443",
                                              "Accept: */*", "Content-Type: application/json;charset=utf-8", ""});
    ASSERT_NE (sent, std::string::npos);
    EXPECT_GT (sent, 0u);
    EXPECT_LT (sent, response);
    const size_t received = IndexOf (lines, "<= Recv header: HTTP/1.1 200 OK");
    EXPECT_GT (received, sent);
    EXPECT_LT (received, response);
    EXPECT_NE (IndexOf (lines, "<= Recv data: {\"status\": \"Healthy\"}"), std::string::npos);
    EXPECT_GT (CountPrefix (Lines (lines.begin (), lines.begin () + static_cast<std::ptrdiff_t> (response)), "== Info: "),
               0u);

    const auto records = service.Records ();
    ASSERT_EQ (records.size (), 1u);
    EXPECT_EQ (records[0].method, "GET");
    EXPECT_EQ (records[0].path, "/api/HealthCheck");
    EXPECT_EQ (records[0].headers, "[[\"Host\", \"localhost:48443\"], " + RequestHeaders + "]");
    EXPECT_EQ (records[0].body, "");
}

TEST_F (HttpClientService, PostSendsTheBodyAsUtf8AndLogsItLineByLine)
{
    ASSERT_TRUE (service.Start ());
    const std::wstring body = L"{\n\t\"name\": \"J\u00FCrgen \u20AC\"\n}";
    const std::string bodyUtf8 = "{\n\t\"name\": \"J\xC3\xBCrgen \xE2\x82\xAC\"\n}";
    Lines lines;
    ASSERT_TRUE (Send ("/api/report", body, &lines));

    ASSERT_GE (lines.size (), 5u);
    const Lines head (lines.begin (), lines.begin () + 5);
    EXPECT_EQ (head, (Lines {"HTTP request: https://localhost:48443/api/report", "Post data:", "{",
                             "\t\"name\": \"J\xC3\xBCrgen \xE2\x82\xAC\"", "}"}));
    const Lines tail (lines.end () - 3, lines.end ());
    EXPECT_EQ (tail, (Lines {"HTTP response:", "{\"result\": \"recorded\"}", "HTTP request ok."}));
    EXPECT_NE (IndexOf (lines, "=> Send header: POST /api/report HTTP/1.1"), std::string::npos);

    const auto records = service.Records ();
    ASSERT_EQ (records.size (), 1u);
    EXPECT_EQ (records[0].method, "POST");
    EXPECT_EQ (records[0].path, "/api/report");
    EXPECT_EQ (records[0].headers, "[[\"Host\", \"localhost:48443\"], " + RequestHeaders + ", [\"Content-Length\", \"" +
                                       std::to_string (bodyUtf8.size ()) + "\"]]");
    EXPECT_EQ (records[0].body, bodyUtf8);
}

TEST_F (HttpClientService, OnlyStatus200Succeeds)
{
    ASSERT_TRUE (service.Start ());
    struct Case
    {
        std::string control;
        std::string status;
        std::string responseLine; // the line before the status line
    };
    const Case cases[] = {
        {R"({"status": 201})", "201", "{\"status\": \"Healthy\"}"},
        {R"({"status": 204})", "204", "HTTP response: empty"},
        {R"({"status": 301, "redirect": "https://localhost:48443/api/HealthCheck"})", "301",
         "{\"status\": \"Healthy\"}"},
        {R"({"redirect": "https://localhost:48443/api/HealthCheck"})", "302", "{\"status\": \"Healthy\"}"},
        {R"({"status": 500, "body": "internal"})", "500", "internal"},
        {R"({"status": 404, "emptyBody": true})", "404", "HTTP response: empty"},
    };
    for (const Case& c : cases)
    {
        service.SetControl (c.control);
        const size_t before = service.Records ().size ();
        Lines lines;
        EXPECT_FALSE (Send ("/api/HealthCheck", L"", &lines)) << c.control;
        ASSERT_GE (lines.size (), 2u);
        EXPECT_EQ (lines.back (), "HTTP status code wrong: " + c.status) << c.control;
        EXPECT_EQ (lines[lines.size () - 2], c.responseLine) << c.control;
        EXPECT_EQ (IndexOf (lines, "HTTP request ok."), std::string::npos);
        // A redirect is not followed: one request per call.
        EXPECT_EQ (service.Records ().size (), before + 1) << c.control;
    }
}

TEST_F (HttpClientService, ResponseBodyIsLoggedUpToAZeroBytePerChunk)
{
    ASSERT_TRUE (service.Start ());
    struct Case
    {
        std::string control;
        std::string logged;
    };
    const std::string large (300000, 'x');
    const Case cases[] = {
        {R"({"emptyBody": true})", ""},
        {R"({"body": "abc\u0000def"})", "abc"},
        {R"({"chunks": ["ab\u0000cd", "ef", "\u0000gh", "ij"]})", "abefij"},
        {R"({"body": "caf\u00e9"})", "caf\xC3\x83\xC2\xA9"}, // each byte of the UTF-8 is one character
        {"{\"body\": \"" + large + "\"}", large},
    };
    for (const Case& c : cases)
    {
        service.SetControl (c.control);
        Lines lines;
        EXPECT_TRUE (Send ("/api/HealthCheck", L"", &lines)) << c.control;
        ASSERT_GE (lines.size (), 3u);
        EXPECT_EQ (lines.back (), "HTTP request ok.");
        if (c.logged.empty ())
        {
            EXPECT_EQ (lines[lines.size () - 2], "HTTP response: empty");
        }
        else
        {
            EXPECT_EQ (lines[lines.size () - 3], "HTTP response:");
            EXPECT_EQ (lines[lines.size () - 2], c.logged) << c.control.substr (0, 60);
        }
    }
}

// An interrupted run does not wait for a service that takes a request and
// answers nothing (here for a minute; libcurl's own limit is 120 s): the
// request is given up as libcurl reports an abort by its progress callback.
TEST_F (HttpClientService, AnInterruptGivesUpARequestThatGetsNoAnswer)
{
    ASSERT_TRUE (service.Start ());
    service.SetControl (R"({"stall": 60})");
    ResetInterruptForTests ();
    std::thread interrupter ([this] () {
        while (service.Records ().empty ())
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        RequestInterrupt (InterruptKind::CtrlC);
    });
    Lines lines;
    const bool sent = Send ("/api/HealthCheck", L"", &lines);
    interrupter.join ();
    ResetInterruptForTests ();
    EXPECT_FALSE (sent);
    ASSERT_FALSE (lines.empty ());
    EXPECT_EQ (lines.back (), "CURL error: 42"); // CURLE_ABORTED_BY_CALLBACK
    EXPECT_EQ (CountPrefix (lines, "HTTP response"), 0u);
}

TEST_F (HttpClientService, TransferFailuresLogTheCurlCode)
{
    struct Case
    {
        std::string name;
        std::string certificate; // empty: nothing listens
        std::string control;
        std::vector<std::string> codes; // what libcurl may report
    };
    const Case cases[] = {
        {"unreachable", "", "{}", {"7"}},
        {"untrusted CA", "untrusted-localhost", "{}", {"60"}},
        {"other host name", "otherhost", "{}", {"60", "51"}},
        {"reset without answer", "localhost", R"({"reset": true})", {"52", "56"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        ActivityService caseService;
        std::wstring url = URL ("/api/HealthCheck");
#ifndef _WIN32
        const ClosedPort closedPort;
        if (c.certificate.empty ())
        {
            ASSERT_NE (closedPort.port, 0);
            url = L"https://localhost:" + std::to_wstring (closedPort.port) + L"/api/HealthCheck";
        }
#endif
        if (!c.certificate.empty ())
        {
            ASSERT_TRUE (caseService.Start (c.certificate));
            caseService.SetControl (c.control);
        }
        CapturedLog log;
        const long before = curlBlocks;
        EXPECT_FALSE (SendHTTPRequest (url, L""));
        EXPECT_EQ (curlBlocks, before) << "libcurl blocks left after the failed request";
        const Lines lines = log.Lines ();
        ASSERT_GE (lines.size (), 2u);
        EXPECT_EQ (lines.front (), "HTTP request: " + WideToUtf8 (url));
        const std::string& last = lines.back ();
        ASSERT_TRUE (StartsWith (last, "CURL error: ")) << last;
        const std::string code = last.substr (std::string ("CURL error: ").size ());
        EXPECT_NE (std::find (c.codes.begin (), c.codes.end (), code), c.codes.end ()) << last;
        EXPECT_EQ (CountPrefix (lines, "HTTP response"), 0u);
        EXPECT_EQ (CountPrefix (lines, "HTTP status code"), 0u);
        EXPECT_GT (CountPrefix (lines, "== Info: "), 0u);
        // A refused certificate ends the exchange before any request is sent.
        if (c.certificate == "untrusted-localhost" || c.certificate == "otherhost")
        {
            EXPECT_TRUE (caseService.Records ().empty ());
        }
    }
}

// A proxy variable's password, in the shapes a user may write it, never
// reaches the log: not in the tool's proxy line, not in libcurl's notes of
// the variable or of its refusal, whatever their wording. The proxy is not
// reachable, so the request fails after libcurl has read the variable.
TEST (HttpClient, ProxyPasswordNeverReachesTheLog)
{
#ifdef _WIN32
    // Nothing listens on the service's port while no service is started.
    const int port = StickwellTest::ActivityServicePort;
#else
    const ClosedPort closedPort;
    ASSERT_NE (closedPort.port, 0);
    const int port = closedPort.port;
#endif
    const std::string address = "127.0.0.1:" + std::to_string (port);
    struct Case
    {
        std::string proxy;                 // "@" followed by the address
        std::string shown;                 // as the proxy line shows it
        std::vector<std::string> mustHide; // as written, decoded, Basic credentials
    };
    const Case cases[] = {
        {"http://stick:s3cret-pw@", "http://stick:***@", {"s3cret-pw", "c3RpY2s6czNjcmV0LXB3"}},
        {"http://stick:pa/ss@", "http://stick:***@", {"pa/ss"}},
        {"http://stick:pa#ss@", "http://stick:***@", {"pa#ss"}},
        {"http://stick:p@ss@", "http://stick:***@", {"p@ss"}},
        {"http://stick:pa:ss@", "http://stick:***@", {"pa:ss", "c3RpY2s6cGE6c3M="}},
        {"http://stick:pa%2Fss%40x@", "http://stick:***@", {"pa%2Fss%40x", "pa/ss@x", "c3RpY2s6cGEvc3NAeA=="}},
        {"htpp://user:secret@", "htpp://user:***@", {"secret", "dXNlcjpzZWNyZXQ="}},
        {"socks5://stick:s0cks-pw@", "socks5://stick:***@", {"s0cks-pw", "c3RpY2s6czBja3MtcHc="}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.proxy);
        // Cleared first: on Windows HTTPS_PROXY is https_proxy.
        const StickwellTest::ScopedEnvironment httpsUpper ("HTTPS_PROXY", std::nullopt);
        const StickwellTest::ScopedEnvironment noProxyUpper ("NO_PROXY", std::nullopt);
        const StickwellTest::ScopedEnvironment noProxy ("no_proxy", std::nullopt);
        const StickwellTest::ScopedEnvironment https ("https_proxy", c.proxy + address);
        CapturedLog log;
        EXPECT_FALSE (SendHTTPRequest (URL ("/api/HealthCheck"), L""));
        const Lines lines = log.Lines ();
        EXPECT_NE (IndexOf (lines, "HTTP proxy: " + c.shown + address + " from https_proxy"), std::string::npos);
        ASSERT_FALSE (lines.empty ());
        EXPECT_TRUE (StartsWith (lines.back (), "CURL error: ")) << lines.back ();
        // libcurl did quote the variable (hidden) before it gave up.
        EXPECT_GT (CountPrefix (lines, "== Info: Uses proxy env variable https_proxy == '" + c.shown), 0u);
        const std::string raw = ReadRawLog (log);
        for (const std::string& form : c.mustHide)
            EXPECT_EQ (raw.find (form), std::string::npos) << form << " in\n" << raw;
    }
}
