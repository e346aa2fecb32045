#include "Activity/ProxySettings.h"

#include <algorithm>
#include <cwctype>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "Base/BaseUtils.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

// Owns a libcurl URL handle.
class CurlURL
{
public:
    CurlURL () : handle (curl_url ())
    {
    }
    ~CurlURL ()
    {
        if (handle != nullptr)
            curl_url_cleanup (handle);
    }
    CurlURL (const CurlURL&) = delete;
    CurlURL& operator= (const CurlURL&) = delete;

    CURLU* Get () const
    {
        return handle;
    }

    // One part of the URL; false when libcurl has none.
    bool GetPart (CURLUPart part, unsigned int flags, std::string* result) const
    {
        char* text = nullptr;
        if (curl_url_get (handle, part, &text, flags) != CURLUE_OK || text == nullptr)
            return false;
        *result = text;
        curl_free (text);
        return true;
    }

private:
    CURLU* handle;
};

std::wstring ToLower (std::wstring_view text)
{
    std::wstring lower (text);
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t> (c - L'A' + L'a');
    return lower;
}

std::wstring ToUpper (std::wstring_view text)
{
    std::wstring upper (text);
    for (wchar_t& c : upper)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t> (c - L'a' + L'A');
    return upper;
}

bool StartsWith (std::wstring_view text, std::wstring_view prefix)
{
    return text.substr (0, prefix.size ()) == prefix;
}

// The pieces of a WinHTTP list: semicolons, commas and white space separate.
std::vector<std::wstring> SplitList (const std::wstring& list)
{
    std::vector<std::wstring> entries;
    std::wstring entry;
    for (const wchar_t c : list)
    {
        if (c == L';' || c == L',' || std::iswspace (static_cast<wint_t> (c)) != 0)
        {
            if (!entry.empty ())
                entries.push_back (entry);
            entry.clear ();
        }
        else
        {
            entry.push_back (c);
        }
    }
    if (!entry.empty ())
        entries.push_back (entry);
    return entries;
}

// The first of the variables that is set, with its name; false when none is.
bool FindVariable (std::initializer_list<std::wstring> names, std::wstring* name, std::wstring* value)
{
    for (const std::wstring& candidate : names)
    {
        std::wstring text;
        if (!GetEnvironmentVar (candidate, &text) || text.empty ())
            continue;
        *name = candidate;
        *value = text;
        return true;
    }
    return false;
}

// Whether text matches pattern, where "*" stands for any run of characters.
bool MatchWildcard (std::wstring_view pattern, std::wstring_view text)
{
    size_t p = 0;
    size_t t = 0;
    size_t starAt = std::wstring_view::npos;
    size_t starText = 0;
    while (t < text.size ())
    {
        if (p < pattern.size () && pattern[p] == L'*')
        {
            starAt = p++;
            starText = t;
        }
        else if (p < pattern.size () && pattern[p] == text[t])
        {
            ++p;
            ++t;
        }
        else if (starAt != std::wstring_view::npos)
        {
            p = starAt + 1;
            t = ++starText;
        }
        else
        {
            return false;
        }
    }
    while (p < pattern.size () && pattern[p] == L'*')
        ++p;
    return p == pattern.size ();
}

