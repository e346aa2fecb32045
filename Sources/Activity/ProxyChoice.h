// What the proxy decision hands on: the settings of one request, and the
// machine's own setting that they may come from. Both carry the forms of a
// proxy's password that the log must not show.
#pragma once

#include <string>
#include <vector>

namespace StickwellTool
{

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

}
