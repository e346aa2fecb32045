// A proxy's password kept out of the log (ProxySecrets.h): every form in
// which it can show is found, by the tool's lenient reading and by
// libcurl's, and each is hidden by its value wherever it stands, so that no
// wording around it, a library's or a user's, lets it through.
#include "Activity/ProxySecrets.h"

#include <algorithm>

#include "Activity/CurlURL.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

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

std::wstring FormatRefusedProxyEntry (const std::wstring& entry, const SystemProxySetting& setting)
{
    std::vector<std::string> secrets = GetProxySecrets (WideToUtf8 (entry));
    secrets.insert (secrets.end (), setting.secrets.begin (), setting.secrets.end ());
    return Utf8ToWide (HideSecrets (WideToUtf8 (L"Proxy \"" + entry + L"\" from " + setting.source), secrets));
}

}
