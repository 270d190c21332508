/*
 * Cuts the large TCP packets the kernel hands over into ordinary ones, and joins consecutive small
 * segments into a large one for the way back. OffloadedRead::Load takes one read with its virtio
 * header and works out how many packets it holds; repeated calls of Next then build them one by
 * one until it returns 0. Load copies no packet data, so the read buffer must stay untouched until
 * then. SegmentJoiner runs from a successful Start through Join calls, ending at the first
 * refusal, to Finish, whose span points into the joiner's own buffer and lasts until the next
 * Start.
 */
#include "platform/linux/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "engine/net/ip_checksum.h"

namespace hushway::platform {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::size_t kIpv6Header = 40;
constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr std::size_t kTcpChecksum = 16;
constexpr std::size_t kMaxPacket = 65535;
// Where UDP keeps its checksum; FinishChecksum recognizes UDP by this offset alone.
constexpr std::uint16_t kUdpChecksumOffset = 6;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

using net::Checksum;

// Finishes a checksum the kernel left partial: it holds the pseudo-header's sum already.
bool FinishChecksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  // Both numbers come from the virtio header, so the two bytes of the field are checked to lie
  // within the packet.
  if (start + offset + 2 > packet.size()) return false;
  // The field is summed along with the data, not cleared first: that is how the pseudo-header gets
  // into the result.
  std::uint16_t sum = Checksum(packet.subspan(start));
  // UDP sends a zero checksum as all ones: zero means none.
  if (sum == 0 && offset == kUdpChecksumOffset) sum = 0xffff;
  Put16(&packet[start + offset], sum);
  return true;
}

// IP and TCP header length of a TCP packet, or 0 when it is not one we can cut.
std::size_t TcpHeaders(std::span<const std::uint8_t> p, std::uint8_t gsoType) {
  std::size_t ip = 0;
  if (p.empty()) return 0;
  if (gsoType == VirtioHeader::kTcpV4) {
    // The low four bits count 32-bit words: 5 means 20 bytes.
    ip = std::size_t{p[0] & 0x0fu} * 4;
    if (p[0] >> 4 != 4 || ip < 20 || p.size() < ip || p[9] != kTcp) return 0;
  } else {
    ip = kIpv6Header;
    // TCP must follow the fixed header directly; a packet with extension headers counts as one we
    // cannot cut.
    if (p[0] >> 4 != 6 || p.size() < ip || p[6] != kTcp) return 0;
  }
  if (p.size() < ip + 20) return 0;
  // The high four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, 12 of them options.
  const std::size_t tcp = std::size_t{p[ip + 12]} / 16 * 4;
  if (tcp < 20 || p.size() < ip + tcp) return 0;
  return ip + tcp;
}

// The pseudo-header's sum for a TCP part of `tcpLength` bytes behind the IP header of `p`.
std::uint64_t PseudoHeader(const std::uint8_t* p, std::size_t tcpLength) {
  // IPv4 addresses start at byte 12 and IPv6 ones at byte 8; in both the destination follows the
  // source.
  const bool v4 = p[0] >> 4 == 4;
  const std::size_t address = v4 ? 4 : 16;
  const std::uint8_t* src = p + (v4 ? 12 : 8);
  return net::PseudoHeaderSum({src, address}, {src + address, address}, kTcp, tcpLength);
}

// Gives the IP packet `p` (header of `ip` bytes) the length `total`, and IPv4 its new checksum.
void SetLength(std::uint8_t* p, std::size_t ip, std::size_t total) {
  // IPv6 counts only what follows its header, and has no header checksum to renew.
  if (p[0] >> 4 == 6) {
    Put16(p + 4, static_cast<std::uint32_t>(total - ip));
    return;
  }
  Put16(p + 2, static_cast<std::uint32_t>(total));
  // The old checksum must not enter the new sum.
  Put16(p + 10, 0);
  Put16(p + 10, Checksum({p, ip}));
}

