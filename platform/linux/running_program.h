// The path of the program this process runs, from /proc/self/exe; empty when it is unknown.
#pragma once

#include <filesystem>

namespace hushway::platform {

std::filesystem::path RunningProgram();

}  // namespace hushway::platform
