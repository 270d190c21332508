#include "app/network_identity.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace hushway::app {
namespace {

// The first 16 bytes of SHA-256, in hex: enough to tell networks apart, and no network name
// can be read back from it without guessing.
std::string HashOf(std::string_view kind, std::string_view text) {
  const std::string input = fmt::format("hushway-network:{}:{}", kind, text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < 16 && i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("{}-{}", kind, hex);
}

}  // namespace

std::optional<LinkGateway> DefaultGatewayOf(const std::vector<GatewayRoute>& routes,
                                            const std::vector<Neighbour>& neighbours) {
  const GatewayRoute* best = nullptr;
  for (const GatewayRoute& r : routes) {
    if (best == nullptr || r.metric < best->metric) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  LinkGateway out{.address = best->gateway.ToString(), .hardware = ""};
  for (const Neighbour& n : neighbours) {
    if (n.address != best->gateway || n.link != best->link || n.hardware.empty()) continue;
    for (std::uint8_t b : n.hardware) {
      out.hardware += fmt::format("{}{:02x}", out.hardware.empty() ? "" : ":", b);
    }
    break;
  }
  return out;
}

std::string NetworkIdentity(const core::json::OrderedJson& wifi,
                            const std::optional<LinkGateway>& gateway) {
  if (wifi.is_object()) {
    const auto connected = wifi.find("connected");
    const auto ssid = wifi.find("ssid");
    if (connected != wifi.end() && connected->is_boolean() && connected->get<bool>() &&
        ssid != wifi.end() && ssid->is_string() && !ssid->get<std::string>().empty()) {
      return HashOf("wifi", ssid->get<std::string>());
    }
  }
  if (gateway && !gateway->address.empty()) {
    return HashOf("wired", gateway->address + "/" + gateway->hardware);
  }
  return "";
}

}  // namespace hushway::app
