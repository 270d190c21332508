// The Initial frame layout over many first flights, decoded from what the client really
// sends to a socket that only listens. Natively only: under Wine every dial costs a fifth of a
// second, and these are hundreds; the layout code is the same on both systems, and the
// Windows build's flights are checked one by one in first_flight_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "engine/net/client_hello.h"
#include "engine/quic/byte_writer.h"
#include "engine/quic/first_flight.h"
#include "engine/quic/flight_capture.h"

namespace hushway::quic {
namespace {

// How one Initial packet is laid out, as a censor that opens it sees it.
struct Layout {
  std::size_t room = 0;  // bytes not CRYPTO data nor a single frame's header: padding to spend
  std::size_t crypto_frames = 0, pings = 0, padding_runs = 0;
  bool out_of_offset_order = false;
  InitialFrame::Kind first = InitialFrame::Kind::kPadding;
  bool padding_only_at_end = false;
};

Layout LayoutOf(const InitialPacketInfo& p) {
  Layout l;
  l.crypto_frames = p.crypto_frames;
  l.pings = p.ping_frames;
  l.padding_runs = p.padding_runs;
  std::size_t header_bytes = 0;
  uint64_t last_offset = 0;
  for (const InitialFrame& f : p.frames) {
    if (f.kind != InitialFrame::Kind::kCrypto) continue;
    header_bytes += 1 + VarintSize(f.offset) + VarintSize(f.length);
    if (f.offset < last_offset) l.out_of_offset_order = true;
    last_offset = f.offset;
  }
  l.room = p.padding_bytes + p.ping_frames + header_bytes - (header_bytes > 0 ? 4 : 0);
  if (!p.frames.empty()) l.first = p.frames.front().kind;
  l.padding_only_at_end =
      p.padding_runs == 1 && p.frames.back().kind == InitialFrame::Kind::kPadding;
  return l;
}

double Share(const std::vector<Layout>& all, const std::function<bool(const Layout&)>& which) {
  return static_cast<double>(std::count_if(all.begin(), all.end(), which)) /
         static_cast<double>(all.size());
}

double Mean(const std::vector<Layout>& all, std::size_t Layout::*field) {
  double sum = 0;
  for (const Layout& l : all) sum += static_cast<double>(l.*field);
  return sum / static_cast<double>(all.size());
}

// Over many first flights: every packet with room to spare scatters its CRYPTO data over 1 to
// 11 frames (0 to 10 cuts drawn evenly; a cut that picks a 1-byte frame is lost, so the top
// counts come a little less often) and carries 0 to 9 PINGs, each count about equally often,
// with padding in several runs and frames in shuffled order; a packet without room stays one
// CRYPTO frame. Sizes and the hello stay what they were.
TEST(InitialLayout, ManyFirstFlightsSpreadAsTheBrowsersDo) {
  constexpr int kFlights = 150;
  for (const Profile& profile : AllProfiles()) {
    SCOPED_TRACE(std::string(profile.name) + " " + std::string(profile.version));
    std::vector<Layout> roomy;
    std::size_t full = 0;
    for (int i = 0; i < kFlights; ++i) {
      auto sent = CaptureFirstFlight(profile, "gw.hushway.test");
      ASSERT_TRUE(sent.has_value()) << sent.error().text();
      auto flight = DecodeFirstFlight(*sent);
      ASSERT_TRUE(flight.has_value()) << flight.error().text();
      for (std::size_t size : flight->datagram_sizes) {
        ASSERT_EQ(size, profile.initial_datagram_size);
      }
      ASSERT_TRUE(net::ParseClientHello(flight->client_hello).has_value());
      std::size_t crypto_bytes = 0;
      for (const InitialPacketInfo& p : flight->packets) {
        crypto_bytes += p.crypto_bytes;
        const Layout l = LayoutOf(p);
        if (l.room >= 100) {
          roomy.push_back(l);
        } else {
          ++full;
          EXPECT_LT(l.room, 3u);  // nearly all CRYPTO data, as the second packet's share shows
          EXPECT_EQ(l.crypto_frames, 1u);
          EXPECT_EQ(l.pings, 0u);
        }
      }
      EXPECT_EQ(crypto_bytes, flight->client_hello.size());  // each byte once
    }
    // chrome146's hello fills its first datagram; chrome115's leaves room in its only one.
    EXPECT_EQ(full, profile.name == "chrome146" ? std::size_t{kFlights} : 0u);
    ASSERT_EQ(roomy.size(), std::size_t{kFlights});

    std::set<std::size_t> frame_counts, ping_counts;
    for (const Layout& l : roomy) {
      EXPECT_GE(l.crypto_frames, 1u);
      EXPECT_LE(l.crypto_frames, 11u);
      EXPECT_LE(l.pings, 9u);
      frame_counts.insert(l.crypto_frames);
      ping_counts.insert(l.pings);
    }
    EXPECT_EQ(frame_counts.size(), 11u) << "every frame count from 1 to 11";
    EXPECT_EQ(ping_counts.size(), 10u) << "every PING count from 0 to 9";
    // About 5.8 frames and 4.5 PINGs on average (the bounds are over 4 deviations).
    EXPECT_NEAR(Mean(roomy, &Layout::crypto_frames), 5.8, 1.2);
    EXPECT_NEAR(Mean(roomy, &Layout::pings), 4.5, 1.2);
    EXPECT_GE(Mean(roomy, &Layout::padding_runs), 2.0);
    EXPECT_LT(Share(roomy, [](const Layout& l) { return l.padding_only_at_end; }), 0.2);
    const auto several = [](const Layout& l) { return l.crypto_frames >= 2; };
    const auto out_of_order = [](const Layout& l) {
      return l.crypto_frames >= 2 && l.out_of_offset_order;
    };
    EXPECT_GT(Share(roomy, out_of_order), 0.5 * Share(roomy, several));
    for (auto kind :
         {InitialFrame::Kind::kPadding, InitialFrame::Kind::kPing, InitialFrame::Kind::kCrypto}) {
      EXPECT_GT(Share(roomy, [kind](const Layout& l) { return l.first == kind; }), 0.05)
          << "packets that start with frame kind " << static_cast<int>(kind);
    }
  }
}

}  // namespace
}  // namespace hushway::quic
