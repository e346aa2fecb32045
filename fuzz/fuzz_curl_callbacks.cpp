// The libcurl debug and write callbacks, given arbitrary items and chunks.
// Properties: the write callback always claims the whole chunk (libcurl must
// never see a short write) and the response holds exactly each chunk's bytes
// before its first zero byte, in order; the debug callback returns 0 and logs
// exactly one line per item: the item type's label, ": ", and the bytes
// before the first zero byte, each byte one character, less one trailing
// line feed and then one trailing carriage return.
#include "FuzzSupport.h"

#include "Activity/HttpClient.h"

namespace
{

std::string Label (int type)
{
    switch (type)
    {
    case CURLINFO_TEXT:
        return "== Info";
    case CURLINFO_HEADER_IN:
        return "<= Recv header";
    case CURLINFO_HEADER_OUT:
        return "=> Send header";
    case CURLINFO_DATA_IN:
        return "<= Recv data";
    case CURLINFO_DATA_OUT:
        return "=> Send data";
    case CURLINFO_SSL_DATA_IN:
        return "<= Recv SSL data";
    case CURLINFO_SSL_DATA_OUT:
        return "=> Send SSL data";
    default:
        return "== Unknown data";
    }
}

const std::vector<std::string> Pieces = {"\r\n", "\n", "\r", std::string (1, '\0'), "HTTP/1.1 200 OK", "\xff"};

std::string ConsumeChunk (FuzzedDataProvider* provider)
{
    std::string chunk;
    const size_t count = provider->ConsumeIntegralInRange<size_t> (0, 6);
    for (size_t i = 0; i < count; ++i)
    {
        const size_t choice = provider->ConsumeIntegralInRange<size_t> (0, Pieces.size ());
        chunk += choice < Pieces.size () ? Pieces[choice] : provider->ConsumeRandomLengthString (64);
    }
    return chunk;
}

std::string BeforeZero (const std::string& bytes)
{
    return bytes.substr (0, bytes.find ('\0'));
}

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider (data, size);
    StickwellFuzz::LogCapture& log = StickwellFuzz::LogCapture::Get ();

    std::string response;
    std::string expectedResponse;
    while (provider.remaining_bytes () > 0)
    {
        std::string chunk = ConsumeChunk (&provider);
        if (provider.ConsumeBool ())
        {
            // Copied into a buffer of its exact size, so that a read past it is caught.
            std::vector<char> item (chunk.begin (), chunk.end ());
            // Only values of the enumeration: libcurl passes no other, and another would
            // be undefined behaviour of this caller, not of the callback.
            const int type = provider.ConsumeIntegralInRange<int> (0, CURLINFO_END);
            char* itemData = item.empty () && provider.ConsumeBool () ? nullptr : item.data ();
            FUZZ_CHECK (StickwellTool::CurlDebugCallback (nullptr, static_cast<curl_infotype> (type), itemData,
                                                          item.size (), nullptr) == 0);
            std::string text = BeforeZero (chunk);
            if (!text.empty () && text.back () == '\n')
                text.pop_back ();
            if (!text.empty () && text.back () == '\r')
                text.pop_back ();
            log.Expect (Label (type) + ": " + StickwellFuzz::WidenedBytesAsUtf8 (text) + "\n");
        }
        else
        {
            // libcurl gives size 1; other splits of the same bytes must count the same.
            std::vector<char> item (chunk.begin (), chunk.end ());
            size_t itemSize = 1;
            size_t itemCount = item.size ();
            if (!item.empty () && provider.ConsumeBool ())
                std::swap (itemSize, itemCount);
            FUZZ_CHECK (StickwellTool::CurlWriteCallback (item.data (), itemSize, itemCount, &response) == item.size ());
            expectedResponse += BeforeZero (chunk);
            FUZZ_CHECK (response == expectedResponse);
        }
    }
    log.EndInput (data, size);
    return 0;
}
