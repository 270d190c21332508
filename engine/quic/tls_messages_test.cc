#include "engine/quic/tls_messages.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "engine/quic/byte_writer.h"
#include "engine/quic/profile.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kHrrRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

struct Ext {
  uint16_t type;
  Bytes body;
};

// A ServerHello body with the given pieces; defaults make a good one.
struct ServerHelloSpec {
  uint16_t version = 0x0303;
  bool retry = false;
  Bytes session_id;
  uint16_t suite = 0x1301;
  uint8_t compression = 0;
  std::vector<Ext> exts = {{ext::kSupportedVersions, {0x03, 0x04}},
                           {ext::kKeyShare, [] {
                              Bytes b = {0x00, 0x1d, 0x00, 0x20};
                              b.resize(4 + 32, 0x09);
                              return b;
                            }()}};
  Bytes trailing;

  Bytes Write() const {
    ByteWriter w;
    w.U16(version);
    if (retry) {
      w.Bytes(kHrrRandom);
    } else {
      w.Bytes(Bytes(32, 0x77));
    }
    w.Prefixed(1, [&] { w.Bytes(session_id); });
    w.U16(suite);
    w.U8(compression);
    w.Prefixed(2, [&] {
      for (const Ext& e : exts) {
        w.U16(e.type);
        w.Prefixed(2, [&] { w.Bytes(e.body); });
      }
    });
    w.Bytes(trailing);
    return w.Take();
  }
};

TEST(TlsMessages, ParsesServerHelloAndRetryRequest) {
  auto sh = ParseServerHello(ServerHelloSpec{}.Write());
  ASSERT_TRUE(sh.has_value()) << sh.error().error.text();
  EXPECT_FALSE(sh->retry_request);
  EXPECT_EQ(sh->cipher_suite, 0x1301);
  EXPECT_EQ(sh->key_share_group, 0x001d);
  EXPECT_EQ(sh->key_share, Bytes(32, 0x09));

  ServerHelloSpec hrr;
  hrr.retry = true;
  hrr.exts = {{ext::kKeyShare, {0x00, 0x17}},
              {ext::kSupportedVersions, {0x03, 0x04}},
              {ext::kCookie, {0x00, 0x03, 1, 2, 3}}};
  auto r = ParseServerHello(hrr.Write());
  ASSERT_TRUE(r.has_value()) << r.error().error.text();
  EXPECT_TRUE(r->retry_request);
  EXPECT_EQ(r->key_share_group, 0x0017);
  EXPECT_TRUE(r->key_share.empty());
  EXPECT_EQ(r->cookie, (Bytes{1, 2, 3}));
}

TEST(TlsMessages, RefusesBadServerHellos) {
  struct Case {
    const char* name;
    ServerHelloSpec spec;
    uint8_t alert;
  };
  const auto with = [](auto change) {
    ServerHelloSpec s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"legacy version 0x0301", with([](auto& s) { s.version = 0x0301; }), alert::kProtocolVersion},
      {"compression", with([](auto& s) { s.compression = 1; }), alert::kIllegalParameter},
      {"session id of 33 bytes", with([](auto& s) { s.session_id = Bytes(33, 1); }),
       alert::kDecodeError},
      {"no supported_versions", with([](auto& s) { s.exts.erase(s.exts.begin()); }),
       alert::kProtocolVersion},
      {"TLS 1.2 chosen", with([](auto& s) { s.exts[0].body = {0x03, 0x03}; }),
       alert::kIllegalParameter},
      {"supported_versions of 3 bytes", with([](auto& s) { s.exts[0].body = {0x03, 0x04, 0}; }),
       alert::kDecodeError},
      {"no key_share", with([](auto& s) { s.exts.pop_back(); }), alert::kMissingExtension},
      {"empty key", with([](auto& s) { s.exts[1].body = {0x00, 0x1d, 0x00, 0x00}; }),
       alert::kDecodeError},
      {"key longer than its extension", with([](auto& s) { s.exts[1].body = {0x00, 0x1d, 0x00, 0x21, 1}; }),
       alert::kDecodeError},
      {"repeated extension", with([](auto& s) { s.exts.push_back(s.exts[0]); }),
       alert::kIllegalParameter},
      {"server_name", with([](auto& s) { s.exts.push_back({ext::kServerName, {}}); }),
       alert::kUnsupportedExtension},
      {"cookie outside a retry", with([](auto& s) { s.exts.push_back({ext::kCookie, {0, 1, 1}}); }),
       alert::kUnsupportedExtension},
      {"pre_shared_key never offered",
       with([](auto& s) { s.exts.push_back({ext::kPreSharedKey, {0, 0}}); }),
       alert::kUnsupportedExtension},
      {"bytes after the extensions", with([](auto& s) { s.trailing = {0}; }), alert::kDecodeError},
      {"retry with an empty cookie", with([](auto& s) {
         s.retry = true;
         s.exts = {{ext::kSupportedVersions, {3, 4}}, {ext::kKeyShare, {0, 0x17}}, {ext::kCookie, {0, 0}}};
       }),
       alert::kDecodeError},
      {"retry with a full key share", with([](auto& s) { s.retry = true; }), alert::kDecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sh = ParseServerHello(c.spec.Write());
    ASSERT_FALSE(sh.has_value());
    EXPECT_EQ(sh.error().alert, c.alert) << sh.error().error.text();
  }
  const Bytes good = ServerHelloSpec{}.Write();
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ParseServerHello(std::span(good).first(n)).has_value()) << n;
  }
}

