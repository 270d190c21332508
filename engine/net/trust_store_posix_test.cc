// The roots file named by SSL_CERT_FILE (or OpenSSL's default) is read when a verifying context
// is made; one that cannot be read fails there with the system's reason, never later as a
// certificate without a trusted issuer.
#include "engine/net/trust_store.h"

#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/descriptor_limit.h"
#include "tests/support/tls_peer.h"

namespace hushway::net {
namespace {

namespace fs = std::filesystem;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// SSL_CERT_FILE set for the test's duration.
class CertFileSetting {
 public:
  explicit CertFileSetting(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~CertFileSetting() {
    if (previous_) {
      ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(TrustStore, ARootsFileThatCannotBeReadFailsWithTheSystemsReason) {
  const fs::path dir = fs::temp_directory_path() / ("hushway-roots-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path roots = dir / "roots.pem";
  std::ofstream(roots) << testsupport::TestCA().CertPem();
  const fs::path empty = dir / "empty.pem";
  std::ofstream(empty) << "no certificate here\n";

  struct Case {
    const char* name;
    fs::path file;
    bool exhausted;        // no descriptor left
    std::string failure;   // what the error says; empty: success
  };
  const Case cases[] = {
      {"a readable file", roots, false, ""},
      {"a missing file that SSL_CERT_FILE names", dir / "missing.pem", false,
       "tls: open the trusted roots " + (dir / "missing.pem").string() +
           ": No such file or directory"},
      {"no descriptor left to open it", roots, true,
       "tls: open the trusted roots " + roots.string() + ": Too many open files"},
      {"a file without certificates", empty, false,
       "tls: the trusted roots " + empty.string() + " hold no certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertFileSetting setting(c.file.string());
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    ASSERT_NE(store, nullptr);
    std::optional<testing::DescriptorsExhausted> limit;
    if (c.exhausted) {
      limit.emplace();
      ASSERT_TRUE(limit->ok());
    }
    const core::Status st = AddSystemRoots(store.get());
    limit.reset();
    if (c.failure.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.failure);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hushway::net
