// The process trusts a test CA through SSL_CERT_FILE, the door the system's roots come
// through on this system.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "tests/support/tls_peer.h"

namespace hushway::testsupport {

ScopedTrust::ScopedTrust(const TestCA& ca) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  file_ = std::filesystem::temp_directory_path() /
          fmt::format("hushway-test-ca-{}-{}.pem", rd(), counter++);
  std::ofstream(file_) << ca.CertPem();
  if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
  setenv("SSL_CERT_FILE", file_.string().c_str(), 1);
}

ScopedTrust::~ScopedTrust() {
  if (previous_) {
    setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

}  // namespace hushway::testsupport
