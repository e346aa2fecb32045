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
// in lower and upper case, then all_proxy; http_proxy never; a variable set
// to the empty text as if unset. Each row is also put to libcurl itself: the
// variable it names in its trace, and the no-proxy list, are the tool's.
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
        // An entry without a scheme applies to every scheme and comes before
        // a socks= entry, wherever each stands.
        {L"socks=sox:1080;all:3128", L"all:3128"},
        {L"all:3128 socks=sox:1080", L"all:3128"},
        {L"http=web:80 socks=sox:1080 all:3128", L"all:3128"},
        // A scheme:// before the server is part of the server, not a key.
        {L"socks://sox:1080", L"socks://sox:1080"},
        {L"http=web:80;socks://sox:1080;socks=other:1080", L"socks://sox:1080"},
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
        EXPECT_EQ (IsBypassed (c.list, ServiceURL (c.host, c.port)), c.bypassed)
            << WideToUtf8 (c.list) << " for " << WideToUtf8 (c.host) << ":" << c.port;
}

TEST (ProxySettings, LogLineShowsTheProxyWithItsPasswordHidden)
{
    struct Case
    {
        std::wstring proxy;
        std::wstring source;
        std::wstring noProxy;
        std::wstring line;
    };
    const Case cases[] = {
        {L"", L"https_proxy", L"", L""},
        {L"http://127.0.0.1:3128", L"https_proxy", L"", L"HTTP proxy: http://127.0.0.1:3128 from https_proxy"},
        {L"proxy:3128", L"all_proxy", L"localhost,.corp", L"HTTP proxy: proxy:3128 from all_proxy, not for: localhost,.corp"},
        {L"http://proxy.corp:80", L"the user's settings", L"localhost",
         L"HTTP proxy: http://proxy.corp:80 from the user's settings, not for: localhost"},
        {L"http://user:secret@proxy:3128/", L"https_proxy", L"", L"HTTP proxy: http://user:***@proxy:3128/ from https_proxy"},
        {L"http://user@proxy:3128", L"https_proxy", L"", L"HTTP proxy: http://user@proxy:3128 from https_proxy"},
        // Every occurrence, in every value, but never the line's own words.
        {L"http://u:proxy@proxy:3128", L"https_proxy", L"proxy.corp",
         L"HTTP proxy: http://u:***@***:3128 from https_proxy, not for: ***.corp"},
    };
    for (const Case& c : cases)
    {
        ProxyChoice choice;
        choice.proxy = c.proxy;
        choice.source = c.source;
        choice.noProxy = c.noProxy;
        EXPECT_EQ (FormatProxyLine (choice), c.line) << WideToUtf8 (c.proxy);
    }
    // The forms that libcurl reads (ProxyChoice::secrets) count as well.
    ProxyChoice choice;
    choice.proxy = L"http://u:p\u00E4ss@proxy:3128";
    choice.source = L"https_proxy";
    choice.secrets = {"p\xE4ss"};
    EXPECT_EQ (FormatProxyLine (choice), L"HTTP proxy: http://u:***@proxy:3128 from https_proxy");
}

