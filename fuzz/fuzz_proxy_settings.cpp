// The proxy settings as the registry and the variables give them: WinHTTP
// proxy lists and entries, bypass lists, and the proxy passwords that the
// log must never show. The first byte picks one of the two halves.
//
// Lists and entries: an entry that parses comes out as scheme://host:port
// with a scheme libcurl knows, a host of host-name characters or a bracketed
// IPv6 address and a port from 1 to 65535, and parses again to itself; one
// that does not parse leaves the result alone; the entry chosen from a list
// is one of the list's pieces; "*" and the host itself are on every bypass
// list they are added to, and "<local>" for a host without a period.
//
// Passwords: the fuzzer picks a user name and a password and writes them in
// the shapes users write (a proxy variable, an entry of a WinHTTP proxy
// list, a configuration script's URL), with some characters percent-encoded,
// non-ASCII, the scheme in any case and stray characters around. The tool
// then takes the text as it does on a run (GetProxyForRequest for a
// variable, GetProxyForSetting for the machine's setting) and produces every
// text that its masking paths log: the proxy line, the ERROR details of a
// refused entry and of a script, libcurl's trace items as libcurl would
// write them for this text, and the response. None of them may hold the
// password as written, as libcurl decodes it, or the Basic credentials
// (Base64 of user:password) that libcurl sends. Which forms exist comes
// from libcurl itself (curl_url with the flags it parses a proxy with), not
// from the tool's reading.
#include "FuzzSupport.h"

#include <cstdlib>
#include <regex>

#include <curl/curl.h>

#include "Activity/HttpClient.h"
#include "Activity/ProxySettings.h"
#include "Base/TextConversion.h"

namespace
{

const std::vector<std::wstring> Pieces = {
    L"http://", L"https://", L"socks5://", L"ftp://", L"https=", L"http=", L"socks=", L"=", L":", L"[", L"]",
    L"::1", L"*", L"<local>", L";", L",", L" ", L"@", L"proxy", L".corp", L"80", L"65535", L"65536", L"0", L"/"};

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

void CheckEntriesAndLists (FuzzedDataProvider& provider)
{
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
}

// A user name's pieces: none of ":", "@", "/", "?", "#" or a WinHTTP list
// separator, which would end the user part and make the password something
// else than the user means.
const std::vector<std::string> UserPieces = {"stick", "u", "A", "0", "-", ".", "_", "~", "!", "$", "=", "%40",
                                             "%3A", "\xC3\xA4"};

// A password's pieces: anything a user may type, URL delimiters, list
// separators and "%" included, and words of the texts around it ("http",
// "proxy"), which the masking then hides there as well. No "*": the mask is
// "***", so a password of stars would be made up again by every mask.
const std::vector<std::string> PasswordPieces = {
    "s", "3", "x", "Z", "-", ".", "_", "~", "!", "$", "&", "'", "(", ")", "+", ",", ";", "=", ":", "@", "/", "?", "#",
    "[", "]", "%", "%41", " ", "\"", "\\", "<", ">", "^", "`", "{", "|", "}", "\xC3\xA4", "\xE6\xBC\xA2",
    "\xF0\x9F\x94\x91", "http", "proxy", "corp"};

const std::vector<std::string> Schemes = {"",         "http://",   "HTTP://",    "Http://", "https://",
                                          "socks5://", "SOCKS5H://", "socks4a://", "htpp://"};
const std::vector<std::string> Hosts = {"127.0.0.1:3128", "proxy.corp", "proxy.corp:80", "[::1]:8080", "PROXY:",
                                        "127.0.0.1"};
// No ":" or "@" among them: stray characters do not make another user part.
const std::vector<std::string> StraysBefore = {"", " ", "\"", "'", "<", "\t", "x"};
const std::vector<std::string> StraysAfter = {"", "/", " ", "\"", "/proxy", ">", "\r\n", "?q", "#f"};
const std::vector<std::string> ProxyVariables = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
const std::vector<std::string> ListKeys = {"", "https=", "HTTPS=", "socks=", "SOCKS=", "http="};
const std::vector<std::string> OtherEntries = {"http=127.0.0.1:1", "ftp=f:21", "p:3128", "socks=s:1080", "https=bad:x"};
const std::vector<std::string> ListSeparators = {";", " ", "; ", ","};
const std::vector<std::string> ScriptAnswers = {"", "proxy.corp:3128", "https=proxy.corp:8443", "p:notaport"};

const std::string& Pick (FuzzedDataProvider& provider, const std::vector<std::string>& choices)
{
    return choices[provider.ConsumeIntegralInRange<size_t> (0, choices.size () - 1)];
}

// Each byte as %XX, in upper or lower case hexadecimal.
std::string PercentEncode (const std::string& text, bool lowerCase)
{
    static constexpr char Upper[] = "0123456789ABCDEF";
    static constexpr char Lower[] = "0123456789abcdef";
    const char* digits = lowerCase ? Lower : Upper;
    std::string encoded;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char> (c);
        encoded += '%';
        encoded += digits[byte >> 4];
        encoded += digits[byte & 0x0F];
    }
    return encoded;
}

