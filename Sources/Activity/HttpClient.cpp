#include "Activity/HttpClient.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "Activity/ActivityEndpoints.h"
#include "Activity/ProxySettings.h"
#include "Base/Interrupt.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

// Owns the request's header list; declared before the CurlReleaser so that
// the list outlives the handle that points at it.
class CurlHeaderList
{
public:
    CurlHeaderList () = default;
    ~CurlHeaderList ()
    {
        if (list != nullptr)
            curl_slist_free_all (list);
    }
    CurlHeaderList (const CurlHeaderList&) = delete;
    CurlHeaderList& operator= (const CurlHeaderList&) = delete;

    bool Append (const char* header)
    {
        curl_slist* appended = curl_slist_append (list, header);
        if (appended == nullptr)
            return false;
        list = appended;
        return true;
    }
    curl_slist* Get () const
    {
        return list;
    }

private:
    curl_slist* list = nullptr;
};

// The text of a narrow chunk up to its first zero byte.
std::string_view TextBeforeZero (const char* data, size_t size)
{
    if (data == nullptr)
        return std::string_view ();
    const std::string_view bytes (data, size);
    return bytes.substr (0, bytes.find ('\0'));
}

const wchar_t* GetDebugLabel (curl_infotype type)
{
    switch (type)
    {
    case CURLINFO_TEXT:
        return L"== Info";
    case CURLINFO_HEADER_IN:
        return L"<= Recv header";
    case CURLINFO_HEADER_OUT:
        return L"=> Send header";
    case CURLINFO_DATA_IN:
        return L"<= Recv data";
    case CURLINFO_DATA_OUT:
        return L"=> Send data";
    case CURLINFO_SSL_DATA_IN:
        return L"<= Recv SSL data";
    case CURLINFO_SSL_DATA_OUT:
        return L"=> Send SSL data";
    default:
        return L"== Unknown data";
    }
}

}

CurlReleaser::CurlReleaser (CURL* handle) : handle (handle)
{
}

CurlReleaser::~CurlReleaser ()
{
    if (handle != nullptr)
    {
        curl_easy_cleanup (handle);
        handle = nullptr;
    }
}

namespace
{

// A sent header line that carries credentials, with its value hidden: they
// travel base64-encoded, which is no protection in a log file.
std::string HideCredentialHeader (std::string_view line)
{
    for (const std::string_view name : {std::string_view ("Proxy-Authorization:"), std::string_view ("Authorization:")})
    {
        if (line.size () < name.size ())
            continue;
        bool same = true;
        for (size_t i = 0; i < name.size () && same; ++i)
            same = std::tolower (static_cast<unsigned char> (line[i])) == std::tolower (static_cast<unsigned char> (name[i]));
        if (same)
            return std::string (line.substr (0, name.size ())) + " ***" + (line.ends_with ('\r') ? "\r" : "");
    }
    return std::string (line);
}

}