Bytes Extensions(const std::vector<Ext>& exts) {
  ByteWriter w;
  w.Prefixed(2, [&] {
    for (const Ext& e : exts) {
      w.U16(e.type);
      w.Prefixed(2, [&] { w.Bytes(e.body); });
    }
  });
  return w.Take();
}

TEST(TlsMessages, EncryptedExtensions) {
  const Bytes alpn = {0x00, 0x03, 0x02, 'h', '3'};
  const Bytes tp = {0x01, 0x01, 0x05};
  auto ee = ParseEncryptedExtensions(
      Extensions({{ext::kServerName, {}}, {ext::kAlpn, alpn}, {ext::kQuicTransportParameters, tp}}));
  ASSERT_TRUE(ee.has_value()) << ee.error().error.text();
  EXPECT_EQ(ee->alpn, "h3");
  EXPECT_EQ(ee->transport_params, tp);

  struct Case {
    const char* name;
    std::vector<Ext> exts;
    uint8_t alert;
  };
  const Case cases[] = {
      {"two protocols", {{ext::kAlpn, {0, 6, 2, 'h', '3', 2, 'h', '2'}}}, alert::kDecodeError},
      {"empty protocol", {{ext::kAlpn, {0, 1, 0}}}, alert::kDecodeError},
      {"server_name with a body", {{ext::kServerName, {0}}}, alert::kDecodeError},
      {"early_data never offered", {{ext::kEarlyData, {}}}, alert::kUnsupportedExtension},
      {"key_share", {{ext::kKeyShare, {0, 0x1d}}}, alert::kUnsupportedExtension},
      {"repeated", {{ext::kAlpn, alpn}, {ext::kAlpn, alpn}}, alert::kIllegalParameter},
      {"odd supported_groups", {{ext::kSupportedGroups, {0, 3, 0, 0x1d, 0}}}, alert::kDecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseEncryptedExtensions(Extensions(c.exts));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alert, c.alert) << r.error().error.text();
  }
}

Bytes CertificateBody(const std::vector<Bytes>& certs, Bytes context = {}, Bytes entry_exts = {}) {
  ByteWriter w;
  w.Prefixed(1, [&] { w.Bytes(context); });
  w.Prefixed(3, [&] {
    for (const Bytes& c : certs) {
      w.Prefixed(3, [&] { w.Bytes(c); });
      w.Prefixed(2, [&] { w.Bytes(entry_exts); });
    }
  });
  return w.Take();
}

