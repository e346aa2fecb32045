#include <gtest/gtest.h>

#include <cwchar>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}

TEST (ProxySettings, URLPartsWithDefaultPorts)
{
    struct Case
    {
        std::wstring url;
        std::wstring scheme;
        std::wstring host;
        int port;
    };
    const Case cases[] = {
        {L"https://activity.kestravond.example/api/report", L"https", L"activity.kestravond.example", 443},
        {L"https://localhost:48443/api/HealthCheck", L"https", L"localhost", 48443},
        {L"HTTP://Example.COM", L"http", L"Example.COM", 80},
        {L"https://[::1]:8443/x", L"https", L"::1", 8443},
    };
    for (const Case& c : cases)
    {
        URLParts parts;
        ASSERT_TRUE (GetURLParts (c.url, &parts)) << WideToUtf8 (c.url);
        EXPECT_EQ (parts.scheme, c.scheme);
        EXPECT_EQ (parts.host, c.host);
        EXPECT_EQ (parts.port, c.port);
    }
    URLParts parts;
    EXPECT_FALSE (GetURLParts (L"not a url", &parts));
}

// What libcurl reads for an https URL, in its order: the scheme's variable
// in lower and upper case, then all_proxy; http_proxy never.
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
    // An empty variable: libcurl on POSIX goes direct and looks no further;
    // on Windows it takes the variable as unset.
    const bool emptyIsUnset = EmptyVariableIsUnset;
    const Case cases[] = {
        {{}, false, L"", L"", L""},
        {{{"http_proxy", "http://h:1"}}, false, L"", L"", L""},
        {{{"no_proxy", "localhost"}}, false, L"", L"", L""},
        {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}, {"all_proxy", "http://c:3"}},
         true, L"http://a:1", L"https_proxy", L"", true},
        {{{"HTTPS_PROXY", "http://b:2"}, {"all_proxy", "http://c:3"}}, true, L"http://b:2", L"HTTPS_PROXY", L""},
        {{{"all_proxy", "socks5://c:3"}, {"ALL_PROXY", "http://d:4"}}, true, L"socks5://c:3", L"all_proxy", L"", true},
        {{{"ALL_PROXY", "d:4"}, {"NO_PROXY", ".corp.example"}}, true, L"d:4", L"ALL_PROXY", L".corp.example"},
        {{{"https_proxy", "http://a:1"}, {"no_proxy", "localhost"}, {"NO_PROXY", "other"}},
         true, L"http://a:1", L"https_proxy", L"localhost", true},
        {{{"https_proxy", ""}, {"all_proxy", "http://c:3"}}, true, emptyIsUnset ? L"http://c:3" : L"",
         emptyIsUnset ? L"all_proxy" : L"https_proxy", L""},
    };
    for (const Case& c : cases)
    {
#ifdef _WIN32
        // Windows knows each variable under one name, whatever its case.
        if (c.needsCaseSensitiveNames)
            continue;
#endif
        const NoProxyVariables clean;
        std::vector<std::unique_ptr<ScopedEnvironment>> set;
        for (const auto& [name, value] : c.variables)
            set.push_back (std::make_unique<ScopedEnvironment> (name, value));
        ProxyChoice choice;
        const std::string name = c.variables.empty () ? "none" : c.variables.front ().first;
        EXPECT_EQ (GetProxyVariables (ServiceURL (), &choice), c.found) << name;
        EXPECT_EQ (choice.proxy, c.proxy) << name;
#ifdef _WIN32
        EXPECT_EQ (_wcsicmp (choice.source.c_str (), c.source.c_str ()), 0) << name;
#else
        EXPECT_EQ (choice.source, c.source) << name;
#endif
        EXPECT_EQ (choice.noProxy, c.noProxy) << name;
        EXPECT_FALSE (choice.handToLibcurl);
    }
}

TEST (ProxySettings, ProxyListEntryForTheScheme)
{
    struct Case
    {
        std::wstring list;
        std::wstring entry;
    };
    const Case cases[] = {
        {L"", L""},
        {L"proxy:8080", L"proxy:8080"},
        {L"http=web:80;https=secure:8443", L"https=secure:8443"},
        {L"HTTPS=secure:8443 http=web:80", L"HTTPS=secure:8443"},
        {L"http=web:80;ftp=files:21", L""},
        {L"http=web:80;all:3128", L"all:3128"},
        {L"http=web:80;socks=sox:1080", L"socks=sox:1080"},
        {L"socks=sox:1080;https=secure:1", L"https=secure:1"},
        {L"http://explicit:8080", L"http://explicit:8080"},
        {L" ; first:1 ; second:2", L"first:1"},
        {L"https=", L"https="},
    };
    for (const Case& c : cases)
        EXPECT_EQ (SelectProxyEntry (c.list, L"https"), c.entry) << WideToUtf8 (c.list);
}

