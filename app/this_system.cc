#include "app/this_system.h"

#include "app/app.h"

namespace hushway::app {

bool IsDesktopLaunch(const std::vector<std::string>& args) {
  return args.empty() || (args.size() == 1 && HasTrayFlag(args));
}

}  // namespace hushway::app
