#include "Activity/ProxySettings.h"

namespace StickwellTool
{

// The proxy variables are the system's only proxy setting here, and libcurl
// reads them itself.
bool GetSystemProxySetting (const URLParts& /*url*/, SystemProxySetting* /*result*/)
{
    return false;
}

// OpenSSL checks no revocation unless asked to: libcurl's defaults stand.
long GetPlatformSSLOptions ()
{
    return 0;
}

}
