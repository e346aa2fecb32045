// The URL and host rules that the proxy decision is built on, each by the
// rules of the one who applies them: libcurl for the request's URL, WinHTTP
// for proxy and bypass lists, browsers for the question to a configuration
// script. They read no setting and log no password.
#pragma once

#include <string>
#include <string_view>

namespace StickwellTool
{

// The parts of a request URL that the proxy decision looks at.
struct URLParts
{
    std::wstring scheme; // lower case, such as "https"
    std::wstring host;   // without brackets for an IPv6 address
    int port = 0;        // the scheme's default port when the URL names none
};

// Splits an absolute URL; false when it cannot be parsed.
bool GetURLParts (const std::wstring& url, URLParts* result);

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

// Schemes, host names and variable names in one ASCII case, as libcurl and
// WinHTTP fold them; every other character stays as it is.
std::wstring ToLower (std::wstring_view text);
std::wstring ToUpper (std::wstring_view text);

}
