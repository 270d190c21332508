/*
 * Turns a host name into addresses within a time limit and puts them in dialling order. The
 * blocking system lookup runs on a detached thread, which hands its answer to the waiting caller
 * through a shared, mutex-guarded Lookup. Ordering is a separate step that works on the finished
 * list alone.
 */
#include "engine/net/resolve.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/net/conn.h"
#include "engine/net/socket.h"

namespace hushway::net {
namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Result<std::vector<core::IPAddr>>> answer;  // guarded by mu
};

}  // namespace

core::Result<std::vector<core::IPAddr>> Resolve(const std::string& host, core::Duration timeout) {
  std::vector<core::IPAddr> addrs;
  if (auto ip = core::IPAddr::Parse(host)) {
    addrs.push_back(*ip);
  } else {
    auto lookup = std::make_shared<Lookup>();
    // The thread holds its own copies of the pointer and the host, so both outlive a caller that
    // has timed out.
    std::thread([lookup, host] {
      auto answer = sys::LookupHost(host);
      std::lock_guard lock(lookup->mu);
      lookup->answer = std::move(answer);
      lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    if (!lookup->cv.wait_for(lock, timeout, [&] { return lookup->answer.has_value(); })) {
      return core::Fail(core::Error::Wrap("lookup " + host + ": ", TimeoutError()));
    }
    if (!*lookup->answer) return std::unexpected(lookup->answer->error());
    addrs = **lookup->answer;
  }
  if (addrs.empty()) return core::Fail("lookup " + host + ": no suitable address");
  return addrs;
}

std::vector<core::IPAddr> InterleaveFamilies(const std::vector<core::IPAddr>& addrs) {
  if (addrs.empty()) return {};
  const bool firstIs4 = addrs.front().Is4();
  std::vector<core::IPAddr> first, second;
  for (const core::IPAddr& a : addrs) (a.Is4() == firstIs4 ? first : second).push_back(a);
  std::vector<core::IPAddr> out;
  // With IPv4 a, b, c and IPv6 x, a first, the result is a, x, b, c: the longer list runs on
  // alone.
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

}  // namespace hushway::net