// IP and TCP header length of a TCP segment that carries data with only ACK (and PSH) set and
// whose checksums are right: one that may join others. 0 for any other packet.
struct Joinable {
  std::size_t ip = 0, tcp = 0;
};
// A sum over data that includes its own correct checksum comes out as 0, which is how both
// checksums are tested. The IPv4 fragment mask 0x3fff leaves out the don't-fragment bit, so
// packets with that bit may join.
Joinable JoinableSegment(std::span<const std::uint8_t> p) {
  if (p.empty()) return {};
  std::size_t ip = 0;
  if (p[0] >> 4 == 4) {
    ip = std::size_t{p[0] & 0x0fu} * 4;
    // Fragments (MF set or an offset) never join.
    if (ip < 20 || p.size() < ip || p[9] != kTcp || Get16(&p[2]) != p.size() ||
        (Get16(&p[6]) & 0x3fff) != 0 || Checksum(p.first(ip)) != 0) {
      return {};
    }
  } else if (p[0] >> 4 == 6) {
    ip = kIpv6Header;
    if (p.size() < ip || p[6] != kTcp || Get16(&p[4]) != p.size() - ip) return {};
  } else {
    return {};
  }
  if (p.size() < ip + 20) return {};
  const std::size_t tcp = std::size_t{p[ip + 12]} / 16 * 4;
  const std::uint8_t flags = p[ip + 13] & static_cast<std::uint8_t>(~kTcpPsh);
  // A segment without payload, such as a bare ACK, is refused too.
  if (tcp < 20 || p.size() <= ip + tcp || flags != kTcpAck) return {};
  // Joined data gets a fresh checksum later, which would make damaged bytes look valid, so damage
  // has to be caught here.
  if (Checksum(p.subspan(ip), PseudoHeader(p.data(), p.size() - ip)) != 0) return {};
  return {ip, tcp};
}

}  // namespace

void OffloadedRead::Load(std::span<std::uint8_t> read) {
  // With nothing left, Next returns 0, so each early return below drops the whole read.
  left_ = 0;
  offset_ = 0;
  index_ = 0;
  segment_ = 0;
  if (read.size() < kVirtioHeaderSize) return;
  VirtioHeader h;
  std::memcpy(&h, read.data(), sizeof h);
  packet_ = read.subspan(kVirtioHeaderSize);
  const auto gsoType = static_cast<std::uint8_t>(h.gso_type & ~VirtioHeader::kEcn);
  if (gsoType == VirtioHeader::kNone) {
    if ((h.flags & VirtioHeader::kNeedsChecksum) &&
        !FinishChecksum(packet_, h.checksum_start, h.checksum_offset)) {
      return;
    }
    left_ = 1;
    return;
  }
  if (gsoType != VirtioHeader::kTcpV4 && gsoType != VirtioHeader::kTcpV6) return;
  headers_ = TcpHeaders(packet_, gsoType);
  // A segment size of 0 would divide by zero below.
  if (headers_ == 0 || h.gso_size == 0) return;
  segment_ = h.gso_size;
  const std::size_t payload = packet_.size() - headers_;
  // Rounds up: 3000 bytes in segments of 1360 give (3000 + 1359) / 1360 = 3 packets, of 1360, 1360
  // and 280 bytes. Headers without payload still make one.
  left_ = std::max<std::size_t>(1, (payload + segment_ - 1) / segment_);
}

std::size_t OffloadedRead::Next(std::span<std::uint8_t> out) {
  if (left_ == 0) return 0;
  if (segment_ != 0) return nextSegment(out);
  // Cleared before the size check, so a packet too big for `out` is dropped, not offered again.
  left_ = 0;
  if (out.size() < packet_.size()) return 0;
  std::memcpy(out.data(), packet_.data(), packet_.size());
  return packet_.size();
}

