#include "core/task.h"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace hushway::core {

void recoverGo(std::string_view label, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logf("engine: {} recovered from panic: {}", label, e.what());
  } catch (...) {
    logf("engine: {} recovered from panic: {}", label, "unknown fault");
  }
}

bool Go(std::string label, std::function<void()> body) {
  try {
    std::thread([label, body = std::move(body)] { recoverGo(label, body); }).detach();
    return true;
  } catch (const std::system_error& e) {
    logf("engine: {} could not start: {}", label, e.what());
    return false;
  }
}

bool Go(std::string label, WaitGroup& counted, std::function<void()> body) {
  const bool started = Go(std::move(label), [&counted, body = std::move(body)] {
    ScopeExit done([&counted] { counted.Done(); });
    body();
  });
  if (!started) counted.Done();
  return started;
}

}  // namespace hushway::core
