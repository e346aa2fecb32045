// The proxy for a request (ProxySettings.h): the variables first, as libcurl
// would read them itself, else the machine's own setting decided by
// WinHTTP's rules and handed to libcurl, else none. A setting that cannot be
// used is reported with its password hidden, and the request goes direct.
#include "Activity/ProxySettings.h"

#include <initializer_list>
#include <vector>

#include <curl/curl.h>

#include "Base/BaseUtils.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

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

SystemProxySetting GetScriptSetting (const std::wstring& scriptURL, const std::wstring& proxyList,
                                     const std::wstring& bypassList)
{
    return SystemProxySetting {proxyList, bypassList, L"the configuration script " + FormatScriptURL (scriptURL),
                               GetProxySecrets (WideToUtf8 (scriptURL))};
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