std::string HideTraceSecrets (curl_infotype type, std::string_view text, const std::vector<std::string>& secrets)
{
    if (type != CURLINFO_HEADER_OUT)
        return HideSecrets (text, secrets);
    std::string shown;
    for (size_t start = 0;;)
    {
        const size_t end = text.find ('\n', start);
        shown += HideCredentialHeader (text.substr (start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return HideSecrets (shown, secrets);
        shown += '\n';
        start = end + 1;
    }
}

int CurlDebugCallback (CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* userPointer)
{
    std::string_view text = TextBeforeZero (data, size);
    if (!text.empty () && text.back () == '\n')
        text.remove_suffix (1);
    if (!text.empty () && text.back () == '\r')
        text.remove_suffix (1);

    Logger& logger = Logger::GetInstance ();
    static const std::vector<std::string> none;
    const auto* secrets = static_cast<const std::vector<std::string>*> (userPointer);
    logger.Write (std::wstring (GetDebugLabel (type)) + L": ");
    logger.WriteNarrowLine (HideTraceSecrets (type, text, secrets == nullptr ? none : *secrets));
    return 0;
}

// An interrupted run gives a request under way up: libcurl calls this many
// times a second while data flows, and about once a second while it waits
// for a name, a connection or an answer. The transfer then ends with
// CURLE_ABORTED_BY_CALLBACK; a report stays in the outbox.
int CurlProgressCallback (void* /*userPointer*/, curl_off_t /*downloadTotal*/, curl_off_t /*downloaded*/,
                          curl_off_t /*uploadTotal*/, curl_off_t /*uploaded*/)
{
    return IsInterrupted () ? 1 : 0;
}

size_t CurlWriteCallback (char* data, size_t size, size_t count, void* userPointer)
{
    const size_t received = size * count;
    std::string* response = static_cast<std::string*> (userPointer);
    if (response == nullptr && LogError ("response == nullptr", __FILE__, __LINE__, "StickwellTool::CurlWriteCallback"))
        return received;
    response->append (TextBeforeZero (data, received));
    // Always the full count: a short count would make libcurl abort the transfer.
    return received;
}

bool SendHTTPRequest (const std::wstring& url, const std::wstring& body)
{
    long statusCode = 0;
    return SendHTTPRequest (url, body, std::wstring (), &statusCode);
}

bool SendHTTPRequest (const std::wstring& url, const std::wstring& body, const std::wstring& idempotencyKey,
                      long* statusCode)
{
    if (statusCode == nullptr &&
        LogError ("statusCode == nullptr", __FILE__, __LINE__, "StickwellTool::SendHTTPRequest"))
        return false;
    *statusCode = 0;

    Logger& logger = Logger::GetInstance ();
    logger.WriteLine (L"HTTP request: " + url);
    if (!body.empty ())
    {
        logger.WriteLine (L"Post data:");
        logger.WriteLine (body);
    }

    // Declared first so that it is freed after the handle (see CurlHeaderList).
    CurlHeaderList headers;

    CURL* handle = curl_easy_init ();
    if (handle == nullptr)
    {
        logger.WriteLine (L"Error init CURL!");
        return false;
    }
    const CurlReleaser releaser (handle);
    std::string response;

    if (!headers.Append ("Accept: */*") &&
        LogError ("!headers.Append (\"Accept: */*\")", __FILE__, __LINE__, "StickwellTool::SendHTTPRequest"))
        return false;
    if (!headers.Append ("Content-Type: application/json;charset=utf-8") &&
        LogError ("!headers.Append (\"Content-Type: application/json;charset=utf-8\")", __FILE__, __LINE__,
                  "StickwellTool::SendHTTPRequest"))
        return false;
    const std::string keyHeader = "Idempotency-Key: \"" + WideToUtf8 (idempotencyKey) + "\"";
    if (!idempotencyKey.empty () && !headers.Append (keyHeader.c_str ()) &&
        LogError ("!idempotencyKey.empty () && !headers.Append (keyHeader.c_str ())", __FILE__, __LINE__,
                  "StickwellTool::SendHTTPRequest"))
        return false;

    // Without a proxy nothing is logged here, and libcurl is told nothing. A
    // failure has been reported where it happened; the request then goes on
    // as without a proxy setting of the tool's own.
    ProxyChoice proxyChoice;
    GetProxyForRequest (url, &proxyChoice);
    const std::wstring proxyLine = FormatProxyLine (proxyChoice);
    if (!proxyLine.empty ())
        logger.WriteLine (proxyLine);

    // libcurl keeps pointers into these until the transfer is over.
    const std::string narrowURL = WideToUtf8 (url);
    const std::string narrowBody = WideToUtf8 (body);
    const std::string caBundle = WideToUtf8 (ActivityCABundle);
    const std::string narrowProxy = WideToUtf8 (proxyChoice.proxy);
    const std::string narrowNoProxy = WideToUtf8 (proxyChoice.noProxy);
    const long sslOptions = GetPlatformSSLOptions ();

    curl_easy_setopt (handle, CURLOPT_HTTPHEADER, headers.Get ());
    curl_easy_setopt (handle, CURLOPT_DEBUGFUNCTION, &CurlDebugCallback);
    curl_easy_setopt (handle, CURLOPT_DEBUGDATA, &proxyChoice.secrets);
    curl_easy_setopt (handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt (handle, CURLOPT_TIMEOUT, 120L);
    // The service's identity is verified: peer certificate and host name.
    curl_easy_setopt (handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (sslOptions != 0)
        curl_easy_setopt (handle, CURLOPT_SSL_OPTIONS, sslOptions);
    if (!caBundle.empty ())
        curl_easy_setopt (handle, CURLOPT_CAINFO, caBundle.c_str ());
    curl_easy_setopt (handle, CURLOPT_URL, narrowURL.c_str ());
    // The machine's own setting replaces the variables, no_proxy included
    // (an empty no-proxy list keeps libcurl from reading that variable).
    if (proxyChoice.handToLibcurl)
    {
        curl_easy_setopt (handle, CURLOPT_PROXY, narrowProxy.c_str ());
        curl_easy_setopt (handle, CURLOPT_NOPROXY, narrowNoProxy.c_str ());
    }
    curl_easy_setopt (handle, CURLOPT_XFERINFOFUNCTION, &CurlProgressCallback);
    curl_easy_setopt (handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, &CurlWriteCallback);
    curl_easy_setopt (handle, CURLOPT_WRITEDATA, &response);
    // Post fields make the request a POST; their length is found by the
    // terminating zero byte.
    if (!body.empty ())
        curl_easy_setopt (handle, CURLOPT_POSTFIELDS, narrowBody.c_str ());

    const CURLcode performResult = curl_easy_perform (handle);
    if (performResult != CURLE_OK)
    {
        logger.WriteLine (L"CURL error: " + std::to_wstring (static_cast<int> (performResult)));
        return false;
    }

    if (response.empty ())
    {
        logger.WriteLine (L"HTTP response: empty");
    }
    else
    {
        logger.WriteLine (L"HTTP response:");
        // As in its "<= Recv data" items.
        logger.WriteNarrowLine (HideSecrets (response, proxyChoice.secrets));
    }

    long answeredStatus = 0;
    const CURLcode infoResult = curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &answeredStatus);
    if (infoResult != CURLE_OK)
    {
        logger.WriteLine (L"CURL status code error: " + std::to_wstring (static_cast<int> (infoResult)));
        return false;
    }
    *statusCode = answeredStatus;
    if (answeredStatus != 200)
    {
        logger.WriteLine (L"HTTP status code wrong: " + std::to_wstring (answeredStatus));
        return false;
    }

    logger.WriteLine (L"HTTP request ok.");
    return true;
}

}
