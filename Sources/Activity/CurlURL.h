// Owner of a libcurl URL handle: a URL read as libcurl reads it, for the
// parts of a request's URL (ProxyURL.cpp) and the user and password of a
// proxy (ProxySecrets.cpp).
#pragma once

#include <string>

#include <curl/curl.h>

namespace StickwellTool
{

class CurlURL
{
public:
    CurlURL () : handle (curl_url ())
    {
    }
    ~CurlURL ()
    {
        if (handle != nullptr)
            curl_url_cleanup (handle);
    }
    CurlURL (const CurlURL&) = delete;
    CurlURL& operator= (const CurlURL&) = delete;

    CURLU* Get () const
    {
        return handle;
    }

    // One part of the URL; false when libcurl has none.
    bool GetPart (CURLUPart part, unsigned int flags, std::string* result) const
    {
        char* text = nullptr;
        if (curl_url_get (handle, part, &text, flags) != CURLUE_OK || text == nullptr)
            return false;
        *result = text;
        curl_free (text);
        return true;
    }

private:
    CURLU* handle;
};

}