// A proxy variable's password in every shape, and the texts in which it may
// come back: libcurl's notes of the variable (whatever their wording), its
// URL parts, the Basic credentials it sends. None of them keeps it.
TEST (ProxySettings, PasswordIsHiddenInEveryShape)
{
    struct Case
    {
        std::string proxy;
        std::string shown;                 // the proxy with its password hidden
        std::vector<std::string> mustHide; // password as written, decoded, Basic credentials
    };
    const Case cases[] = {
        {"http://stick:s3cret@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128", {"s3cret", "c3RpY2s6czNjcmV0"}},
        // Characters that URL syntax does not allow there unencoded; libcurl
        // refuses most such texts (sending nothing), and quotes them whole.
        {"http://stick:pa/ss@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128", {"pa/ss"}},
        {"http://stick:p@ss@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128", {"p@ss"}},
        {"http://stick:pa#ss@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128", {"pa#ss"}},
        {"http://stick:pa:ss@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128", {"pa:ss", "c3RpY2s6cGE6c3M="}},
        {"http://stick:pa?ss@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128", {"pa?ss"}},
        // Refused, with a colon in the password: it runs from the first one.
        {"http://stick:pa:ss/x@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128", {"pa:ss/x"}},
        // Encoded: libcurl decodes both parts before it builds the credentials.
        {"http://stick:pa%2Fss%40x@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128",
         {"pa%2Fss%40x", "pa/ss@x", "c3RpY2s6cGEvc3NAeA=="}},
        {"http://st%40ck:pw%3Ax@127.0.0.1:3128", "http://st%40ck:***@127.0.0.1:3128", {"pw%3Ax", "pw:x", "c3RAY2s6cHc6eA=="}},
        {"http://stick:p%C3%A4ss@127.0.0.1:3128", "http://stick:***@127.0.0.1:3128", {"p%C3%A4ss", "p\xC3\xA4ss", "c3RpY2s6cMOkc3M="}},
        // Refused by libcurl: a mistyped scheme, no scheme at all.
        {"htpp://user:secret@host:3128", "htpp://user:***@host:3128", {"secret", "dXNlcjpzZWNyZXQ="}},
        {"user:secret@host:3128", "user:***@host:3128", {"secret", "dXNlcjpzZWNyZXQ="}},
        // Quoted or indented as some shells leave it: refused by libcurl,
        // and the password alone is hidden, not the scheme with it.
        {"\"http://user:s3cret@host:3128\"", "\"http://user:***@host:3128\"", {"s3cret"}},
        {" <HTTP://user:s3cret@host:3128>", " <HTTP://user:***@host:3128>", {"s3cret"}},
        // A WinHTTP entry with its key, as the settings may hold one.
        {"https=HTTP://user:s3cret@host:3128", "https=HTTP://user:***@host:3128", {"s3cret"}},
        {"socks=user:s3cret@host:1080", "socks=user:***@host:1080", {"s3cret"}},
        {"socks5://stick:s0cks-pw@127.0.0.1:1080", "socks5://stick:***@127.0.0.1:1080", {"s0cks-pw", "c3RpY2s6czBja3MtcHc="}},
        {"socks5h://stick:s0cks-pw@127.0.0.1:1080", "socks5h://stick:***@127.0.0.1:1080", {"s0cks-pw", "c3RpY2s6czBja3MtcHc="}},
        // One letter: hidden wherever it stands, which costs the log that letter.
        {"http://u:x@proxy.example:3128", "http://u:***@pro***y.e***ample:3128", {"x", "dTp4"}},
        // Nothing to hide.
        {"http://stick@127.0.0.1:3128", "http://stick@127.0.0.1:3128", {}},
        {"http://stick:@127.0.0.1:3128", "http://stick:@127.0.0.1:3128", {}},
        {"http://127.0.0.1:3128", "http://127.0.0.1:3128", {}},
        {"", "", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.proxy);
        const std::vector<std::string> secrets = GetProxySecrets (c.proxy);
        EXPECT_EQ (secrets.empty (), c.mustHide.empty ());
        EXPECT_EQ (HideSecrets (c.proxy, secrets), c.shown);
        std::string texts = "Uses proxy env variable https_proxy == '" + c.proxy + "'\nUnsupported proxy syntax in '" +
                            c.proxy + "'\nSome later note: " + c.proxy + "\n";
        for (const std::string& form : c.mustHide)
            texts += "[" + form + "] twice: " + form + form + "\n";
        const std::string shown = HideSecrets (texts, secrets);
        for (const std::string& form : c.mustHide)
        {
            EXPECT_EQ (shown.find (form), std::string::npos) << form << " in " << shown;
            // Each form is hidden whole, not a part of it.
            EXPECT_EQ (HideSecrets ("<" + form + ">", secrets), "<***>") << form;
        }
        EXPECT_NE (shown.find ("Some later note: " + c.shown + "\n"), std::string::npos) << shown;
    }
    EXPECT_EQ (HideSecrets ("abcabc", {}), "abcabc");
    // The longer secret where two start at one place; the text after it stays.
    EXPECT_EQ (HideSecrets ("xpa%2Fssy pa/ss", {"pa", "pa%2Fss", "pa/ss"}), "x***y ***");
}

