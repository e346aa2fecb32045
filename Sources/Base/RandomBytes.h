#pragma once

#include <cstddef>

namespace StickwellTool
{

// Fills buffer with size bytes from the operating system's cryptographic
// random source (getrandom on Linux, BCryptGenRandom on Windows); false when
// the source fails, and then buffer must not be used.
bool GetRandomBytes (unsigned char* buffer, size_t size);

}