// Some pieces as they are, some percent-encoded: the text as a user writes it.
std::string ConsumeWritten (FuzzedDataProvider& provider, const std::vector<std::string>& pieces, size_t maxPieces)
{
    std::string written;
    const size_t count = provider.ConsumeIntegralInRange<size_t> (1, maxPieces);
    for (size_t i = 0; i < count; ++i)
    {
        const std::string& piece = Pick (provider, pieces);
        const uint8_t how = provider.ConsumeIntegral<uint8_t> ();
        written += (how & 3) == 0 ? PercentEncode (piece, (how & 4) != 0) : piece;
    }
    return written;
}

// Base64 with padding, written here apart from the tool's own.
std::string Base64 (const std::string& bytes)
{
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    size_t i = 0;
    for (; i + 2 < bytes.size (); i += 3)
    {
        const uint32_t group = (static_cast<uint8_t> (bytes[i]) << 16) | (static_cast<uint8_t> (bytes[i + 1]) << 8) |
                               static_cast<uint8_t> (bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            encoded += Alphabet[(group >> shift) & 0x3F];
    }
    if (i + 1 == bytes.size ())
    {
        const uint32_t group = static_cast<uint8_t> (bytes[i]) << 16;
        encoded += std::string {Alphabet[group >> 18], Alphabet[(group >> 12) & 0x3F], '=', '='};
    }
    else if (i + 2 == bytes.size ())
    {
        const uint32_t group = (static_cast<uint8_t> (bytes[i]) << 16) | (static_cast<uint8_t> (bytes[i + 1]) << 8);
        encoded += std::string {Alphabet[group >> 18], Alphabet[(group >> 12) & 0x3F], Alphabet[(group >> 6) & 0x3F], '='};
    }
    return encoded;
}

// The user and password that libcurl takes from a proxy text, decoded, as
// it parses a proxy (CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) before
// it sends them; false when it takes no password from it.
bool ReadAsLibcurlDoes (const std::string& text, std::string* user, std::string* password)
{
    CURLU* url = curl_url ();
    if (url == nullptr)
        return false;
    char* part = nullptr;
    bool found = false;
    if (curl_url_set (url, CURLUPART_URL, text.c_str (), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK &&
        curl_url_get (url, CURLUPART_PASSWORD, &part, CURLU_URLDECODE) == CURLUE_OK && part != nullptr)
    {
        *password = part;
        found = !password->empty ();
        curl_free (part);
        part = nullptr;
        user->clear ();
        if (curl_url_get (url, CURLUPART_USER, &part, CURLU_URLDECODE) == CURLUE_OK && part != nullptr)
            *user = part;
        curl_free (part);
    }
    curl_url_cleanup (url);
    return found;
}

// What the log shows of one request, text by text.
struct Shown
{
    std::vector<std::pair<std::string, std::string>> texts; // (which path, its output)

    void Add (const std::string& path, const std::string& text)
    {
        texts.emplace_back (path, text);
    }
    void Add (const std::string& path, const std::wstring& text)
    {
        texts.emplace_back (path, StickwellTool::WideToUtf8 (text));
    }
};

// libcurl's trace items and the response as a request through a proxy
// with this password would bring them (a proxy or service that echoes what
// it was sent), through the tool's masking.
void AddTraceAndResponse (const StickwellTool::ProxyChoice& choice, const std::string& user,
                          const std::string& password, Shown* shown)
{
    const std::string basic = Base64 (user + ":" + password);
    const std::pair<curl_infotype, std::string> items[] = {
        {CURLINFO_TEXT, "Proxy auth using Basic with user '" + user + "'"},
        {CURLINFO_HEADER_OUT, "CONNECT activity.corp.example:443 HTTP/1.1\r\nHost: activity.corp.example:443\r\n"
                              "Proxy-Authorization: Basic " + basic + "\r\nUser-Agent: curl\r\n\r\n"},
        {CURLINFO_HEADER_IN, "X-Echo: " + password + " / Basic " + basic + "\r\n"},
        {CURLINFO_DATA_IN, "echo " + password + "\n" + basic},
    };
    for (const auto& [type, text] : items)
        shown->Add ("trace", StickwellTool::HideTraceSecrets (type, text, choice.secrets));
    // As SendHTTPRequest logs the response.
    shown->Add ("response", StickwellTool::HideSecrets ("echo " + password + " " + basic, choice.secrets));
}

// The values that the proxy line shows: the proxy, the URL in a
// configuration script's source, the no-proxy list. The line's own words
// ("HTTP proxy: ", " from ", the variable's name...) are the tool's and stay
// as they are whatever the password is: a one-letter password may well be
// one of their letters.
std::string ValuesOfProxyLine (const StickwellTool::ProxyChoice& choice)
{
    const std::string line = StickwellTool::WideToUtf8 (StickwellTool::FormatProxyLine (choice));
    if (line.empty ())
        return line;
    const std::string head = "HTTP proxy: ";
    const std::string from = " from " + StickwellTool::WideToUtf8 (choice.source);
    const size_t at = line.rfind (from);
    FUZZ_CHECK (line.rfind (head, 0) == 0 && at != std::string::npos);
    std::string values = line.substr (head.size (), at - head.size ()) + "\n";
    const std::string script = "the configuration script ";
    if (choice.source.rfind (StickwellTool::Utf8ToWide (script), 0) == 0)
        values += StickwellTool::WideToUtf8 (choice.source.substr (script.size ())) + "\n";
    const std::string notFor = ", not for: ";
    const std::string rest = line.substr (at + from.size ());
    FUZZ_CHECK (rest.empty () || rest.rfind (notFor, 0) == 0);
    return values + (rest.empty () ? rest : rest.substr (notFor.size ()));
}

[[noreturn]] void ReportShown (const std::string& form, const std::string& path, const std::string& text,
                               const std::string& written)
{
    std::fprintf (stderr, "password form \"%s\" (written \"%s\") shown by the %s: \"%s\"\n", form.c_str (),
                  written.c_str (), path.c_str (), text.c_str ());
    std::abort ();
}

// The cases where a shown form would be no leak, decided so that a finding
// is always one:
// - an empty password: never picked (at least one piece); a text without
//   one has nothing to hide;
// - a password that is a part of the texts around it ("http", "s", "/"):
//   the masks hide it there too, which costs the log those letters; only
//   the tool's own words in a line (ValuesOfProxyLine, the script's ERROR
//   line around its URL) keep them, and are not looked at;
// - a password equal to the user name: both are hidden, which is no leak;
// - a form with a "*": never picked, see PasswordPieces.
void CheckPasswordsStayHidden (FuzzedDataProvider& provider)
{
    const std::string user = ConsumeWritten (provider, UserPieces, 3);
    const std::string password = ConsumeWritten (provider, PasswordPieces, 6);
    const std::string& scheme = Pick (provider, Schemes);
    // Without a scheme, "user://..." is read as a scheme by libcurl and
    // the tool alike: such a text names no password.
    if (scheme.empty () && password.rfind ("//", 0) == 0)
        return;
    const std::string credentials = user + ":" + password + "@" + Pick (provider, Hosts);
    const std::string& before = Pick (provider, StraysBefore);
    const std::string& after = Pick (provider, StraysAfter);
    const StickwellTool::URLParts service {L"https", L"activity.corp.example", 443};

    Shown shown;
    std::string text; // the text that holds the password, for libcurl's reading
    switch (provider.ConsumeIntegralInRange<int> (0, 2))
    {
    case 0:
    {
        // A proxy variable, read as on a run.
        text = before + scheme + credentials + after;
        const std::string& name = Pick (provider, ProxyVariables);
        for (const std::string& variable : ProxyVariables)
            unsetenv (variable.c_str ());
        unsetenv ("no_proxy");
        unsetenv ("NO_PROXY");
        setenv (name.c_str (), text.c_str (), 1);
        StickwellTool::ProxyChoice choice;
        FUZZ_CHECK (StickwellTool::GetProxyForRequest (L"https://activity.corp.example/api/HealthCheck", &choice));
        unsetenv (name.c_str ());
        shown.Add ("proxy line", ValuesOfProxyLine (choice));
        // libcurl quotes the variable's value whole, in notes of any wording.
        for (const std::string& note : {"Uses proxy env variable " + name + " == '" + text + "'",
                                        "Unsupported proxy syntax in '" + text + "'"})
            shown.Add ("trace", StickwellTool::HideTraceSecrets (CURLINFO_TEXT, note, choice.secrets));
        std::string readUser;
        std::string readPassword;
        if (ReadAsLibcurlDoes (text, &readUser, &readPassword))
            AddTraceAndResponse (choice, readUser, readPassword, &shown);
        break;
    }
    case 1:
    {
        // An entry of the user's WinHTTP proxy list, among others. The
        // settings have no room for credentials: such an entry is refused,
        // and reported.
        const std::string entry = Pick (provider, ListKeys) + scheme + credentials;
        std::string list = before + entry + after;
        const size_t others = provider.ConsumeIntegralInRange<size_t> (0, 2);
        for (size_t i = 0; i < others; ++i)
        {
            const std::string other = Pick (provider, OtherEntries);
            const std::string& separator = Pick (provider, ListSeparators);
            list = provider.ConsumeBool () ? other + separator + list : list + separator + other;
        }
        const StickwellTool::SystemProxySetting setting {StickwellTool::Utf8ToWide (list), L"<local>",
                                                         L"the user's settings", {}};
        StickwellTool::ProxyChoice choice;
        FUZZ_CHECK (StickwellTool::GetProxyForSetting (setting, service, &choice));
        shown.Add ("proxy line", ValuesOfProxyLine (choice));
        // The password is in play when the entry chosen for the request
        // holds it; a separator in it (as WinHTTP splits the list) or
        // another entry chosen leaves it out of every text.
        const std::wstring chosen = StickwellTool::SelectProxyEntry (setting.proxyList, L"https");
        text = StickwellTool::WideToUtf8 (chosen);
        if (text.find (user + ":" + password + "@") == std::string::npos)
            return;
        std::wstring parsed;
        if (!StickwellTool::ParseProxyEntry (chosen, &parsed))
            shown.Add ("refused entry", StickwellTool::FormatRefusedProxyEntry (chosen, setting));
        break;
    }
    default:
    {
        // A configuration script's URL with the password, and its answer.
        text = before + scheme + credentials + "/proxy.pac" + after;
        const std::wstring scriptURL = StickwellTool::Utf8ToWide (text);
        const StickwellTool::SystemProxySetting setting =
            StickwellTool::GetScriptSetting (scriptURL, StickwellTool::Utf8ToWide (Pick (provider, ScriptAnswers)), L"");
        StickwellTool::ProxyChoice choice;
        FUZZ_CHECK (StickwellTool::GetProxyForSetting (setting, service, &choice));
        shown.Add ("proxy line", ValuesOfProxyLine (choice));
        // The URL in the ERROR lines of a script that gives no answer.
        shown.Add ("script error", StickwellTool::FormatScriptURL (scriptURL));
        const std::wstring chosen = StickwellTool::SelectProxyEntry (setting.proxyList, L"https");
        std::wstring parsed;
        if (!chosen.empty () && !StickwellTool::ParseProxyEntry (chosen, &parsed))
            shown.Add ("refused entry", StickwellTool::FormatRefusedProxyEntry (chosen, setting));
        std::string readUser;
        std::string readPassword;
        if (!choice.proxy.empty () && ReadAsLibcurlDoes (text, &readUser, &readPassword))
            AddTraceAndResponse (choice, readUser, readPassword, &shown);
        break;
    }
    }

    // The password as written, and, where libcurl takes one from the text,
    // the password as it decodes it and the Basic credentials it sends.
    std::vector<std::string> forms = {password};
    std::string readUser;
    std::string readPassword;
    if (ReadAsLibcurlDoes (text, &readUser, &readPassword))
    {
        forms.push_back (readPassword);
        forms.push_back (Base64 (readUser + ":" + readPassword));
    }
    for (const std::string& form : forms)
    {
        // Every form is at least one character; one with a "*" could be
        // made up again by the masks.
        if (form.empty () || form.find ('*') != std::string::npos)
            continue;
        for (const auto& [path, output] : shown.texts)
            if (output.find (form) != std::string::npos)
                ReportShown (form, path, output, password);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider (data, size);
    if (provider.ConsumeBool ())
        CheckEntriesAndLists (provider);
    else
        CheckPasswordsStayHidden (provider);
    return 0;
}
