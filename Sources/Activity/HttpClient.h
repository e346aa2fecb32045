#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace StickwellTool
{

// Owns one libcurl easy handle (null allowed) and cleans it up on every way
// out of the request.
class CurlReleaser
{
public:
    explicit CurlReleaser (CURL* handle);
    virtual ~CurlReleaser ();

    CurlReleaser (const CurlReleaser&) = delete;
    CurlReleaser& operator= (const CurlReleaser&) = delete;

    CURL* Get () const
    {
        return handle;
    }

private:
    CURL* handle;
};

// One synchronous exchange: a POST of the JSON body, or a GET when the body is
// empty. Request, trace, response and verdict go to the log; true only when
// the transfer completed with HTTP status 200.
bool SendHTTPRequest (const std::wstring& url, const std::wstring& body);
// The same exchange with one header more, "Idempotency-Key" with the key as a
// quoted string, when the key is not empty. statusCode gets the answer's
// HTTP status, 0 when no answer came.
bool SendHTTPRequest (const std::wstring& url, const std::wstring& body, const std::wstring& idempotencyKey,
                      long* statusCode);

// CURLOPT_DEBUGFUNCTION: logs one trace item as "<label>: <text>", through
// HideTraceSecrets with the secrets that userPointer points at (a
// std::vector<std::string> as in ProxyChoice::secrets; null: none).
// Returns 0.
int CurlDebugCallback (CURL* handle, curl_infotype type, char* data, size_t size, void* userPointer);
// The trace item as the log shows it: the value of an Authorization or
// Proxy-Authorization header sent is replaced by "***", and so is every
// occurrence of a secret in any item, whatever libcurl's wording around it.
// Everything else stays.
std::string HideTraceSecrets (curl_infotype type, std::string_view text, const std::vector<std::string>& secrets);

// CURLOPT_WRITEFUNCTION: appends the bytes before the first zero byte to the
// std::string that userPointer points at. Returns size * count.
size_t CurlWriteCallback (char* data, size_t size, size_t count, void* userPointer);

}
