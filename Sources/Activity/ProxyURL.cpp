// The URL and host rules of the proxy decision (ProxyURL.h), each by the
// rules of the one who applies them: the request's URL as libcurl reads it,
// proxy and bypass lists as WinHTTP reads them, the question to a
// configuration script as browsers ask it. Nothing here reads a setting or
// logs a password.
#include "Activity/ProxyURL.h"

#include <cwctype>
#include <vector>

#include "Activity/CurlURL.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

// Moves the letters first..last to the other ASCII case (the two cases differ
// in one bit); nothing else changes.
std::wstring ShiftCase (std::wstring_view text, wchar_t first, wchar_t last)
{
    std::wstring shifted (text);
    // ToLower passes A to Z and ToUpper a to z: 'A' is 0x41, and 0x41 ^ 0x20 is 0x61, 'a'. Without
    // the range test the same flip would turn '[' into '{' and break bracketed hosts.
    for (wchar_t& c : shifted)
        if (c >= first && c <= last)
            c = static_cast<wchar_t> (c ^ 0x20);
    return shifted;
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
            // Separators in a row add nothing, so "a; ,b" gives "a" and "b" and callers never meet
            // an empty entry.
            if (!entry.empty ())
                entries.push_back (entry);
            entry.clear ();
        }
        else
        {
            entry.push_back (c);
        }
    }
    // The last entry has no separator after it to push it.
    if (!entry.empty ())
        entries.push_back (entry);
    return entries;
}

// Whether text matches pattern, where "*" stands for any run of characters.
bool MatchWildcard (std::wstring_view pattern, std::wstring_view text)
{
    // One pass with a single point to fall back to. With "*.ab" on "x.a.ab" the star first takes
    // nothing, then "x"; ".a" matches but "b" meets ".", so the star grows to "x.a" and ".ab" fits
    // the rest.
    size_t p = 0;
    size_t t = 0;
    size_t starAt = std::wstring_view::npos;
    size_t starText = 0;
    while (t < text.size ())
    {
        // Tested before the literal comparison, or a "*" in the text would use up the pattern's
        // star as a plain character.
        if (p < pattern.size () && pattern[p] == L'*')
        {
            // Only the latest star is remembered: the shortest run for an earlier one leaves the
            // most text to what follows, so going back further could not help.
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
            // The star takes one more character, and the pattern after it starts over from there.
            p = starAt + 1;
            t = ++starText;
        }
        else
        {
            return false;
        }
    }
    // Stars left over match nothing, so "a*" matches "a"; any other rest of the pattern means no
    // match.
    while (p < pattern.size () && pattern[p] == L'*')
        ++p;
    return p == pattern.size ();
}

bool IsDigits (std::wstring_view text)
{
    // Makes "host:" fail in SplitHostAndPort, and spares std::stoi an empty text, on which it
    // throws.
    if (text.empty ())
        return false;
    for (const wchar_t c : text)
        if (c < L'0' || c > L'9')
            return false;
    return true;
}

bool IsHostCharacter (wchar_t c)
{
    // '@' and '/' are not among them, so ParseProxyEntry refuses an entry with a user name or a
    // path.
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
           c == L'-' || c == L'_';
}

