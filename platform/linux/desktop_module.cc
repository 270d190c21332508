#include "platform/linux/desktop_module.h"

#include <dlfcn.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "platform/linux/running_program.h"

#ifndef HUSHWAY_DESKTOP_MODULE
#error "HUSHWAY_DESKTOP_MODULE must name the desktop module relative to the program's folder"
#endif

namespace hushway::platform {

core::Result<DesktopLibraries> OpenDesktopModule() {
  const std::filesystem::path program = RunningProgram();
  if (program.empty()) {
    return core::Fail("the desktop module cannot be found: the running program's path is unknown");
  }
  const auto module = (program.parent_path() / HUSHWAY_DESKTOP_MODULE).lexically_normal();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return core::Fail(fmt::format("cannot open the desktop module: {}", ::dlerror()));
  }
  auto* entry = reinterpret_cast<decltype(&hushway_desktop_libraries)>(
      ::dlsym(handle, kDesktopLibrariesEntry));
  if (entry == nullptr) {
    return core::Fail(fmt::format("{} is not a desktop module of this program: {}", module,
                                  ::dlerror()));
  }
  DesktopLibraries libraries;
  entry(&libraries);
  return libraries;
}

}  // namespace hushway::platform