// Base64 with padding, as in HTTP Basic credentials.
std::string EncodeBase64 (std::string_view bytes)
{
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (size_t i = 0; i < bytes.size (); i += 3)
    {
        const size_t count = std::min<size_t> (3, bytes.size () - i);
        unsigned long group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < count ? static_cast<unsigned char> (bytes[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k)
            encoded += k <= count ? Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return encoded;
}

bool IsDigits (std::wstring_view text)
{
    if (text.empty ())
        return false;
    for (const wchar_t c : text)
        if (c < L'0' || c > L'9')
            return false;
    return true;
}

bool IsHostCharacter (wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
           c == L'-' || c == L'_';
}

bool IsIPv6Character (wchar_t c)
{
    return (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') || (c >= L'0' && c <= L'9') || c == L':' || c == L'.';
}

// A host and an optional ":port" after it; the host keeps its brackets.
bool SplitHostAndPort (std::wstring_view text, std::wstring_view* host, std::wstring_view* port)
{
    size_t hostEnd = 0;
    if (StartsWith (text, L"["))
    {
        hostEnd = text.find (L']');
        if (hostEnd == std::wstring_view::npos)
            return false;
        ++hostEnd;
    }
    else
    {
        hostEnd = text.find (L':');
        if (hostEnd == std::wstring_view::npos)
            hostEnd = text.size ();
    }
    *host = text.substr (0, hostEnd);
    *port = text.substr (hostEnd);
    if (port->empty ())
        return true;
    if ((*port)[0] != L':')
        return false;
    port->remove_prefix (1);
    return IsDigits (*port);
}

}

bool GetURLParts (const std::wstring& url, URLParts* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetURLParts"))
        return false;

    const CurlURL parsed;
    if (parsed.Get () == nullptr)
        return false;
    if (curl_url_set (parsed.Get (), CURLUPART_URL, WideToUtf8 (url).c_str (), 0) != CURLUE_OK)
        return false;
    std::string scheme;
    std::string host;
    std::string port;
    if (!parsed.GetPart (CURLUPART_SCHEME, 0, &scheme) || !parsed.GetPart (CURLUPART_HOST, 0, &host) ||
        !parsed.GetPart (CURLUPART_PORT, CURLU_DEFAULT_PORT, &port))
        return false;
    if (host.size () >= 2 && host.front () == '[' && host.back () == ']')
        host = host.substr (1, host.size () - 2);

    URLParts parts;
    parts.scheme = ToLower (Utf8ToWide (scheme));
    parts.host = Utf8ToWide (host);
    parts.port = std::stoi (port);
    *result = parts;
    return true;
}

bool GetProxyVariables (const URLParts& url, ProxyChoice* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetProxyVariables"))
        return false;

    // libcurl never takes HTTP_PROXY in upper case: in a CGI program that
    // name holds the request's "Proxy:" header.
    const std::wstring schemeVariable = ToLower (url.scheme) + L"_proxy";
    const std::wstring upperVariable = url.scheme == L"http" ? schemeVariable : ToUpper (schemeVariable);
    ProxyChoice choice;
    if (!FindVariable ({schemeVariable, upperVariable, L"all_proxy", L"ALL_PROXY"}, &choice.source, &choice.proxy))
        return false;
    std::wstring noProxyName;
    FindVariable ({L"no_proxy", L"NO_PROXY"}, &noProxyName, &choice.noProxy);
    *result = choice;
    return true;
}

std::wstring SelectProxyEntry (const std::wstring& proxyList, const std::wstring& scheme)
{
    const std::wstring schemePrefix = ToLower (scheme) + L"=";
    std::wstring forAll;
    std::wstring socks;
    for (const std::wstring& entry : SplitList (proxyList))
    {
        const std::wstring lower = ToLower (entry);
        const size_t equals = lower.find (L'=');
        const size_t schemeSeparator = lower.find (L"://");
        const bool hasKey = equals != std::wstring::npos && equals < schemeSeparator;
        if (StartsWith (lower, schemePrefix))
            return entry;
        if (!hasKey && forAll.empty ())
            forAll = entry;
        if (StartsWith (lower, L"socks=") && socks.empty ())
            socks = entry;
    }
    return forAll.empty () ? socks : forAll;
}

bool ParseProxyEntry (const std::wstring& entry, std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::ParseProxyEntry"))
        return false;

    std::wstring_view text (entry);
    std::wstring scheme = L"http";
    const size_t equals = text.find (L'=');
    if (equals != std::wstring_view::npos && equals < text.find (L"://"))
    {
        // WinHTTP's "socks=" proxies speak SOCKS version 4.
        if (ToLower (text.substr (0, equals)) == L"socks")
            scheme = L"socks4";
        text.remove_prefix (equals + 1);
    }
    const size_t schemeSeparator = text.find (L"://");
    if (schemeSeparator != std::wstring_view::npos)
    {
        scheme = ToLower (text.substr (0, schemeSeparator));
        if (scheme == L"socks")
            scheme = L"socks4";
        if (scheme != L"http" && scheme != L"https" && scheme != L"socks4" && scheme != L"socks4a" &&
            scheme != L"socks5" && scheme != L"socks5h")
            return false;
        text.remove_prefix (schemeSeparator + 3);
    }
    if (!text.empty () && text.back () == L'/')
        text.remove_suffix (1);

    std::wstring_view host;
    std::wstring_view port;
    if (!SplitHostAndPort (text, &host, &port))
        return false;
    if (StartsWith (host, L"["))
    {
        if (host.size () < 3)
            return false;
        for (const wchar_t c : host.substr (1, host.size () - 2))
            if (!IsIPv6Character (c))
                return false;
    }
    else
    {
        if (host.empty ())
            return false;
        for (const wchar_t c : host)
            if (!IsHostCharacter (c))
                return false;
    }

    int portNumber = scheme == L"http" ? 80 : scheme == L"https" ? 443 : 1080;
    if (!port.empty ())
    {
        if (port.size () > 5)
            return false;
        portNumber = std::stoi (std::wstring (port));
        if (portNumber < 1 || portNumber > 65535)
            return false;
    }
    *result = scheme + L"://" + std::wstring (host) + L":" + std::to_wstring (portNumber);
    return true;
}

bool IsBypassed (const std::wstring& bypassList, const URLParts& url)
{
    const std::wstring host = ToLower (url.host);
    for (const std::wstring& entry : SplitList (bypassList))
    {
        std::wstring pattern = ToLower (entry);
        if (pattern == L"<local>")
        {
            if (host.find (L'.') == std::wstring::npos)
                return true;
            continue;
        }
        const size_t schemeSeparator = pattern.find (L"://");
        if (schemeSeparator != std::wstring::npos)
        {
            if (pattern.substr (0, schemeSeparator) != url.scheme)
                continue;
            pattern.erase (0, schemeSeparator + 3);
        }
        std::wstring_view hostPattern (pattern);
        std::wstring_view port;
        // A bare IPv6 address has several colons and no port.
        if (StartsWith (pattern, L"[") || pattern.find (L':') == pattern.rfind (L':'))
        {
            if (!SplitHostAndPort (pattern, &hostPattern, &port))
                continue;
            if (!port.empty () && std::stoi (std::wstring (port.substr (0, 6))) != url.port)
                continue;
            if (StartsWith (hostPattern, L"[") && hostPattern.size () >= 2)
                hostPattern = hostPattern.substr (1, hostPattern.size () - 2);
        }
        if (MatchWildcard (hostPattern, host))
            return true;
    }
    return false;
}

std::wstring GetScriptQuestionURL (const URLParts& url)
{
    const std::wstring host = url.host.find (L':') == std::wstring::npos ? url.host : L"[" + url.host + L"]";
    const bool defaultPort = (url.scheme == L"https" && url.port == 443) || (url.scheme == L"http" && url.port == 80);
    return url.scheme + L"://" + host + (defaultPort ? L"" : L":" + std::to_wstring (url.port)) + L"/";
}

std::vector<std::string> GetProxySecrets (std::string_view proxy)
{
    std::vector<std::string> secrets;

    // The tool's own reading, which takes whatever stands in the user part,
    // for a text that libcurl's parser refuses (and quotes as it stands).
    // The user part starts after the scheme's "://", whatever stands before
    // it (quotes that cmd's "set" keeps, a WinHTTP "https=" key, a mistyped
    // scheme), unless another ":" comes first: then the text has no scheme,
    // and the password may hold "://" itself.
    size_t start = 0;
    const size_t firstColon = proxy.find (':');
    if (firstColon != std::string_view::npos && proxy.substr (firstColon, 3) == "://")
        start = firstColon + 3;
    const size_t at = proxy.rfind ('@');
    if (at != std::string_view::npos && at >= start)
    {
        const std::string_view userPart = proxy.substr (start, at - start);
        const size_t colon = userPart.find (':');
        if (colon != std::string_view::npos)
            secrets.emplace_back (userPart.substr (colon + 1));
    }

    // libcurl's reading, the one behind what it sends: user and password
    // URL-decoded, as Basic credentials.
    const CurlURL parsed;
    std::string user;
    std::string password;
    if (parsed.Get () != nullptr &&
        curl_url_set (parsed.Get (), CURLUPART_URL, std::string (proxy).c_str (),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK)
    {
        if (parsed.GetPart (CURLUPART_PASSWORD, CURLU_URLDECODE, &password) && !password.empty ())
        {
            parsed.GetPart (CURLUPART_USER, CURLU_URLDECODE, &user);
            secrets.push_back (password);
            secrets.push_back (EncodeBase64 (user + ":" + password));
        }
    }

    std::sort (secrets.begin (), secrets.end ());
    secrets.erase (std::unique (secrets.begin (), secrets.end ()), secrets.end ());
    secrets.erase (std::remove (secrets.begin (), secrets.end (), std::string ()), secrets.end ());
    return secrets;
}

std::string HideSecrets (std::string_view text, const std::vector<std::string>& secrets)
{
    if (secrets.empty ())
        return std::string (text);
    std::string shown;
    shown.reserve (text.size ());
    for (size_t at = 0; at < text.size ();)
    {
        size_t longest = 0;
        for (const std::string& secret : secrets)
            if (secret.size () > longest && text.substr (at, secret.size ()) == secret)
                longest = secret.size ();
        if (longest > 0)
        {
            shown += "***";
            at += longest;
        }
        else
        {
            shown += text[at++];
        }
    }
    return shown;
}

std::wstring FormatProxyLine (const ProxyChoice& choice)
{
    if (choice.proxy.empty ())
        return std::wstring ();
    // The values are masked, not the line's own words, so that the line
    // keeps its form whatever the password is.
    std::vector<std::string> secrets = GetProxySecrets (WideToUtf8 (choice.proxy));
    secrets.insert (secrets.end (), choice.secrets.begin (), choice.secrets.end ());
    const auto hide = [&secrets] (const std::wstring& value) {
        return Utf8ToWide (HideSecrets (WideToUtf8 (value), secrets));
    };
    std::wstring line = L"HTTP proxy: " + hide (choice.proxy) + L" from " + choice.source;
    if (!choice.noProxy.empty ())
        line += L", not for: " + hide (choice.noProxy);
    return line;
}

std::wstring FormatScriptURL (const std::wstring& scriptURL)
{
    const std::string url = WideToUtf8 (scriptURL);
    return Utf8ToWide (HideSecrets (url, GetProxySecrets (url)));
}

SystemProxySetting GetScriptSetting (const std::wstring& scriptURL, const std::wstring& proxyList,
                                     const std::wstring& bypassList)
{
    return SystemProxySetting {proxyList, bypassList, L"the configuration script " + FormatScriptURL (scriptURL),
                               GetProxySecrets (WideToUtf8 (scriptURL))};
}

std::wstring FormatRefusedProxyEntry (const std::wstring& entry, const SystemProxySetting& setting)
{
    std::vector<std::string> secrets = GetProxySecrets (WideToUtf8 (entry));
    secrets.insert (secrets.end (), setting.secrets.begin (), setting.secrets.end ());
    return Utf8ToWide (HideSecrets (WideToUtf8 (L"Proxy \"" + entry + L"\" from " + setting.source), secrets));
}

bool GetProxyForSetting (const SystemProxySetting& setting, const URLParts& url, ProxyChoice* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetProxyForSetting"))
        return false;
    *result = ProxyChoice ();

    const std::wstring entry = SelectProxyEntry (setting.proxyList, url.scheme);
    if (entry.empty ())
        return true;
    // An entry that someone wrote as user:password@host is refused, and its
    // password stays out of the report.
    std::wstring proxy;
    if (!ParseProxyEntry (entry, &proxy) &&
        LogErrorDetail (FormatRefusedProxyEntry (entry, setting), "!ParseProxyEntry (entry, &proxy)", __FILE__,
                        __LINE__, "StickwellTool::GetProxyForSetting"))
        return true;

    result->proxy = proxy;
    result->source = setting.source;
    result->secrets = setting.secrets;
    result->handToLibcurl = true;
    // The request goes to this one host (redirects are not followed), so the
    // bypass list is decided here with WinHTTP's own rules, which libcurl's
    // no-proxy list cannot express ("<local>", inner wildcards); libcurl gets
    // the host itself when the list names it.
    if (IsBypassed (setting.bypassList, url))
        result->noProxy = url.host;
    return true;
}

bool GetProxyForRequest (const std::wstring& url, ProxyChoice* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetProxyForRequest"))
        return false;
    *result = ProxyChoice ();

    URLParts parts;
    if (!GetURLParts (url, &parts) &&
        LogError ("!GetURLParts (url, &parts)", __FILE__, __LINE__, "StickwellTool::GetProxyForRequest"))
        return false;
    if (GetProxyVariables (parts, result))
    {
        result->secrets = GetProxySecrets (WideToUtf8 (result->proxy));
        // libcurl reads the variable's bytes itself, on Windows in the ANSI
        // code page, where a password outside ASCII has other bytes.
        char* asRead = curl_getenv (WideToUtf8 (result->source).c_str ());
        if (asRead != nullptr)
        {
            const std::vector<std::string> more = GetProxySecrets (asRead);
            result->secrets.insert (result->secrets.end (), more.begin (), more.end ());
            curl_free (asRead);
        }
        return true;
    }

    SystemProxySetting setting;
    if (!GetSystemProxySetting (parts, &setting))
        return true;
    return GetProxyForSetting (setting, parts, result);
}

}