bool IsIPv6Character (wchar_t c)
{
    // Looks at characters only, not at the form of the address. The period is for addresses that
    // end in IPv4 form.
    return (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') || (c >= L'0' && c <= L'9') || c == L':' || c == L'.';
}

// A host and an optional ":port" after it; the host keeps its brackets.
bool SplitHostAndPort (std::wstring_view text, std::wstring_view* host, std::wstring_view* port)
{
    // Both results are views into the caller's text and must not outlive it. "[a::b]:80" gives
    // "[a::b]" and "80". Without brackets the first colon splits, so a bare "a::b" leaves ":b" as
    // its port and fails.
    size_t hostEnd = 0;
    if (text.starts_with (L"["))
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

// By hand: schemes, host names and variable names fold as libcurl and
// WinHTTP fold them, in ASCII only. std::towlower and std::towupper follow
// the C runtime's locale, which may fold letters beyond ASCII as well.
std::wstring ToLower (std::wstring_view text)
{
    return ShiftCase (text, L'A', L'Z');
}

std::wstring ToUpper (std::wstring_view text)
{
    return ShiftCase (text, L'a', L'z');
}

bool GetURLParts (const std::wstring& url, URLParts* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetURLParts"))
        return false;

    const CurlURL parsed;
    if (parsed.Get () == nullptr)
        return false;
    // With no flags libcurl neither guesses a scheme nor adds one, so "host/path" fails here.
    if (curl_url_set (parsed.Get (), CURLUPART_URL, WideToUtf8 (url).c_str (), 0) != CURLUE_OK)
        return false;
    std::string scheme;
    std::string host;
    std::string port;
    // CURLU_DEFAULT_PORT makes libcurl answer with the scheme's port when the URL names none;
    // without it such a URL would have no port part and fail.
    if (!parsed.GetPart (CURLUPART_SCHEME, 0, &scheme) || !parsed.GetPart (CURLUPART_HOST, 0, &host) ||
        !parsed.GetPart (CURLUPART_PORT, CURLU_DEFAULT_PORT, &port))
        return false;
    // libcurl hands out an IPv6 host in brackets. They go here, and GetScriptQuestionURL puts them
    // back.
    if (host.size () >= 2 && host.front () == '[' && host.back () == ']')
        host = host.substr (1, host.size () - 2);

    // Filled aside, so that a failure leaves *result as it was.
    URLParts parts;
    parts.scheme = ToLower (Utf8ToWide (scheme));
    parts.host = Utf8ToWide (host);
    parts.port = std::stoi (port);
    *result = parts;
    return true;
}

std::wstring SelectProxyEntry (const std::wstring& proxyList, const std::wstring& scheme)
{
    // The "=" belongs to the prefix, so that "http" does not pick an "https=" entry.
    const std::wstring schemePrefix = ToLower (scheme) + L"=";
    std::wstring forAll;
    std::wstring socks;
    for (const std::wstring& entry : SplitList (proxyList))
    {
        const std::wstring lower = ToLower (entry);
        const size_t equals = lower.find (L'=');
        const size_t schemeSeparator = lower.find (L"://");
        // An "=" after "://" is part of the address, not a key. Without "://" the separator is
        // npos, the largest value, and any "=" counts.
        const bool hasKey = equals != std::wstring::npos && equals < schemeSeparator;
        // Wins wherever it stands, while the other two kinds wait for the end of the list:
        // "p:80;https=q:81" gives "https=q:81" for https and "p:80" for http.
        if (lower.starts_with (schemePrefix))
            return entry;
        if (!hasKey && forAll.empty ())
            forAll = entry;
        if (lower.starts_with (L"socks=") && socks.empty ())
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
    if (host.starts_with (L"["))
    {
        // "[]" holds no address.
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
        // Checked before std::stoi, which throws on a number too large for an int; five digits
        // always fit.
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
    // Only the host is folded here: url.scheme must already be in lower case, as GetURLParts
    // leaves it.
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
        // Taken after the erase above, which would shift the characters under a view.
        std::wstring_view hostPattern (pattern);
        std::wstring_view port;
        // A bare IPv6 address has several colons and no port.
        if (pattern.starts_with (L"[") || pattern.find (L':') == pattern.rfind (L':'))
        {
            // An entry that cannot be split is passed over, and the rest of the list still counts.
            if (!SplitHostAndPort (pattern, &hostPattern, &port))
                continue;
            // Six digits fit an int, so std::stoi cannot throw however long the port is.
            if (!port.empty () && std::stoi (std::wstring (port.substr (0, 6))) != url.port)
                continue;
            // url.host has no brackets, so the pattern must lose its own to match.
            if (hostPattern.starts_with (L"[") && hostPattern.size () >= 2)
                hostPattern = hostPattern.substr (1, hostPattern.size () - 2);
        }
        // The pattern must cover the whole host: "b.com" does not match "a.b.com", but "*.b.com"
        // does.
        if (MatchWildcard (hostPattern, host))
            return true;
    }
    return false;
}

std::wstring GetScriptQuestionURL (const URLParts& url)
{
    const std::wstring host = url.host.find (L':') == std::wstring::npos ? url.host : L"[" + url.host + L"]";
    // Schemes other than http and https have no default here and show their port each time.
    const bool defaultPort = (url.scheme == L"https" && url.port == 443) || (url.scheme == L"http" && url.port == 80);
    return url.scheme + L"://" + host + (defaultPort ? L"" : L":" + std::to_wstring (url.port)) + L"/";
}

}
