#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace StickwellTool
{

// The parts of a request URL that the proxy decision looks at.
struct URLParts
{
    std::wstring scheme; // lower case, such as "https"
    std::wstring host;   // without brackets for an IPv6 address
    int port = 0;        // the scheme's default port when the URL names none
};

// The proxy settings that one request runs under.
struct ProxyChoice
{
    // The proxy in libcurl's form (scheme://host:port, or a variable's value
    // as it stands); empty: the request goes direct.
    std::wstring proxy;
    // Where the proxy was found: a variable's name or the Windows setting.
    std::wstring source;
    // The hosts that libcurl connects to directly in spite of the proxy, as
    // libcurl's no-proxy list; empty: none.
    std::wstring noProxy;
    // True: the tool hands proxy and noProxy to libcurl (CURLOPT_PROXY,
    // CURLOPT_NOPROXY). False: libcurl reads the variables itself.
    bool handToLibcurl = false;
    // Every form of the proxy's password that may reach the log (see
    // GetProxySecrets), from the proxy text and from the variable's bytes as
    // libcurl reads them; empty: the proxy names no password.
    std::vector<std::string> secrets;
};

// The machine's own proxy setting for one URL, in WinHTTP's terms.
struct SystemProxySetting
{
    std::wstring proxyList;  // such as "http=p:80;https=p:8443" or "p:8080"
    std::wstring bypassList; // such as "<local>;*.corp.example"
    std::wstring source;     // for the log: "the user's settings", ... (no password)
    // The password of the setting's own source (a configuration script's
    // URL) in every form that GetProxySecrets finds; empty: none.
    std::vector<std::string> secrets;
};

// Splits an absolute URL; false when it cannot be parsed.
bool GetURLParts (const std::wstring& url, URLParts* result);

// The proxy variables as libcurl reads them for the URL's scheme: the
// first of <scheme>_proxy, <SCHEME>_PROXY (not for http), all_proxy and
// ALL_PROXY that is set, and no_proxy or NO_PROXY. libcurl's curl_getenv
// takes a variable with an empty value for unset, on POSIX and on Windows
// alike, and so does this. False when none of the proxy variables is set;
// libcurl then uses no proxy of its own accord.
bool GetProxyVariables (const URLParts& url, ProxyChoice* result);

// The entry of a WinHTTP proxy list that applies to the scheme: its
// "<scheme>=" entry, else an entry without a scheme, else a "socks=" entry.
// Entries are separated by semicolons or blanks. The entry comes back as
// written, with "socks=" kept so that the caller knows its kind; empty when
// none applies.
std::wstring SelectProxyEntry (const std::wstring& proxyList, const std::wstring& scheme);

// A proxy entry in WinHTTP's form ([socks=][scheme://]host[:port]) in
// libcurl's form with an explicit scheme and port. Without a port: 80 for an
// HTTP proxy, as WinHTTP takes (libcurl would take 1080), 443 for https://,
// 1080 for SOCKS ("socks=" and "socks://" are SOCKS 4, as libcurl reads
// "socks://"). False when it cannot be parsed.
bool ParseProxyEntry (const std::wstring& entry, std::wstring* result);

// Whether a WinHTTP bypass list names the URL's host: "<local>" for a
// host name without a period, and patterns with "*" wildcards, each with an
// optional scheme:// before and :port after it; case does not matter.
bool IsBypassed (const std::wstring& bypassList, const URLParts& url);

// The URL that a configuration script is asked about for a request to url:
// scheme://host/, with ":port" only when the port is not the scheme's own,
// as browsers ask (a script that matches on the URL then answers the tool as
// it answers them). An IPv6 host stands in brackets.
std::wstring GetScriptQuestionURL (const URLParts& url);

// The forms in which the password of a proxy text (bytes, UTF-8 or as
// libcurl reads the variable) can show in a log: as written, and as libcurl
// takes it, URL-decoded, alone and in the Basic credentials (base64 of
// "user:password") that it sends. The written password is found leniently,
// so that a text that libcurl refuses (a mistyped scheme, a "/", "#" or "@"
// in the password) and quotes whole still gives it: everything after the
// first ":" of the user part, which runs to the last "@" from the first
// "://" (whatever stands before it: quotes, a WinHTTP "https=" key, a
// mistyped scheme) or, when another ":" comes first, from the start. Empty
// when the text names no password.
std::vector<std::string> GetProxySecrets (std::string_view proxy);

// text with every occurrence of every secret replaced by "***", the longest
// secret first where several start at one place. Every occurrence counts,
// whatever stands around it: a one-letter password hides that letter
// everywhere.
std::string HideSecrets (std::string_view text, const std::vector<std::string>& secrets);

// The line that the log shows before a request's trace, with the proxy's
// password hidden (its own secrets and choice.secrets, in the proxy and the
// no-proxy list; the source is the tool's own words, or a script's URL
// already hidden by FormatScriptURL); empty when the request has no proxy.
std::wstring FormatProxyLine (const ProxyChoice& choice);

// A configuration script's URL as the log shows it, with its password
// hidden (GetProxySecrets): the script may be served only to those who
// name a user and a password in its URL.
std::wstring FormatScriptURL (const std::wstring& scriptURL);

// The setting that a configuration script's answer makes: the lists it
// answered (empty: direct), the script named as the source with its
// password hidden, and the URL's secrets, which the request's log hides
// as well.
SystemProxySetting GetScriptSetting (const std::wstring& scriptURL, const std::wstring& proxyList,
                                     const std::wstring& bypassList);

// The detail of the ERROR line for a proxy entry of the machine's setting
// that cannot be parsed: 'Proxy "<entry>" from <source>', with the entry's
// password and the setting's secrets hidden.
std::wstring FormatRefusedProxyEntry (const std::wstring& entry, const SystemProxySetting& setting);

// The proxy settings for a request to url under the machine's own setting
// (GetSystemProxySetting): the entry for the URL's scheme, in libcurl's
// form, handed to libcurl, with the host as the no-proxy list when the
// bypass list names it. An entry that cannot be parsed is reported
// (FormatRefusedProxyEntry) and the request goes direct. False only for a
// null result.
bool GetProxyForSetting (const SystemProxySetting& setting, const URLParts& url, ProxyChoice* result);

// The proxy settings for a request to url: the variables when one is set,
// else the machine's own setting (Windows), else none. A proxy that the
// machine's setting names but that cannot be parsed is reported and the
// request goes direct. False only for a URL that cannot be parsed or a null
// result.
bool GetProxyForRequest (const std::wstring& url, ProxyChoice* result);

// Platform part, one body each in ProxySettingsWin.cpp and
// ProxySettingsPosix.cpp.

// The machine's own proxy setting for url when no variable is set. False
// when the machine names none (always on POSIX, where the variables are the
// only proxy setting).
bool GetSystemProxySetting (const URLParts& url, SystemProxySetting* result);

// libcurl's CURLOPT_SSL_OPTIONS for the platform's TLS library.
long GetPlatformSSLOptions ();

}
