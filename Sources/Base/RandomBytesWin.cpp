// Windows body of RandomBytes.h.
#include "Base/RandomBytes.h"

#include <windows.h>

#include <bcrypt.h>

#include <string>

#include "Base/Logger.h"

namespace StickwellTool
{

bool GetRandomBytes (unsigned char* buffer, size_t size)
{
    if (buffer == nullptr && LogError ("buffer == nullptr", __FILE__, __LINE__, "StickwellTool::GetRandomBytes"))
        return false;
    // Without an algorithm handle the flag is required: it selects the system's preferred
    // generator. One call fills the whole buffer or fails, so no loop is needed.
    const NTSTATUS status = BCryptGenRandom (nullptr, buffer, static_cast<ULONG> (size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // BCrypt returns its error instead of setting the last error, so the status itself is logged.
    if (!BCRYPT_SUCCESS (status) &&
        LogErrorDetail (std::to_wstring (static_cast<unsigned long> (status)), "!BCRYPT_SUCCESS (status)", __FILE__,
                        __LINE__, "StickwellTool::GetRandomBytes"))
        return false;
    return true;
}

}
