#include <gtest/gtest.h>

#include <cwchar>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "Activity/ProxySettings.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::ScopedEnvironment;

namespace
{

URLParts ServiceURL (const std::wstring& host = L"activity.corp.example", int port = 443)
{
    URLParts url;
    url.scheme = L"https";
    url.host = host;
    url.port = port;
    return url;
}

// Every variable that libcurl might read for an https URL, unset.
class NoProxyVariables
{
    ScopedEnvironment httpsLower {"https_proxy", std::nullopt};
    ScopedEnvironment httpsUpper {"HTTPS_PROXY", std::nullopt};
    ScopedEnvironment allLower {"all_proxy", std::nullopt};
    ScopedEnvironment allUpper {"ALL_PROXY", std::nullopt};
    ScopedEnvironment httpLower {"http_proxy", std::nullopt};
    ScopedEnvironment noLower {"no_proxy", std::nullopt};
    ScopedEnvironment noUpper {"NO_PROXY", std::nullopt};
};

// libcurl's own reading of the proxy variables for a request to
// https://activity.corp.example/: its notes "Uses proxy env variable NAME ==
// 'VALUE'", in order, as (name, value). No connection is made: the host
// resolves to loopback without a look-up, and every socket that libcurl asks
// for is refused.
using Notes = std::vector<std::pair<std::string, std::string>>;

int CollectProxyNotes (CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* userPointer)
{
    const std::string note = "Uses proxy env variable ";
    const std::string text (data, size);
    const size_t equals = text.find (" == '");
    const size_t close = text.rfind ('\'');
    if (type == CURLINFO_TEXT && text.rfind (note, 0) == 0 && equals != std::string::npos && close > equals)
        static_cast<Notes*> (userPointer)
            ->emplace_back (text.substr (note.size (), equals - note.size ()), text.substr (equals + 5, close - equals - 5));
    return 0;
}

curl_socket_t RefuseSocket (void* /*clientPointer*/, curlsocktype /*purpose*/, curl_sockaddr* /*address*/)
{
    return CURL_SOCKET_BAD;
}

Notes GetLibcurlsProxyNotes ()
{
    Notes notes;
    CURL* handle = curl_easy_init ();
    if (handle == nullptr)
        return notes;
    curl_slist* resolve = curl_slist_append (nullptr, "activity.corp.example:443:127.0.0.1");
    curl_easy_setopt (handle, CURLOPT_URL, "https://activity.corp.example/");
    curl_easy_setopt (handle, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt (handle, CURLOPT_OPENSOCKETFUNCTION, &RefuseSocket);
    curl_easy_setopt (handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt (handle, CURLOPT_DEBUGFUNCTION, &CollectProxyNotes);
    curl_easy_setopt (handle, CURLOPT_DEBUGDATA, &notes);
    curl_easy_perform (handle);
    curl_easy_cleanup (handle);
    curl_slist_free_all (resolve);
    return notes;
}

bool SameName (const std::string& a, const std::wstring& b)
{
#ifdef _WIN32
    // Windows knows each variable under one name, whatever its case.
    return _wcsicmp (Utf8ToWide (a).c_str (), b.c_str ()) == 0;
#else
    return Utf8ToWide (a) == b;
#endif
}

}

TEST (ProxySettings, VariablesInLibcurlsOrder)
{
    using Settings = std::vector<std::pair<std::string, std::string>>;
    struct Case
    {
        Settings variables;
        bool found;
        std::wstring proxy;
        std::wstring source;
        std::wstring noProxy;
        bool needsCaseSensitiveNames = false; // sets a name in both cases
    };
    const Case cases[] = {
        {{}, false, L"", L"", L""},
        {{{"http_proxy", "http://127.0.0.1:1"}}, false, L"", L"", L""},
        {{{"no_proxy", "other.example"}}, false, L"", L"", L""},
        {{{"https_proxy", "http://127.0.0.1:1"}, {"HTTPS_PROXY", "http://127.0.0.1:2"}, {"all_proxy", "http://127.0.0.1:3"}},
         true, L"http://127.0.0.1:1", L"https_proxy", L"", true},
        {{{"HTTPS_PROXY", "http://127.0.0.1:2"}, {"all_proxy", "http://127.0.0.1:3"}},
         true, L"http://127.0.0.1:2", L"HTTPS_PROXY", L""},
        {{{"all_proxy", "socks5://127.0.0.1:3"}, {"ALL_PROXY", "http://127.0.0.1:4"}},
         true, L"socks5://127.0.0.1:3", L"all_proxy", L"", true},
        {{{"ALL_PROXY", "127.0.0.1:4"}, {"NO_PROXY", ".other.example"}}, true, L"127.0.0.1:4", L"ALL_PROXY",
         L".other.example"},
        {{{"https_proxy", "http://127.0.0.1:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "other"}},
         true, L"http://127.0.0.1:1", L"https_proxy", L"other.example", true},
        // Empty: passed over, on POSIX as on Windows.
        {{{"https_proxy", ""}, {"all_proxy", "http://127.0.0.1:3"}}, true, L"http://127.0.0.1:3", L"all_proxy", L""},
        {{{"https_proxy", ""}}, false, L"", L"", L""},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://127.0.0.1:2"}}, true, L"http://127.0.0.1:2", L"HTTPS_PROXY",
         L"", true},
        {{{"all_proxy", ""}, {"ALL_PROXY", "http://127.0.0.1:4"}}, true, L"http://127.0.0.1:4", L"ALL_PROXY", L"",
         true},
        {{{"https_proxy", "http://127.0.0.1:1"}, {"no_proxy", ""}, {"NO_PROXY", "other"}}, true,
         L"http://127.0.0.1:1", L"https_proxy", L"other", true},
    };
    for (const Case& c : cases)
    {
#ifdef _WIN32
        if (c.needsCaseSensitiveNames)
            continue;
#endif
        const NoProxyVariables clean;
        std::vector<std::unique_ptr<ScopedEnvironment>> set;
        for (const auto& [name, value] : c.variables)
            set.push_back (std::make_unique<ScopedEnvironment> (name, value));
        std::string name;
        for (const auto& [variable, value] : c.variables)
            name += variable + "=" + value + " ";
        SCOPED_TRACE (name);
        ProxyChoice choice;
        EXPECT_EQ (GetProxyVariables (ServiceURL (), &choice), c.found);
        EXPECT_EQ (choice.proxy, c.proxy);
#ifdef _WIN32
        EXPECT_EQ (_wcsicmp (choice.source.c_str (), c.source.c_str ()), 0);
#else
        EXPECT_EQ (choice.source, c.source);
#endif
        EXPECT_EQ (choice.noProxy, c.noProxy);
        EXPECT_FALSE (choice.handToLibcurl);

        // libcurl notes the no-proxy variable first, then the proxy variable.
        Notes notes = GetLibcurlsProxyNotes ();
        const auto noProxyNote = std::find_if (notes.begin (), notes.end (), [] (const auto& note) {
            return note.first == "no_proxy" || note.first == "NO_PROXY";
        });
        if (c.found)
        {
            EXPECT_EQ (noProxyNote == notes.end () ? L"" : Utf8ToWide (noProxyNote->second), c.noProxy);
        }
        if (noProxyNote != notes.end ())
            notes.erase (noProxyNote);
        ASSERT_EQ (notes.size (), c.found ? 1u : 0u);
        if (c.found)
        {
            EXPECT_TRUE (SameName (notes[0].first, choice.source)) << notes[0].first;
            EXPECT_EQ (Utf8ToWide (notes[0].second), choice.proxy);
        }
    }
}

TEST (ProxySettings, MachineSettingGivesTheEntryForTheScheme)
{
    struct Case
    {
        std::wstring proxyList;
        std::wstring bypassList;
        std::wstring proxy;
        std::wstring noProxy;
    };
    const Case cases[] = {
        {L"", L"", L"", L""},
        {L"http=p:81;https=p:8443", L"", L"http://p:8443", L""},
        {L"p:3128", L"*.corp.example", L"http://p:3128", L"activity.corp.example"},
        {L"socks=s", L"", L"socks4://s:1080", L""},
        // No entry for https: direct, and nothing to report.
        {L"http=web:80", L"", L"", L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (WideToUtf8 (c.proxyList));
        CapturedLog rowLog;
        ProxyChoice choice;
        choice.proxy = L"earlier";
        ASSERT_TRUE (GetProxyForSetting (SystemProxySetting {c.proxyList, c.bypassList, L"the user's settings", {}},
                                         ServiceURL (), &choice));
        EXPECT_EQ (choice.proxy, c.proxy);
        EXPECT_EQ (choice.noProxy, c.noProxy);
        EXPECT_EQ (choice.handToLibcurl, !c.proxy.empty ());
        EXPECT_EQ (choice.source, c.proxy.empty () ? L"" : L"the user's settings");
        EXPECT_EQ (rowLog.Lines (), std::vector<std::string> ());
    }
    CapturedLog log;
    EXPECT_FALSE (GetProxyForSetting (SystemProxySetting (), ServiceURL (), nullptr));
    ASSERT_EQ (log.Lines ().size (), 1u);
    EXPECT_EQ (log.Lines ()[0].rfind ("ERROR: result == nullptr; in file Sources/Activity/ProxySettings.cpp:", 0), 0u);
}

TEST (ProxySettings, RequestWithoutProxyLogsNothing)
{
    const NoProxyVariables clean;
    CapturedLog log;
    ProxyChoice choice;
    choice.proxy = L"earlier";
    EXPECT_TRUE (GetProxyForRequest (L"https://localhost:48443/api/HealthCheck", &choice));
    EXPECT_EQ (choice.proxy, L"");
    EXPECT_EQ (choice.noProxy, L"");
    EXPECT_FALSE (choice.handToLibcurl);
    EXPECT_EQ (log.Lines (), std::vector<std::string> ());
}

TEST (ProxySettings, RequestTakesASetVariable)
{
    const NoProxyVariables clean;
    const ScopedEnvironment httpsProxy {"https_proxy", "http://proxy.corp:3128"};
    ProxyChoice choice;
    EXPECT_TRUE (GetProxyForRequest (L"https://activity.corp.example/api/report", &choice));
    EXPECT_EQ (choice.proxy, L"http://proxy.corp:3128");
    EXPECT_EQ (choice.source, L"https_proxy");
    EXPECT_FALSE (choice.handToLibcurl);
}

TEST (ProxySettings, FailedChecksAreReported)
{
    CapturedLog log;
    EXPECT_FALSE (GetProxyForRequest (L"https://localhost/", nullptr));
    ProxyChoice choice;
    EXPECT_FALSE (GetProxyForRequest (L"no url", &choice));
    const auto lines = log.Lines ();
    ASSERT_EQ (lines.size (), 2u);
    EXPECT_EQ (lines[0].rfind ("ERROR: result == nullptr; in file Sources/Activity/ProxySettings.cpp:", 0), 0u)
        << lines[0];
    EXPECT_EQ (lines[1].rfind ("ERROR: !GetURLParts (url, &parts); in file Sources/Activity/ProxySettings.cpp:", 0),
               0u)
        << lines[1];
    EXPECT_NE (lines[1].find (", function: StickwellTool::GetProxyForRequest"), std::string::npos);
}
