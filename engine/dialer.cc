#include "engine/dialer.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "engine/net/socket_addr.h"
#include "engine/net/tcp_conn.h"
#include "engine/net/tls_conn.h"

namespace hushway::engine {
namespace {

constexpr std::string_view kPinPrefix = "sha256:";

std::string Sha256Hex(const std::vector<std::uint8_t>& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; i++) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::pair<std::string, std::string> hostAndSNI(std::string_view server) {
  if (auto hp = net::SplitHostPort(server)) return {std::string(server), hp->host};
  if (server.find(':') == std::string_view::npos) {
    return {std::string(server) + ":443", std::string(server)};
  }
  // An IPv6 literal without port, bracketed or not.
  if (server.size() > 2 && server.front() == '[' && server.back() == ']') {
    server = server.substr(1, server.size() - 2);
  }
  return {"[" + std::string(server) + "]:443", std::string(server)};
}

core::Status verifyPin(const std::vector<std::vector<std::uint8_t>>& chain, std::string_view pin) {
  if (chain.empty()) return core::Fail("no server certificate");
  const std::string got = Sha256Hex(chain.front());
  // The prefix test is case-sensitive on purpose: "SHA256:..." is not a pin we understand.
  if (pin.size() > 6 && pin.starts_with(kPinPrefix)) pin.remove_prefix(kPinPrefix.size());
  std::string want(pin);
  std::transform(want.begin(), want.end(), want.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (got != want) return core::Fail("certificate pin mismatch");
  return {};
}

core::Result<std::unique_ptr<net::Conn>> anyConnectDialer::Dial(const std::string& address,
                                                                const std::string& sni) {
  auto tcp = net::DialTCP(address, limits_.dial);
  if (!tcp) return std::unexpected(tcp.error());
  net::TlsClientOptions options{
      .server_name = sni,
      .verify = !config_.Insecure && config_.PinSHA256.empty(),
  };
  auto tls = net::TlsClient(std::move(*tcp), options, net::After(limits_.handshake));
  if (!tls) return std::unexpected(tls.error());
  if (!config_.PinSHA256.empty()) {
    if (auto ok = verifyPin((*tls)->PeerCertificates(), config_.PinSHA256); !ok) {
      (*tls)->Close();
      return std::unexpected(ok.error());
    }
  }
  return std::unique_ptr<net::Conn>(std::move(*tls));
}

}  // namespace hushway::engine