// A configuration script's URL may name a user and a password as well; the
// script's setting names the script as its source, and its password is
// hidden in the proxy line, in the ERROR line of an entry that cannot be
// parsed, and in the request's trace and response (ProxyChoice::secrets).
TEST (ProxySettings, ConfigurationScriptPasswordIsHiddenEverywhere)
{
    struct Case
    {
        std::wstring scriptURL;
        std::wstring shown;                // the URL as the log shows it
        std::vector<std::string> mustHide; // password as written, decoded, Basic credentials
    };
    const Case cases[] = {
        {L"http://user:s3cret@pac.corp/proxy.pac", L"http://user:***@pac.corp/proxy.pac",
         {"s3cret", "dXNlcjpzM2NyZXQ="}},
        {L"HTTP://us%40r:p%2Fw%C3%A4@pac.corp:8080/proxy.pac", L"HTTP://us%40r:***@pac.corp:8080/proxy.pac",
         {"p%2Fw%C3%A4", "p/w\xC3\xA4", "dXNAcjpwL3fDpA=="}},
        // Refused by libcurl's parser ("/" in the password): the written form.
        {L"http://user:pa/ss@pac.corp/proxy.pac", L"http://user:***@pac.corp/proxy.pac", {"pa/ss"}},
        {L"http://pac.corp/proxy.pac", L"http://pac.corp/proxy.pac", {}},
    };
    URLParts url = ServiceURL ();
    for (const Case& c : cases)
    {
        SCOPED_TRACE (WideToUtf8 (c.scriptURL));
        EXPECT_EQ (FormatScriptURL (c.scriptURL), c.shown);
        const std::wstring source = L"the configuration script " + c.shown;

        ProxyChoice choice;
        ASSERT_TRUE (GetProxyForSetting (GetScriptSetting (c.scriptURL, L"proxy.corp:3128", L""), url, &choice));
        EXPECT_EQ (FormatProxyLine (choice), L"HTTP proxy: http://proxy.corp:3128 from " + source);
        for (const std::string& form : c.mustHide)
        {
            EXPECT_EQ (HideSecrets ("echo " + form, choice.secrets), "echo ***") << form;
            EXPECT_EQ (FormatRefusedProxyEntry (L"u:" + Utf8ToWide (form) + L"@proxy.corp",
                                                GetScriptSetting (c.scriptURL, L"", L"")),
                       L"Proxy \"u:***@proxy.corp\" from " + source)
                << form;
        }

        CapturedLog log;
        ASSERT_TRUE (GetProxyForSetting (GetScriptSetting (c.scriptURL, L"proxy:bad", L""), url, &choice));
        EXPECT_EQ (choice.proxy, L"");
        const auto lines = log.Lines ();
        ASSERT_EQ (lines.size (), 2u);
        EXPECT_EQ (lines[0].rfind ("ERROR: !ParseProxyEntry (entry, &proxy); in file Sources/Activity/ProxySettings.cpp:",
                                   0),
                   0u)
            << lines[0];
        EXPECT_NE (lines[0].find (", function: StickwellTool::GetProxyForSetting"), std::string::npos) << lines[0];
        EXPECT_EQ (lines[1], "\tProxy \"proxy:bad\" from " + WideToUtf8 (source));
    }
}

// The machine's setting as the tool takes it: a script that answers DIRECT
// (an empty list) means direct; the bypass list gives libcurl the host.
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
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (WideToUtf8 (c.proxyList));
        ProxyChoice choice;
        choice.proxy = L"earlier";
        ASSERT_TRUE (GetProxyForSetting (SystemProxySetting {c.proxyList, c.bypassList, L"the user's settings", {}},
                                         ServiceURL (), &choice));
        EXPECT_EQ (choice.proxy, c.proxy);
        EXPECT_EQ (choice.noProxy, c.noProxy);
        EXPECT_EQ (choice.handToLibcurl, !c.proxy.empty ());
        EXPECT_EQ (choice.source, c.proxy.empty () ? L"" : L"the user's settings");
    }
    CapturedLog log;
    EXPECT_FALSE (GetProxyForSetting (SystemProxySetting (), ServiceURL (), nullptr));
    ASSERT_EQ (log.Lines ().size (), 1u);
    EXPECT_EQ (log.Lines ()[0].rfind ("ERROR: result == nullptr; in file Sources/Activity/ProxySettings.cpp:", 0), 0u);
}

TEST (ProxySettings, ConfigurationScriptIsAskedAsBrowsersAsk)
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
