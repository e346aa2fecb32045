#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Activity/ProxySettings.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;

TEST (ProxySecrets, LogLineShowsTheProxyWithItsPasswordHidden)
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

TEST (ProxySecrets, PasswordIsHiddenInEveryShape)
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

TEST (ProxySecrets, ConfigurationScriptPasswordIsHiddenEverywhere)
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
    URLParts url {L"https", L"activity.corp.example", 443};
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
