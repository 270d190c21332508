/*
 * Plays the remote host for packets that come out of a client's tunnel: an ICMP echo request
 * becomes its reply, and a UDP datagram goes back to its sender with the payload unchanged. The IP
 * version picks the handler, which checks the lengths, copies the packet, swaps the addresses,
 * lets the transport part be turned round in the copy and then computes the checksums. The result
 * returns through the tunnel the request came from; other packets get no answer. Nothing is
 * remembered between packets.
 */
#include "tools/gateway/responder.h"

#include <algorithm>

#include "engine/net/ip_checksum.h"

namespace hushway::gateway {
namespace {

constexpr std::uint8_t kICMP = 1, kUDP = 17, kICMPv6 = 58;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Turns the transport part of a request into the answer in place; false: no answer.
bool Answer(std::uint8_t proto, bool v6, std::span<std::uint8_t> l4) {
  if ((proto == kICMP && !v6) || (proto == kICMPv6 && v6)) {
    const std::uint8_t request = v6 ? 128 : 8, reply = v6 ? 129 : 0;
    // Only the type changes, so the identifier, sequence number and data go back as sent and the
    // client can match the reply to its request.
    if (l4.size() < 8 || l4[0] != request || l4[1] != 0) return false;
    l4[0] = reply;
    return true;
  }
  if (proto == kUDP) {
    // The UDP length has to match the IP payload exactly: 12 bytes of data need a length field of
    // 20 and 20 bytes here.
    if (l4.size() < 8 || Get16(&l4[4]) != l4.size()) return false;
    const std::uint16_t src = Get16(&l4[0]);
    Put16(&l4[0], Get16(&l4[2]));
    Put16(&l4[2], src);
    return true;
  }
  return false;
}

// Writes the transport checksum of an answer; `pseudo` is zero for ICMPv4.
void SetChecksum(std::uint8_t proto, std::span<std::uint8_t> l4, std::uint64_t pseudo) {
  const std::size_t at = proto == kUDP ? 6 : 2;
  Put16(&l4[at], 0);
  std::uint16_t c = net::Checksum(l4, pseudo);
  if (proto == kUDP && c == 0) c = 0xffff;  // zero means "no checksum" for UDP
  Put16(&l4[at], c);
}

// Needs a non-empty packet, since the first byte is read before any size check; Respond ensures
// that.
std::optional<std::vector<std::uint8_t>> Respond4(std::span<const std::uint8_t> in) {
  const std::size_t ihl = (in[0] & 0x0f) * 4;
  if (ihl < 20 || in.size() < ihl) return std::nullopt;
  const std::size_t total = Get16(&in[2]);
  if (total < ihl || total > in.size()) return std::nullopt;
  // The mask covers the more-fragments bit and the 13-bit offset but leaves out don't-fragment, so
  // 0x4000 passes and 0x2000 does not.
  if ((Get16(&in[6]) & 0x3fff) != 0) return std::nullopt;  // a fragment
  const std::uint8_t proto = in[9];
  // The answer carries no IP options.
  std::vector<std::uint8_t> out(20 + total - ihl);
  std::copy(in.begin(), in.begin() + 20, out.begin());
  std::copy(in.begin() + ihl, in.begin() + total, out.begin() + 20);
  out[0] = 0x45;
  Put16(&out[2], static_cast<std::uint16_t>(out.size()));
  out[8] = 64;
  std::swap_ranges(out.begin() + 12, out.begin() + 16, out.begin() + 16);
  std::span<std::uint8_t> l4(out.data() + 20, out.size() - 20);
  if (!Answer(proto, false, l4)) return std::nullopt;
  const std::span<const std::uint8_t> src(&out[12], 4), dst(&out[16], 4);
  SetChecksum(proto, l4, proto == kUDP ? net::PseudoHeaderSum(src, dst, proto, l4.size()) : 0);
  // The header checksum is computed with its own field at zero, and last, once length, TTL and
  // addresses are final.
  Put16(&out[10], 0);
  Put16(&out[10], net::Checksum(std::span(out).first(20)));
  return out;
}

std::optional<std::vector<std::uint8_t>> Respond6(std::span<const std::uint8_t> in) {
  if (in.size() < 40) return std::nullopt;
  const std::size_t payload = Get16(&in[4]);
  if (40 + payload > in.size()) return std::nullopt;
  // Extension headers are not walked: a packet that has one before its UDP or ICMPv6 part gets no
  // answer.
  const std::uint8_t proto = in[6];
  std::vector<std::uint8_t> out(in.begin(), in.begin() + 40 + payload);
  out[7] = 64;
  std::swap_ranges(out.begin() + 8, out.begin() + 24, out.begin() + 24);
  std::span<std::uint8_t> l4(out.data() + 40, payload);
  if (!Answer(proto, true, l4)) return std::nullopt;
  const std::span<const std::uint8_t> src(&out[8], 16), dst(&out[24], 16);
  // Unlike ICMPv4, ICMPv6 includes the pseudo header in its checksum, so the sum is passed for
  // both protocols.
  SetChecksum(proto, l4, net::PseudoHeaderSum(src, dst, proto, l4.size()));
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Respond(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4: return Respond4(packet);
    case 6: return Respond6(packet);
    default: return std::nullopt;
  }
}

void Responder::FromClient(std::span<const std::span<const std::uint8_t>> packets, Tunnel& from) {
  for (const auto& packet : packets) {
    if (auto reply = Respond(packet)) (void)from.SendPacket(*reply);
  }
}

}  // namespace hushway::gateway
