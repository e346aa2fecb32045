// POSIX body of RandomBytes.h.
#include "Base/RandomBytes.h"

#include <cerrno>
#include <sys/random.h>

#include "Base/BaseUtils.h"
#include "Base/Logger.h"

namespace StickwellTool
{

bool GetRandomBytes (unsigned char* buffer, size_t size)
{
    if (buffer == nullptr && LogError ("buffer == nullptr", __FILE__, __LINE__, "StickwellTool::GetRandomBytes"))
        return false;
    size_t filled = 0;
    // A size of 0 skips the loop and counts as success.
    while (filled < size)
    {
        // getrandom may give fewer bytes than asked, so each pass asks for the rest: with 600
        // wanted and 256 got, the next call asks for 344 at offset 256.
        const ssize_t got = ::getrandom (buffer + filled, size - filled, 0);
        // A signal came before any byte was written, so the same request is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 && LogErrorDetail (GetLastErrorText (), "got <= 0", __FILE__, __LINE__,
                                        "StickwellTool::GetRandomBytes"))
            return false;
        filled += static_cast<size_t> (got);
    }
    return true;
}

}
