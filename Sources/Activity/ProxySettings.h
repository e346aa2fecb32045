// The proxy for a request: the variables as libcurl reads them, else the
// machine's own setting as WinHTTP keeps it, else none. Built on the URL and
// host rules (ProxyURL.h) and the masking of passwords (ProxySecrets.h),
// which the platform parts use as well.
#pragma once

#include <string>

#include "Activity/ProxyChoice.h"
#include "Activity/ProxySecrets.h"
#include "Activity/ProxyURL.h"

namespace StickwellTool
{

// The proxy variables as libcurl reads them for the URL's scheme: the
// first of <scheme>_proxy, <SCHEME>_PROXY (not for http), all_proxy and
// ALL_PROXY that is set, and no_proxy or NO_PROXY. libcurl's curl_getenv
// takes a variable with an empty value for unset, on POSIX and on Windows
// alike, and so does this. False when none of the proxy variables is set;
// libcurl then uses no proxy of its own accord.
bool GetProxyVariables (const URLParts& url, ProxyChoice* result);

// The setting that a configuration script's answer makes: the lists it
// answered (empty: direct), the script named as the source with its
// password hidden, and the URL's secrets, which the request's log hides
// as well.
SystemProxySetting GetScriptSetting (const std::wstring& scriptURL, const std::wstring& proxyList,
                                     const std::wstring& bypassList);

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
