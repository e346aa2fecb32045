#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Activity/ProxyURL.h"
#include "Base/TextConversion.h"

using namespace StickwellTool;

TEST (ProxyURL, URLPartsWithDefaultPorts)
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
// in lower and upper case, then all_proxy; http_proxy never; a variable set
// to the empty text as if unset. Each row is also put to libcurl itself: the
// variable it names in its trace, and the no-proxy list, are the tool's.

TEST (ProxyURL, ProxyListEntryForTheScheme)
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
        // An entry without a scheme applies to every scheme and comes before
        // a socks= entry, wherever each stands.
        {L"socks=sox:1080;all:3128", L"all:3128"},
        {L"all:3128 socks=sox:1080", L"all:3128"},
        {L"http=web:80 socks=sox:1080 all:3128", L"all:3128"},
        // A scheme:// before the server is part of the server, not a key.
        {L"socks://sox:1080", L"socks://sox:1080"},
        {L"http=web:80;socks://sox:1080;socks=other:1080", L"socks://sox:1080"},
        // An "=" after the scheme:// makes no key either.
        {L"http://a=b:3128", L"http://a=b:3128"},
    };
    for (const Case& c : cases)
        EXPECT_EQ (SelectProxyEntry (c.list, L"https"), c.entry) << WideToUtf8 (c.list);
}

TEST (ProxyURL, ProxyEntryInLibcurlsForm)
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
        // libcurl reads "socks://" as SOCKS 4, on SOCKS's own port 1080.
        {L"socks://sox", L"socks4://sox:1080"},
        {L"SOCKS://sox:9050", L"socks4://sox:9050"},
        {L"socks=socks://sox:9050", L"socks4://sox:9050"},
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
        {L"[::g]:3128", std::nullopt},
        // An "=" after the scheme:// is no key but a character no host has.
        {L"http://a=b:3128", std::nullopt},
        {L"[]:3128", std::nullopt},
    };
    for (const Case& c : cases)
    {
        std::wstring proxy = L"earlier";
        EXPECT_EQ (ParseProxyEntry (c.entry, &proxy), c.proxy.has_value ()) << WideToUtf8 (c.entry);
        EXPECT_EQ (proxy, c.proxy.value_or (L"earlier")) << WideToUtf8 (c.entry);
    }
}

TEST (ProxyURL, BypassListByWinHTTPRules)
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
        // "<local>" names only hosts without a period; the patterns after it
        // are still matched.
        {L"<local>;*.corp.example", L"activity.corp.example", 443, true},
        {L"<local> activity.corp.example", L"activity.corp.example", 443, true},
        {L"<local>;other.example", L"activity.corp.example", 443, false},
        // A trailing "*" may stand for nothing at all.
        {L"activity.corp.example*", L"activity.corp.example", 443, true},
        {L"*.corp.example*", L"a.corp.example", 443, true},
        {L"activity.corp.ex*", L"activity.corp.example", 443, true},
        {L"activity.corp.example*", L"activity.corp.exampl", 443, false},
        // A whole name: neither its first nor its last character may be missing.
        {L"activity.corp.exampl", L"activity.corp.example", 443, false},
        {L"ctivity.corp.example", L"activity.corp.example", 443, false},
        {L"activity.corp.example", L"activity.corp.exampl", 443, false},
        {L"a*e", L"activity.corp.example", 443, true},
        {L"a*x", L"activity.corp.example", 443, false},
        {L"**", L"activity.corp.example", 443, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ (IsBypassed (c.list, URLParts {L"https", c.host, c.port}), c.bypassed)
            << WideToUtf8 (c.list) << " for " << WideToUtf8 (c.host) << ":" << c.port;
}

TEST (ProxyURL, ConfigurationScriptIsAskedAsBrowsersAsk)
{
    struct Case
    {
        std::wstring scheme;
        std::wstring host;
        int port;
        std::wstring url;
    };
    const Case cases[] = {
        {L"https", L"activity.kestravond.example", 443, L"https://activity.kestravond.example/"},
        {L"https", L"localhost", 48443, L"https://localhost:48443/"},
        {L"https", L"host", 80, L"https://host:80/"},
        {L"http", L"host", 80, L"http://host/"},
        {L"http", L"host", 443, L"http://host:443/"},
        {L"https", L"::1", 443, L"https://[::1]/"},
        {L"https", L"::1", 8443, L"https://[::1]:8443/"},
    };
    for (const Case& c : cases)
    {
        URLParts url;
        url.scheme = c.scheme;
        url.host = c.host;
        url.port = c.port;
        EXPECT_EQ (GetScriptQuestionURL (url), c.url);
    }
}