TEST(TlsMessages, Certificate) {
  auto msg = ParseCertificate(CertificateBody({Bytes(300, 1), Bytes(200, 2)}));
  ASSERT_TRUE(msg.has_value());
  ASSERT_EQ(msg->chain.size(), 2u);
  EXPECT_EQ(msg->chain[0], Bytes(300, 1));

  struct Case {
    const char* name;
    Bytes body;
    uint8_t alert;
  };
  const Case cases[] = {
      {"request context", CertificateBody({Bytes(10, 1)}, {7}), alert::kIllegalParameter},
      {"no certificate", CertificateBody({}), alert::kDecodeError},
      {"empty certificate", CertificateBody({Bytes{}}), alert::kDecodeError},
      {"status extension", CertificateBody({Bytes(10, 1)}, {}, {0, 5, 0, 0}),
       alert::kUnsupportedExtension},
      {"seventeen certificates", CertificateBody(std::vector<Bytes>(17, Bytes(4, 1))),
       alert::kBadCertificate},
      {"list longer than the message", [] {
         Bytes b = CertificateBody({Bytes(10, 1)});
         b.pop_back();
         return b;
       }(),
       alert::kDecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseCertificate(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alert, c.alert) << r.error().error.text();
  }
}

Bytes Brotli(const Bytes& in) {
  Bytes out(BrotliEncoderMaxCompressedSize(in.size()));
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    in.size(), in.data(), &n, out.data()));
  out.resize(n);
  return out;
}

Bytes Compressed(uint16_t algorithm, uint32_t length, const Bytes& data) {
  ByteWriter w;
  w.U16(algorithm);
  w.U24(length);
  w.Prefixed(3, [&] { w.Bytes(data); });
  return w.Take();
}

TEST(TlsMessages, CompressedCertificate) {
  const Bytes body = CertificateBody({Bytes(900, 0x30), Bytes(700, 0x31)});
  const Bytes packed = Brotli(body);
  ASSERT_LT(packed.size(), body.size());
  auto out = DecompressCertificate(Compressed(2, static_cast<uint32_t>(body.size()), packed));
  ASSERT_TRUE(out.has_value()) << out.error().error.text();
  EXPECT_EQ(*out, body);

  struct Case {
    const char* name;
    Bytes message;
    uint8_t alert;
  };
  const uint32_t n = static_cast<uint32_t>(body.size());
  const Case cases[] = {
      {"zlib", Compressed(1, n, packed), alert::kIllegalParameter},
      {"zstd", Compressed(3, n, packed), alert::kIllegalParameter},
      {"length one short", Compressed(2, n - 1, packed), alert::kBadCertificate},
      {"length one long", Compressed(2, n + 1, packed), alert::kBadCertificate},
      {"length zero", Compressed(2, 0, packed), alert::kBadCertificate},
      {"length past the limit", Compressed(2, kMaxHandshakeMessage + 1, packed), alert::kBadCertificate},
      {"not brotli", Compressed(2, n, Bytes(50, 0xff)), alert::kBadCertificate},
      {"truncated stream", Compressed(2, n, Bytes(packed.begin(), packed.end() - 3)),
       alert::kBadCertificate},
      {"empty data", Compressed(2, n, {}), alert::kDecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecompressCertificate(c.message);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alert, c.alert) << r.error().error.text();
  }
}

TEST(TlsMessages, CertificateVerifyAndFinished) {
  auto cv = ParseCertificateVerify(Bytes{0x04, 0x03, 0x00, 0x02, 0xaa, 0xbb});
  ASSERT_TRUE(cv.has_value());
  EXPECT_EQ(cv->algorithm, 0x0403);
  EXPECT_EQ(cv->signature, (Bytes{0xaa, 0xbb}));
  for (const Bytes& bad : {Bytes{0x04, 0x03, 0x00, 0x00}, Bytes{0x04, 0x03, 0x00, 0x02, 0xaa},
                           Bytes{0x04, 0x03, 0x00, 0x01, 0xaa, 0xbb}}) {
    auto r = ParseCertificateVerify(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alert, alert::kDecodeError);
  }
  EXPECT_TRUE(ParseFinished(Bytes(32, 1), 32).has_value());
  EXPECT_FALSE(ParseFinished(Bytes(48, 1), 32).has_value());
  EXPECT_FALSE(ParseFinished(Bytes(31, 1), 32).has_value());
}

}  // namespace
}  // namespace hushway::quic
