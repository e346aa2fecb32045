#include "Activity/ProxySettings.h"

#include <windows.h>
#include <objbase.h>
#include <winhttp.h>

#include <map>
#include <memory>

#include <curl/curl.h>

#include "Base/HandleOwnerWin.h"
#include "Base/Interrupt.h"
#include "Base/Logger.h"

namespace StickwellTool
{

namespace
{

// WinHTTP hands its strings over to be released with GlobalFree.
struct GlobalDeleter
{
    void operator() (wchar_t* text) const
    {
        ::GlobalFree (text);
    }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalDeleter>;

std::wstring TextOf (const GlobalText& text)
{
    return text == nullptr ? std::wstring () : std::wstring (text.get ());
}

// Owns one WinHTTP handle.
class InternetHandle
{
public:
    explicit InternetHandle (HINTERNET handle) : handle (handle)
    {
    }
    ~InternetHandle ()
    {
        if (handle != nullptr)
            ::WinHttpCloseHandle (handle);
    }
    InternetHandle (const InternetHandle&) = delete;
    InternetHandle& operator= (const InternetHandle&) = delete;

    HINTERNET Get () const
    {
        return handle;
    }

private:
    HINTERNET handle;
};

// The calling thread's membership of COM's multithreaded apartment, for as
// long as the object lives; nothing when the thread already has another.
class MultithreadedApartment
{
public:
    MultithreadedApartment () : joined (SUCCEEDED (::CoInitializeEx (nullptr, COINIT_MULTITHREADED)))
    {
    }
    ~MultithreadedApartment ()
    {
        if (joined)
            ::CoUninitialize ();
    }
    MultithreadedApartment (const MultithreadedApartment&) = delete;
    MultithreadedApartment& operator= (const MultithreadedApartment&) = delete;

private:
    bool joined;
};

// The answer of a configuration script for one service URL.
struct ScriptAnswer
{
    bool answered = false;
    DWORD error = 0;        // when not answered: the system's error number
    std::wstring proxyList; // empty: direct
    std::wstring bypassList;
};

// How long the tool waits for the script's answer, download included. The
// look-up happens once per run.
constexpr DWORD ScriptTimeoutMilliseconds = 5000;

// Runs on a thread of its own and so logs nothing: the log belongs to the
// main thread.
ScriptAnswer AskConfigurationScript (const std::wstring& scriptURL, const std::wstring& serviceURL)
{
    // The script engine runs in the thread's apartment. Without one it sets
    // up a single-threaded apartment, which needs a window and so the
    // session's desktop: under Wine the first window of a session starts
    // the desktop program, which in a new prefix waits seconds for COM's
    // RPC service and took the look-up past its bound. The multithreaded
    // apartment needs neither.
    const MultithreadedApartment apartment;
    ScriptAnswer answer;
    const InternetHandle session (::WinHttpOpen (L"KVStickwellTool", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.Get () == nullptr)
    {
        answer.error = ::GetLastError ();
        return answer;
    }
    WINHTTP_AUTOPROXY_OPTIONS options {};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptURL.c_str ();
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info {};
    const BOOL found = ::WinHttpGetProxyForUrl (session.Get (), serviceURL.c_str (), &options, &info);
    answer.error = ::GetLastError ();
    const GlobalText proxy (info.lpszProxy);
    const GlobalText bypass (info.lpszProxyBypass);
    if (found == FALSE)
        return answer;
    answer.answered = true;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
    {
        answer.proxyList = TextOf (proxy);
        answer.bypassList = TextOf (bypass);
    }
    return answer;
}

// Shared by the asking thread and the one that waits for it, so that a
// question that outlives the wait stays valid.
struct ScriptQuestion
{
    std::wstring scriptURL;
    std::wstring serviceURL;
    ScriptAnswer answer;
};

DWORD WINAPI AskInBackground (LPVOID parameter)
{
    const std::unique_ptr<std::shared_ptr<ScriptQuestion>> question (
        static_cast<std::shared_ptr<ScriptQuestion>*> (parameter));
    (*question)->answer = AskConfigurationScript ((*question)->scriptURL, (*question)->serviceURL);
    return 0;
}

// WinHTTP bounds neither the script's download nor its run by a time of the
// caller's choosing (Wine waits up to a minute for the connection), so the
// question goes to a thread of its own, which is left behind when it takes
// too long.
ScriptAnswer AskConfigurationScriptWithTimeout (const std::wstring& scriptURL, const std::wstring& serviceURL)
{
    auto question = std::make_shared<ScriptQuestion> ();
    question->scriptURL = scriptURL;
    question->serviceURL = serviceURL;
    auto parameter = std::make_unique<std::shared_ptr<ScriptQuestion>> (question);
    const HANDLE rawThread = ::CreateThread (nullptr, 0, &AskInBackground, parameter.get (), 0, nullptr);
    if (rawThread == nullptr &&
        LogErrorDetail (L"Error " + std::to_wstring (::GetLastError ()), "rawThread == nullptr", __FILE__, __LINE__,
                        "StickwellTool::AskConfigurationScriptWithTimeout"))
        return ScriptAnswer ();
    parameter.release ();
    const HandleOwner thread (rawThread);

    // In slices, so that an interrupt ends the wait within one: the request
    // that needs the answer is given up then anyway.
    constexpr DWORD SliceMilliseconds = 100;
    const ULONGLONG deadline = ::GetTickCount64 () + ScriptTimeoutMilliseconds;
    DWORD waited = WAIT_TIMEOUT;
    while (waited == WAIT_TIMEOUT && !IsInterrupted () && ::GetTickCount64 () < deadline)
        waited = ::WaitForSingleObject (thread.Get (), SliceMilliseconds);
    // Only an interrupt ends the wait before its bound.
    if (waited == WAIT_TIMEOUT && ::GetTickCount64 () < deadline &&
        LogErrorDetail (L"Configuration script " + FormatScriptURL (scriptURL) +
                            L" was given up: the run was interrupted",
                        "waited == WAIT_TIMEOUT && ::GetTickCount64 () < deadline", __FILE__, __LINE__,
                        "StickwellTool::AskConfigurationScriptWithTimeout"))
        return ScriptAnswer ();
    if (waited != WAIT_OBJECT_0 &&
        LogErrorDetail (L"Configuration script " + FormatScriptURL (scriptURL) + L" gave no answer within " +
                            std::to_wstring (ScriptTimeoutMilliseconds / 1000) + L" seconds",
                        "waited != WAIT_OBJECT_0", __FILE__, __LINE__,
                        "StickwellTool::AskConfigurationScriptWithTimeout"))
        return ScriptAnswer ();
    const ScriptAnswer& answer = question->answer;
    if (!answer.answered &&
        LogErrorDetail (L"Configuration script " + FormatScriptURL (scriptURL) + L", error " +
                            std::to_wstring (answer.error),
                        "!answer.answered", __FILE__, __LINE__, "StickwellTool::AskConfigurationScriptWithTimeout"))
        return answer;
    return answer;
}

// The script is asked once per run and service; its answer, or its failure,
// holds for every later request of the run.
const ScriptAnswer& GetScriptAnswer (const std::wstring& scriptURL, const URLParts& url)
{
    static std::map<std::wstring, ScriptAnswer> answers;
    const std::wstring serviceURL = GetScriptQuestionURL (url);
    const std::wstring key = scriptURL + L"\n" + serviceURL;
    const auto known = answers.find (key);
    if (known != answers.end ())
        return known->second;
    return answers.emplace (key, AskConfigurationScriptWithTimeout (scriptURL, serviceURL)).first->second;
}

}

bool GetSystemProxySetting (const URLParts& url, SystemProxySetting* result)
{
    if (result == nullptr &&
        LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetSystemProxySetting"))
        return false;

    // The current user's settings; "automatically detect settings" (WPAD) is
    // left out on purpose: on a network without it, the search costs seconds
    // on every run.
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user {};
    if (::WinHttpGetIEProxyConfigForCurrentUser (&user) != FALSE)
    {
        const GlobalText scriptURL (user.lpszAutoConfigUrl);
        const GlobalText proxy (user.lpszProxy);
        const GlobalText bypass (user.lpszProxyBypass);
        if (!TextOf (scriptURL).empty ())
        {
            const ScriptAnswer& answer = GetScriptAnswer (TextOf (scriptURL), url);
            // An answer of DIRECT (an empty list) is an answer too: the
            // request then goes direct, not through the fixed proxy.
            if (answer.answered)
            {
                *result = GetScriptSetting (TextOf (scriptURL), answer.proxyList, answer.bypassList);
                return true;
            }
        }
        // A script that cannot be asked leaves the fixed proxy of the same
        // settings, as browsers do.
        if (!TextOf (proxy).empty ())
        {
            *result = SystemProxySetting {TextOf (proxy), TextOf (bypass), L"the user's settings", {}};
            return true;
        }
        if (!TextOf (scriptURL).empty ())
            return false;
    }

    // The machine-wide setting ("netsh winhttp set proxy"), which is also
    // what a program running as the SYSTEM account has.
    WINHTTP_PROXY_INFO machine {};
    if (::WinHttpGetDefaultProxyConfiguration (&machine) == FALSE)
        return false;
    const GlobalText proxy (machine.lpszProxy);
    const GlobalText bypass (machine.lpszProxyBypass);
    if (machine.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || TextOf (proxy).empty ())
        return false;
    *result = SystemProxySetting {TextOf (proxy), TextOf (bypass), L"the WinHTTP settings", {}};
    return true;
}

// Schannel fails the handshake when it cannot learn a certificate's
// revocation status (revocation server offline or blocked, or an inspecting
// proxy's certificate without a distribution point). Best effort still
// refuses a certificate that is known to be revoked.
long GetPlatformSSLOptions ()
{
    return CURLSSLOPT_REVOKE_BEST_EFFORT;
}

}