TEST (ProxySettings, ProxyEntryInLibcurlsForm)
{
    struct Case
    {
        std::wstring entry;
        std::optional<std::wstring> proxy; // nothing: cannot be parsed
    };
    const Case cases[] = {
        // WinHTTP's default port is 80; libcurl's would be 1080.
        {L"proxy.corp", L"http://proxy.corp:80"},
        {L"proxy.corp:3128", L"http://proxy.corp:3128"},
        {L"https=proxy.corp:3128", L"http://proxy.corp:3128"},
        {L"http://proxy.corp:8080/", L"http://proxy.corp:8080"},
        {L"HTTPS://secure-proxy:8443", L"https://secure-proxy:8443"},
        {L"https://secure-proxy", L"https://secure-proxy:443"},
        {L"socks=sox", L"socks4://sox:1080"},
        {L"socks5://sox:9050", L"socks5://sox:9050"},
        {L"127.0.0.1:1", L"http://127.0.0.1:1"},
        {L"[::1]:3128", L"http://[::1]:3128"},
        {L"proxy_1.corp:65535", L"http://proxy_1.corp:65535"},
        {L"", std::nullopt},
        {L"https=", std::nullopt},
        {L":8080", std::nullopt},
        {L"proxy:", std::nullopt},
        {L"proxy:notaport", std::nullopt},
        {L"proxy:0", std::nullopt},
        {L"proxy:65536", std::nullopt},
        {L"proxy:123456", std::nullopt},
        {L"ftp://proxy:21", std::nullopt},
        {L"user@proxy:80", std::nullopt},
        {L"proxy/path:80", std::nullopt},
        {L"[::1:3128", std::nullopt},
        {L"[]:3128", std::nullopt},
    };
    for (const Case& c : cases)
    {
        std::wstring proxy = L"earlier";
        EXPECT_EQ (ParseProxyEntry (c.entry, &proxy), c.proxy.has_value ()) << WideToUtf8 (c.entry);
        EXPECT_EQ (proxy, c.proxy.value_or (L"earlier")) << WideToUtf8 (c.entry);
    }
}

TEST (ProxySettings, BypassListByWinHTTPRules)
{
    struct Case
    {
        std::wstring list;
        std::wstring host;
        int port;
        bool bypassed;
    };
    const Case cases[] = {
        {L"", L"localhost", 443, false},
        {L"<local>", L"localhost", 443, true},
        {L"<LOCAL>", L"intranet", 443, true},
        {L"<local>", L"activity.corp.example", 443, false},
        {L"<local>", L"127.0.0.1", 443, false},
        {L"*.corp.example", L"activity.corp.example", 443, true},
        {L"*.corp.example", L"ACTIVITY.Corp.Example", 443, true},
        {L"*.corp.example", L"corp.example", 443, false},
        {L"*.corp.example", L"activity.corp.example.net", 443, false},
        {L"activity.corp.example", L"activity.corp.example", 443, true},
        {L"activity.corp.example", L"x.activity.corp.example", 443, false},
        {L"*corp*", L"activity.corp.example", 443, true},
        {L"act*.example", L"activity.corp.example", 443, true},
        {L"10.*", L"10.1.2.3", 443, true},
        {L"10.*", L"110.1.2.3", 443, false},
        {L"192.168.1.*;<local>", L"192.168.1.20", 443, true},
        {L"other.example; *.corp.example", L"a.corp.example", 443, true},
        {L"other.example,a.corp.example", L"a.corp.example", 443, true},
        {L"https://a.corp.example", L"a.corp.example", 443, true},
        {L"http://a.corp.example", L"a.corp.example", 443, false},
        {L"a.corp.example:443", L"a.corp.example", 443, true},
        {L"a.corp.example:8443", L"a.corp.example", 443, false},
        {L"*:48443", L"localhost", 48443, true},
        {L"::1", L"::1", 443, true},
        {L"[::1]:443", L"::1", 443, true},
        {L"*", L"anything.example", 443, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ (IsBypassed (c.list, ServiceURL (c.host, c.port)), c.bypassed)
            << WideToUtf8 (c.list) << " for " << WideToUtf8 (c.host) << ":" << c.port;
}

TEST (ProxySettings, LogLineHidesThePassword)
{
    struct Case
    {
        ProxyChoice choice;
        std::wstring line;
    };
    const Case cases[] = {
        {{L"", L"https_proxy", L"", false}, L""},
        {{L"http://127.0.0.1:3128", L"https_proxy", L"", false}, L"HTTP proxy: http://127.0.0.1:3128 from https_proxy"},
        {{L"proxy:3128", L"all_proxy", L"localhost,.corp", false},
         L"HTTP proxy: proxy:3128 from all_proxy, not for: localhost,.corp"},
        {{L"http://proxy.corp:80", L"the user's settings", L"localhost", true},
         L"HTTP proxy: http://proxy.corp:80 from the user's settings, not for: localhost"},
        {{L"http://user:secret@proxy:3128/", L"https_proxy", L"", false},
         L"HTTP proxy: http://user:***@proxy:3128/ from https_proxy"},
        {{L"user:p@ss:w@proxy:3128", L"https_proxy", L"", false},
         L"HTTP proxy: user:***@proxy:3128 from https_proxy"},
        {{L"http://user@proxy:3128", L"https_proxy", L"", false},
         L"HTTP proxy: http://user@proxy:3128 from https_proxy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ (FormatProxyLine (c.choice), c.line) << WideToUtf8 (c.choice.proxy);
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
