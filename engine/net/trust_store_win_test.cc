// Under Wine: the trust store is the system's root store and nothing else. OpenSSL's own
// folder (a path compiled into the library, which on Windows any user may create) can neither
// add a trusted CA nor change the rules through a configuration file.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/net/tcp_conn.h"
#include "engine/net/tls_conn.h"
#include "engine/net/trust_store.h"
#include "tests/support/tls_peer.h"

namespace hushway::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// OPENSSLDIR as the library reports it: `OPENSSLDIR: "<path>"`.
fs::path OpenSslDir() {
  const std::string v = OpenSSL_version(OPENSSL_DIR);
  const auto first = v.find('"'), last = v.rfind('"');
  return v.substr(first + 1, last - first - 1);
}

core::Status Dial(const std::string& address) {
  auto tcp = DialTCP(address, 5s);
  if (!tcp) return std::unexpected(tcp.error());
  auto tls = TlsClient(std::move(*tcp), {.server_name = "gateway.test"}, After(5s));
  if (!tls) return std::unexpected(tls.error());
  return {};
}

TEST(WindowsTrust, OnlyTheSystemRootStoreIsTrusted) {
  // Planted before OpenSSL is set up: a configuration that, if read, would make every
  // algorithm fetch fail, and a CA in the default certificate file.
  const fs::path dir = OpenSslDir();
  fs::create_directories(dir / "certs");
  std::ofstream(dir / "openssl.cnf") << "openssl_conf = init\n[init]\nalg_section = evp\n"
                                        "[evp]\ndefault_properties = fips=yes\n";
  InitOpenSSL();
  testsupport::TestCA planted("Planted CA"), system("System Root CA");
  std::ofstream(dir / "cert.pem") << planted.CertPem();
  testsupport::ScopedTrust trust(system);

  struct Case {
    const char* name;
    const testsupport::TestCA& ca;
    bool trusted;
  };
  const Case cases[] = {
      {"CA in OpenSSL's folder", planted, false},
      {"CA in the system's root store", system, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testsupport::TlsTestServer::Start({.identity = c.ca.Issue({"gateway.test"})});
    auto st = Dial(server->Address());
    EXPECT_EQ(st.has_value(), c.trusted) << (st ? "" : st.error().text());
    if (!c.trusted && !st) {
      EXPECT_NE(st.error().text().find("certificate verify failed"), std::string::npos)
          << st.error().text();
    }
  }
  std::error_code ec;
  fs::remove(dir / "openssl.cnf", ec);
  fs::remove(dir / "cert.pem", ec);
}

}  // namespace
}  // namespace hushway::net
