// A proxy's password wherever the log might show it: found in every form it
// takes (as written, as libcurl decodes it, in Basic credentials) and hidden
// by its value, whatever stands around it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Activity/ProxyChoice.h"

namespace StickwellTool
{

// The forms in which the password of a proxy text (bytes, UTF-8 or as
// libcurl reads the variable) can show in a log: as written, and as libcurl
// takes it, URL-decoded, alone and in the Basic credentials (base64 of
// "user:password") that it sends. The written password is found leniently,
// so that a text that libcurl refuses (a mistyped scheme, a "/", "#" or "@"
// in the password) and quotes whole still gives it: everything after the
// first ":" of the user part, which runs to the last "@" from the first
// "://" (whatever stands before it: quotes, a WinHTTP "https=" key, a
// mistyped scheme) or, when another ":" comes first, from the start. Empty
// when the text names no password.
std::vector<std::string> GetProxySecrets (std::string_view proxy);

// text with every occurrence of every secret replaced by "***", the longest
// secret first where several start at one place. Every occurrence counts,
// whatever stands around it: a one-letter password hides that letter
// everywhere.
std::string HideSecrets (std::string_view text, const std::vector<std::string>& secrets);

// The line that the log shows before a request's trace, with the proxy's
// password hidden (its own secrets and choice.secrets, in the proxy and the
// no-proxy list; the source is the tool's own words, or a script's URL
// already hidden by FormatScriptURL); empty when the request has no proxy.
std::wstring FormatProxyLine (const ProxyChoice& choice);

// A configuration script's URL as the log shows it, with its password
// hidden (GetProxySecrets): the script may be served only to those who
// name a user and a password in its URL.
std::wstring FormatScriptURL (const std::wstring& scriptURL);

// The detail of the ERROR line for a proxy entry of the machine's setting
// that cannot be parsed: 'Proxy "<entry>" from <source>', with the entry's
// password and the setting's secrets hidden.
std::wstring FormatRefusedProxyEntry (const std::wstring& entry, const SystemProxySetting& setting);

}
