#include "core/task.h"

#include <exception>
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

void Go(std::string label, std::function<void()> body) {
  std::thread([label = std::move(label), body = std::move(body)] { recoverGo(label, body); })
      .detach();
}

}  // namespace hushway::core
