#include "app/system_info.h"

namespace hushway::app {

#if defined(__x86_64__) || defined(_M_X64)
const char* ArchName() { return "amd64"; }
#elif defined(__aarch64__) || defined(_M_ARM64)
const char* ArchName() { return "arm64"; }
#elif defined(__i386__) || defined(_M_IX86)
const char* ArchName() { return "386"; }
#else
const char* ArchName() { return "unknown"; }
#endif

}  // namespace hushway::app