std::size_t OffloadedRead::nextSegment(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(segment_, packet_.size() - headers_ - offset_);
  const std::size_t total = headers_ + n;
  // Too little room drops this segment and those still to come.
  if (out.size() < total) {
    left_ = 0;
    return 0;
  }
  std::uint8_t* p = out.data();
  // The headers come from the untouched original each time, so the changes below count from the
  // first segment, not from the previous one.
  std::memcpy(p, packet_.data(), headers_);
  std::memcpy(p + headers_, packet_.data() + headers_ + offset_, n);
  const bool v4 = p[0] >> 4 == 4;
  const std::size_t ip = v4 ? std::size_t{p[0] & 0x0fu} * 4 : kIpv6Header;
  std::uint8_t* tcp = p + ip;
  const std::size_t tcpLength = total - ip;
  // Each IPv4 packet gets the next identification, wrapping at 16 bits.
  if (v4) Put16(p + 4, Get16(p + 4) + index_);
  SetLength(p, ip, total);
  // Sequence numbers wrap at 32 bits. With a start of 1000 and segments of 1360 they run 1000,
  // 2360, 3720.
  Put32(tcp + 4, Get32(tcp + 4) + static_cast<std::uint32_t>(offset_));
  // FIN and PSH belong to the last segment, CWR to the first.
  if (left_ > 1) tcp[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  if (index_ > 0) tcp[13] &= static_cast<std::uint8_t>(~kTcpCwr);
  Put16(tcp + kTcpChecksum, 0);
  Put16(tcp + kTcpChecksum, Checksum({tcp, tcpLength}, PseudoHeader(p, tcpLength)));
  offset_ += n;
  ++index_;
  --left_;
  return total;
}

// Sized once for the largest IP packet, so joining never reallocates.
SegmentJoiner::SegmentJoiner() : buf_(kVirtioHeaderSize + kMaxPacket) {}

bool SegmentJoiner::Start(std::span<const std::uint8_t> segment) {
  const auto j = JoinableSegment(segment);
  if (j.ip == 0) return false;
  ip_ = j.ip;
  tcp_ = j.tcp;
  segment_ = segment.size() - ip_ - tcp_;
  const std::uint8_t* tcp = segment.data() + ip_;
  nextSeq_ = Get32(tcp + 4) + static_cast<std::uint32_t>(segment_);
  // PSH marks the end of a run, so such a segment accepts no followers.
  closed_ = (tcp[13] & kTcpPsh) != 0;
  // Room is left in front for the virtio header, which Finish fills in without moving the packet.
  std::memcpy(buf_.data() + kVirtioHeaderSize, segment.data(), segment.size());
  used_ = segment.size();
  return true;
}

// A refusal changes nothing: what was joined so far stays ready for Finish, and the caller starts
// over with the refused segment.
bool SegmentJoiner::Join(std::span<const std::uint8_t> segment) {
  // The comparisons below read the full header length, so this check has to come first.
  if (closed_ || segment.size() <= ip_ + tcp_) return false;
  const std::size_t payload = segment.size() - ip_ - tcp_;
  // The kernel cuts at the first segment's size, so a larger one could not be restored.
  if (payload > segment_ || used_ + payload > kMaxPacket) return false;
  const std::uint8_t* p = segment.data();
  const std::uint8_t* first = buf_.data() + kVirtioHeaderSize;
  // Everything in the headers but lengths, identification, checksums, sequence number and PSH
  // must match the first segment's.
  const bool v4 = first[0] >> 4 == 4;
  const bool same =
      p[0] == first[0] &&
      (v4 ? std::memcmp(p + 1, first + 1, 1) == 0 && std::memcmp(p + 6, first + 6, 4) == 0 &&
                std::memcmp(p + 12, first + 12, ip_ - 12) == 0
          : std::memcmp(p + 1, first + 1, 3) == 0 && std::memcmp(p + 6, first + 6, 34) == 0);
  if (!same) return false;
  const std::uint8_t* tcp = p + ip_;
  const std::uint8_t* firstTcp = first + ip_;
  // Besides the ports and the expected sequence number, this compares acknowledgement, header
  // length, flags, window, urgent pointer and options.
  if (std::memcmp(tcp, firstTcp, 4) != 0 || Get32(tcp + 4) != nextSeq_ ||
      std::memcmp(tcp + 8, firstTcp + 8, 5) != 0 ||
      (tcp[13] & ~kTcpPsh) != (firstTcp[13] & ~kTcpPsh) ||
      std::memcmp(tcp + 14, firstTcp + 14, 2) != 0 ||
      std::memcmp(tcp + 18, firstTcp + 18, tcp_ - 18) != 0) {
    return false;
  }
  // Sums the whole segment, so it comes after the cheap comparisons.
  if (JoinableSegment(segment).ip != ip_) return false;
  std::memcpy(buf_.data() + kVirtioHeaderSize + used_, tcp + tcp_, payload);
  used_ += payload;
  nextSeq_ += static_cast<std::uint32_t>(payload);
  if (tcp[13] & kTcpPsh) buf_[kVirtioHeaderSize + ip_ + 13] |= kTcpPsh;
  // Only the last segment may be short: after 1360, 1360 and 280 bytes, more data would shift the
  // kernel's cuts.
  closed_ = payload < segment_ || (tcp[13] & kTcpPsh) != 0;
  return true;
}

std::span<const std::uint8_t> SegmentJoiner::Finish() {
  std::uint8_t* p = buf_.data() + kVirtioHeaderSize;
  const bool v4 = p[0] >> 4 == 4;
  SetLength(p, ip_, used_);
  // The kernel finishes the checksum of each segment it cuts from the pseudo-header's sum.
  const auto partial = static_cast<std::uint16_t>(~net::ChecksumFold(PseudoHeader(p, used_ - ip_)));
  Put16(p + ip_ + kTcpChecksum, partial);
  VirtioHeader h;
  h.flags = VirtioHeader::kNeedsChecksum;
  h.gso_type = v4 ? VirtioHeader::kTcpV4 : VirtioHeader::kTcpV6;
  h.header_length = static_cast<std::uint16_t>(ip_ + tcp_);
  h.gso_size = static_cast<std::uint16_t>(segment_);
  // Counted from the start of the IP packet, not from the virtio header.
  h.checksum_start = static_cast<std::uint16_t>(ip_);
  h.checksum_offset = kTcpChecksum;
  std::memcpy(buf_.data(), &h, sizeof h);
  return std::span(buf_).first(kVirtioHeaderSize + used_);
}

}  // namespace hushway::platform
