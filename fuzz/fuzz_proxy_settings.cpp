// The proxy settings as the registry and the variables give them: WinHTTP
// proxy lists and entries, bypass lists, and proxy texts for the log.
// Properties: an entry that parses comes out as scheme://host:port with a
// scheme libcurl knows, a host of host-name characters or a bracketed IPv6
// address and a port from 1 to 65535, and parses again to itself; one that
// does not parse leaves the result alone; the entry chosen from a list is
// one of the list's pieces; "*" and the host itself are on every bypass list
// they are added to, and "<local>" for a host without a period; a proxy text
// without "@" has no secrets and stays as it is, and none of a text's
// secrets is left in it once they are hidden.
#include "FuzzSupport.h"

#include <regex>

#include "Activity/ProxySettings.h"
#include "Base/TextConversion.h"

namespace
{

const std::vector<std::wstring> Pieces = {
    L"http://", L"https://", L"socks5://", L"ftp://", L"https=", L"http=", L"socks=", L"=", L":", L"[", L"]",
    L"::1", L"*", L"<local>", L";", L",", L" ", L"@", L"proxy", L".corp", L"80", L"65535", L"65536", L"0", L"/"};

// No "*" here, so that no secret holds one.
const std::vector<std::wstring> TextPieces = {L"http://", L":", L"@", L"/", L"user", L"secret", L"proxy", L"80"};

const std::vector<std::wstring> HostPieces = {L"a", L"corp", L".", L"-", L"1", L"*", L":", L"Z"};

bool IsPlainHost (const std::wstring& host)
{
    if (host.empty ())
        return false;
    for (const wchar_t c : host)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
              c == L'-'))
            return false;
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider (data, size);
    static const std::wregex parsed (
        L"(http|https|socks4|socks4a|socks5|socks5h)://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9._-]+):([1-9][0-9]{0,4})");

    const std::wstring entry = StickwellFuzz::ConsumeWideFrom (&provider, Pieces, 8);
    std::wstring proxy = L"unchanged";
    if (StickwellTool::ParseProxyEntry (entry, &proxy))
    {
        std::wsmatch match;
        FUZZ_CHECK (std::regex_match (proxy, match, parsed));
        FUZZ_CHECK (std::stoi (match[3].str ()) <= 65535);
        std::wstring again;
        FUZZ_CHECK (StickwellTool::ParseProxyEntry (proxy, &again));
        FUZZ_CHECK (again == proxy);
    }
    else
    {
        FUZZ_CHECK (proxy == L"unchanged");
    }

    const std::wstring list = StickwellFuzz::ConsumeWideFrom (&provider, Pieces, 12);
    const std::wstring chosen = StickwellTool::SelectProxyEntry (list, L"https");
    FUZZ_CHECK (chosen.empty () || list.find (chosen) != std::wstring::npos);
    FUZZ_CHECK (chosen.find_first_of (L"; ,") == std::wstring::npos);

    StickwellTool::URLParts url;
    url.scheme = L"https";
    url.host = StickwellFuzz::ConsumeWideFrom (&provider, HostPieces, 6);
    url.port = provider.ConsumeIntegralInRange<int> (1, 65535);
    const bool bypassed = StickwellTool::IsBypassed (list, url);
    FUZZ_CHECK (StickwellTool::IsBypassed (list + L";*", url));
    if (bypassed)
        FUZZ_CHECK (StickwellTool::IsBypassed (L"other.invalid;" + list, url));
    if (IsPlainHost (url.host))
    {
        FUZZ_CHECK (StickwellTool::IsBypassed (list + L";" + url.host, url));
        if (url.host.find (L'.') == std::wstring::npos)
            FUZZ_CHECK (StickwellTool::IsBypassed (list + L" <local>", url));
    }

    const std::string text = StickwellTool::WideToUtf8 (StickwellFuzz::ConsumeWideFrom (&provider, TextPieces, 10));
    const std::vector<std::string> secrets = StickwellTool::GetProxySecrets (text);
    const std::string shown = StickwellTool::HideSecrets (text, secrets);
    if (text.find ('@') == std::string::npos)
    {
        FUZZ_CHECK (secrets.empty ());
        FUZZ_CHECK (shown == text);
    }
    for (const std::string& secret : secrets)
    {
        FUZZ_CHECK (!secret.empty ());
        // A secret without "*" cannot be made up again by the "***".
        if (secret.find ('*') == std::string::npos)
            FUZZ_CHECK (shown.find (secret) == std::string::npos);
    }
    return 0;
}
