// The ClientHello parser and the fingerprints, on hellos built here byte by byte. The JA3 and
// JA4 values of the two sample hellos are the published ones (a browser's hello as shown by a
// fingerprinting site, and the worked example of the JA4 definition), not values computed by
// this code.
#include "engine/net/client_hello.h"

#include <gtest/gtest.h>

namespace hushway::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An extension before encoding: `body` excludes the type and length, which Message writes.
struct Ext {
  std::uint16_t type;
  Bytes body;
};

// High byte first, as TLS sends it: 0x0403 becomes 04 03.
void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The length is cut to 16 bits, so a body must stay below 65536 bytes to be encoded correctly.
Bytes Prefixed16(const Bytes& body) {
  Bytes b;
  Put16(b, static_cast<std::uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Holds up to 255 bytes. The braces make a one-element vector containing the length, not a vector
// of that length.
Bytes Prefixed8(const Bytes& body) {
  Bytes b{static_cast<std::uint8_t>(body.size())};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Adds no length itself, since TLS puts an 8-bit prefix before some of these lists and a 16-bit
// one before others; the caller wraps the result.
Bytes List16(const std::vector<std::uint16_t>& v) {
  Bytes b;
  for (auto x : v) Put16(b, x);
  return b;
}

// Each name gets its own length byte before the whole list gets its 16-bit length: {"h2"} becomes
// 00 03 02 68 32.
Bytes Alpn(const std::vector<Bytes>& names) {
  Bytes list;
  for (const Bytes& n : names) {
    Bytes p = Prefixed8(n);
    list.insert(list.end(), p.begin(), p.end());
  }
  return Prefixed16(list);
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The leading 0 is the host_name type. For "a.example", nine characters long, the entry takes 1 +
// 2 + 9 bytes, so the list length is 12.
Bytes ServerName(std::string_view host) {
  Bytes entry{0};
  Bytes name = Prefixed16(Str(host));
  entry.insert(entry.end(), name.begin(), name.end());
  return Prefixed16(entry);
}

// One entry: group, key length, then filler bytes, as the parser does not look at the key's
// content. KeyShare(29, 32) makes an entry of 36 bytes.
Bytes KeyShare(std::uint16_t group, std::size_t key_len) {
  Bytes entry;
  Put16(entry, group);
  Bytes key = Prefixed16(Bytes(key_len, 0x42));
  entry.insert(entry.end(), key.begin(), key.end());
  return Prefixed16(entry);
}

// Lays out a complete message with a 32-byte session id, which puts the session length at offset
// 38 and the suites length at 71. RejectsMalformedFields patches bytes at those offsets, so a
// change of layout here must be followed there.
Bytes Message(std::uint16_t version, const std::vector<std::uint16_t>& suites,
              const std::vector<Ext>& exts) {
  Bytes body;
  Put16(body, version);
  body.insert(body.end(), 32, 0x11);  // random
  Bytes session = Prefixed8(Bytes(32, 0x22));
  body.insert(body.end(), session.begin(), session.end());
  Bytes s = Prefixed16(List16(suites));
  body.insert(body.end(), s.begin(), s.end());
  body.insert(body.end(), {1, 0});  // compression: null
  Bytes block;
  for (const Ext& e : exts) {
    Put16(block, e.type);
    Bytes b = Prefixed16(e.body);
    block.insert(block.end(), b.begin(), b.end());
  }
  // Written even without extensions, as the two bytes 00 00.
  Bytes ext = Prefixed16(block);
  body.insert(body.end(), ext.begin(), ext.end());
  // The header comes last because it holds the size of the finished body in 24 bits.
  Bytes msg{1, static_cast<std::uint8_t>(body.size() >> 16),
            static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message cut into handshake records of at most `fragment` bytes.
Bytes Records(const Bytes& msg, std::size_t fragment) {
  Bytes out;
  // `fragment` must not be zero, or the loop would never advance. The last record takes what is
  // left.
  for (std::size_t off = 0; off < msg.size(); off += fragment) {
    const std::size_t n = std::min(fragment, msg.size() - off);
    out.insert(out.end(), {22, 3, 1});
    Put16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), msg.begin() + static_cast<long>(off),
               msg.begin() + static_cast<long>(off + n));
  }
  return out;
}

// Used by both sample hellos. The order is part of the expected JA4 values, because signature
// algorithms are hashed unsorted.
const std::vector<std::uint16_t> kBrowserSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                                    0x0805, 0x0501, 0x0806, 0x0601};

// A browser hello (TLS 1.3, SNI, h2, post-quantum group) with its published JA3 and JA4.
Bytes BrowserHello() {
  // The order of suites and extensions is what JA3 is computed from, so it must stay as it is. The
  // 40 bytes under 0xfe0d are filler: that type has no decoder, and the fingerprints use only its
  // number.
  return Message(
      0x0303,
      {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
       0x009c, 0x009d, 0x002f, 0x0035},
      {{45, Prefixed8({1})},
       {51, KeyShare(29, 32)},
       {16, Alpn({Str("h2"), Str("http/1.1")})},
       {0xfe0d, Bytes(40, 7)},
       {23, {}},
       {0x44cd, {0, 3, 2, 'h', '2'}},
       {0, ServerName("tls.browserleaks.com")},
       {11, Prefixed8({0})},
       {10, Prefixed16(List16({4588, 29, 23, 24}))},
       {43, Prefixed8(List16({0x0304, 0x0303}))},
       {0xff01, {0}},
       {35, {}},
       {18, {}},
       {5, {1, 0, 0, 0, 0}},
       {13, Prefixed16(List16(kBrowserSigAlgs))},
       {27, {2, 0, 2}}});
}

// The worked example of the JA4 definition, with GREASE values added where clients put them.
Bytes Ja4ExampleHello() {
  // GREASE sits among the suites, extension types, versions and groups. Without it 16 suites
  // become 15 and 18 extensions become 16, the counts seen in "t13d1516h2". The two GREASE
  // extensions have different values because the parser refuses repeats.
  return Message(
      0x0303,
      {0x3a3a, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
       0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
      {{0x8a8a, {}},
       {0x001b, {2, 0, 2}},
       {0x0000, ServerName("example.com")},
       {0x0033, KeyShare(29, 32)},
       {0x0010, Alpn({Str("h2"), Str("http/1.1")})},
       {0x4469, {0, 3, 2, 'h', '2'}},
       {0x0017, {}},
       {0x002d, Prefixed8({1})},
       {0x000d, Prefixed16(List16(kBrowserSigAlgs))},
       {0x0005, {1, 0, 0, 0, 0}},
       {0x0023, {}},
       {0x0012, {}},
       {0x002b, Prefixed8(List16({0x6a6a, 0x0304, 0x0303}))},
       {0xff01, {0}},
       {0x000b, Prefixed8({0})},
       {0x000a, Prefixed16(List16({0x2a2a, 29, 23, 24}))},
       {0x0015, Bytes(10, 0)},
       {0x1a1a, {0}}});
}

TEST(ClientHello, ParsesEveryFieldInWireOrder) {
  const Bytes msg = BrowserHello();
  auto h = ParseClientHello(msg);
  ASSERT_TRUE(h) << h.error().text();
  // The whole message, so the four header bytes are counted too.
  EXPECT_EQ(h->message_length, msg.size());
  EXPECT_EQ(h->legacy_version, 0x0303);
  EXPECT_EQ(h->random, (std::array<std::uint8_t, 32>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                      0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                      0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                      0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                      0x11, 0x11, 0x11, 0x11}));
  EXPECT_EQ(h->session_id, Bytes(32, 0x22));
  EXPECT_EQ(h->cipher_suites.size(), 15u);
  EXPECT_EQ(h->compression_methods, Bytes{0});
  EXPECT_EQ(h->ExtensionTypes(),
            (std::vector<std::uint16_t>{45, 51, 16, 0xfe0d, 23, 0x44cd, 0, 11, 10, 43, 0xff01,
                                        35, 18, 5, 13, 27}));
  // A type without a decoder still keeps its body byte for byte.
  EXPECT_EQ(h->Find(0xfe0d)->body, Bytes(40, 7));
  EXPECT_EQ(h->server_name, "tls.browserleaks.com");
  EXPECT_EQ(h->supported_groups, (std::vector<std::uint16_t>{4588, 29, 23, 24}));
  EXPECT_EQ(h->ec_point_formats, Bytes{0});
  EXPECT_EQ(h->signature_algorithms, kBrowserSigAlgs);
  EXPECT_EQ(h->supported_versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(h->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(h->psk_key_exchange_modes, Bytes{1});
  ASSERT_EQ(h->key_shares.size(), 1u);
  EXPECT_EQ(h->key_shares[0].group, 29);
  EXPECT_EQ(h->key_shares[0].key, Bytes(32, 0x42));
}

TEST(ClientHello, Ja3MatchesThePublishedValue) {
  // The message is a temporary, and the hello stays usable after it is gone because the parser
  // copies what it keeps.
  auto h = ParseClientHello(BrowserHello());
  ASSERT_TRUE(h);
  // The expected text starts with 771, the legacy 0x0303, although the hello offers TLS 1.3, and
  // its groups start with 4588, which is 0x11ec.
  const Ja3 j = ComputeJa3(*h);
  EXPECT_EQ(j.text,
            "771,4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53,"
            "45-51-16-65037-23-17613-0-11-10-43-65281-35-18-5-13-27,4588-29-23-24,0");
  EXPECT_EQ(j.md5, "98487aa16281980e7d1120d399efb6a4");
}

// Both hellos offer the same suites and equal counts, so their first two parts match. Only the
// third part differs: one has 0xfe0d and 0x44cd where the other has 0x4469 and 0x0015.
TEST(ClientHello, Ja4MatchesThePublishedValues) {
  auto browser = ParseClientHello(BrowserHello());
  ASSERT_TRUE(browser);
  EXPECT_EQ(ComputeJa4(*browser, HelloTransport::kTcp).fingerprint,
            "t13d1516h2_8daaf6152771_d8a2da3f94cd");

  auto example = ParseClientHello(Ja4ExampleHello());
  ASSERT_TRUE(example);
  const Ja4 j = ComputeJa4(*example, HelloTransport::kTcp);
  EXPECT_EQ(j.fingerprint, "t13d1516h2_8daaf6152771_e5627efa2ab1");
  // The raw form lists 14 types against a count of 16, since 0000 and 0010 are counted but not
  // listed. The signature algorithms at the end are in sent order, not sorted.
  EXPECT_EQ(j.raw,
            "t13d1516h2_002f,0035,009c,009d,1301,1302,1303,c013,c014,c02b,c02c,c02f,c030,cca8,"
            "cca9_0005,000a,000b,000d,0012,0015,0017,001b,0023,002b,002d,0033,4469,ff01_0403,"
            "0804,0401,0503,0805,0501,0806,0601");
  EXPECT_EQ(ComputeJa4(*example, HelloTransport::kQuic).fingerprint.substr(0, 1), "q");
}

// Covers the part before the first underscore. "t12i010100" reads as TCP, TLS 1.2, no server name,
// one suite, one extension, no ALPN.
TEST(ClientHello, Ja4FirstPartCases) {
  const auto exts = [](std::vector<Ext> extra) {
    // Each hello gets signature algorithms, so the extension count is 01 before a case adds its
    // own.
    std::vector<Ext> e = {{13, Prefixed16(List16({0x0403}))}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  struct Case {
    const char* name;
    Bytes msg;
    std::string prefix;
  };
  // The supported versions case puts 0x0304 in the middle, so taking the first or last entry would
  // not pass. In 30abcd31 both end bytes are alphanumeric, so the ones between do not force the
  // hex form and the result is "01". The last case also carries a GREASE suite, which must not
  // raise the suite count.
  const Case cases[] = {
      {"no sni, no alpn, version from the legacy field", Message(0x0303, {0x002f}, exts({})),
       "t12i010100"},
      {"tls 1.0 hello", Message(0x0301, {0x002f}, exts({})), "t10i010100"},
      {"highest supported version wins", Message(0x0303, {0x002f},
           exts({{43, Prefixed8(List16({0x0302, 0x0304, 0x0303}))}})), "t13i010200"},
      {"alpn http/1.1", Message(0x0303, {0x002f}, exts({{16, Alpn({Str("http/1.1")})}})),
       "t12i0102h1"},
      {"one-character alpn", Message(0x0303, {0x002f}, exts({{16, Alpn({Str("h")})}})),
       "t12i0102hh"},
      {"alpn ab", Message(0x0303, {0x002f}, exts({{16, Alpn({{0xab}})}})), "t12i0102ab"},
      {"alpn abcd", Message(0x0303, {0x002f}, exts({{16, Alpn({{0xab, 0xcd}})}})), "t12i0102ad"},
      {"alpn 30ab", Message(0x0303, {0x002f}, exts({{16, Alpn({{0x30, 0xab}})}})), "t12i0102" "3b"},
      {"alpn 3031abcd", Message(0x0303, {0x002f}, exts({{16, Alpn({{0x30, 0x31, 0xab, 0xcd}})}})),
       "t12i0102" "3d"},
      {"alpn 30abcd31", Message(0x0303, {0x002f}, exts({{16, Alpn({{0x30, 0xab, 0xcd, 0x31}})}})),
       "t12i0102" "01"},
      {"sni counts as an extension and sets d",
       Message(0x0303, {0x002f, 0x0a0a}, exts({{0, ServerName("a.example")}})), "t12d0102" "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseClientHello(c.msg);
    ASSERT_TRUE(h) << h.error().text();
    const std::string fp = ComputeJa4(*h, HelloTransport::kTcp).fingerprint;
    // Only the first part is compared; the hashes have tests of their own.
    EXPECT_EQ(fp.substr(0, fp.find('_')), c.prefix);
  }
}

TEST(ClientHello, Ja4HashesOfEmptyAndSignatureFreeLists) {
  // Without signature algorithms the sorted extension list is hashed alone, no underscore:
  // the value is the SHA-256 of "0005,000a,000b,0012,0015,0017,001b,0023,002b,002d,0033,
  // 4469,ff01" (the definition's example list without 000d), cut to 12 digits.
  auto exact = ParseClientHello(Message(
      0x0303, {0x1301},
      {{0x001b, {2, 0, 2}}, {0x0033, KeyShare(29, 32)}, {0x4469, {0}}, {0x0017, {}},
       {0x002d, Prefixed8({1})}, {0x0005, {1, 0, 0, 0, 0}}, {0x0023, {}}, {0x0012, {}},
       {0x002b, Prefixed8(List16({0x0304}))}, {0xff01, {0}}, {0x000b, Prefixed8({0})},
       {0x000a, Prefixed16(List16({29}))}, {0x0015, {0}}}));
  ASSERT_TRUE(exact);
  const std::string fp = ComputeJa4(*exact, HelloTransport::kTcp).fingerprint;
  // The text after the last underscore is the third part, the hash over the extension list.
  EXPECT_EQ(fp.substr(fp.rfind('_') + 1), "bebfbbe173b2");

  // Only SNI and ALPN: nothing left to hash.
  auto bare = ParseClientHello(
      Message(0x0303, {0x1301}, {{0, ServerName("a.example")}, {16, Alpn({Str("h2")})}}));
  ASSERT_TRUE(bare);
  const Ja4 j = ComputeJa4(*bare, HelloTransport::kTcp);
  // Both extensions are left out of the hashed list, which is then empty and yields zeros in place
  // of a hash.
  EXPECT_EQ(j.fingerprint.substr(j.fingerprint.rfind('_') + 1), "000000000000");
}

TEST(ClientHello, ParsesAHelloSpreadOverRecords) {
  const Bytes msg = Ja4ExampleHello();
  // The whole message in one record, then several records, then one byte per record. In the last
  // case even the four-byte handshake header is split, so the full length is known only after the
  // fourth record.
  for (std::size_t fragment : {msg.size(), std::size_t{100}, std::size_t{1}}) {
    SCOPED_TRACE(fragment);
    Bytes stream = Records(msg, fragment);
    // Whatever follows the hello (a change_cipher_spec record here) is not part of it.
    stream.insert(stream.end(), {20, 3, 3, 0, 1, 1});
    auto h = ParseClientHelloRecords(stream);
    ASSERT_TRUE(h) << h.error().text();
    // Parsing the bare message gives the reference, so record framing must leave no trace in the
    // result.
    EXPECT_EQ(h->ExtensionTypes(), ParseClientHello(msg)->ExtensionTypes());
  }
  EXPECT_FALSE(ParseClientHelloRecords(Bytes{23, 3, 3, 0, 4, 1, 0, 0, 0}));  // application data
  EXPECT_FALSE(ParseClientHelloRecords(Bytes{22, 3, 1, 0, 0}));              // empty record
  const Bytes stream = Records(msg, 100);
  // One byte is missing from the last record, whose header still announces the full fragment.
  EXPECT_FALSE(ParseClientHelloRecords({stream.data(), stream.size() - 1}));
}

// The header keeps announcing the full length, so cuts below four bytes fail in the header and the
// others fail the length check, before the body is parsed. Bad lengths inside the body are left to
// RejectsMalformedFields.
TEST(ClientHello, RejectsEveryTruncation) {
  const Bytes msg = Ja4ExampleHello();
  for (std::size_t n = 0; n < msg.size(); n++) {
    EXPECT_FALSE(ParseClientHello({msg.data(), n})) << "cut at " << n;
  }
}

TEST(ClientHello, RejectsMalformedFields) {
  // Wraps one extension in an otherwise valid hello, so the extension is the only possible cause
  // of a failure.
  const auto with_ext = [](Ext e) { return Message(0x0303, {0x1301}, {std::move(e)}); };
  Bytes trailing = with_ext({23, {}});
  // Added after the header was written, so the announced length does not cover it.
  trailing.push_back(0);
  Bytes long_session = Message(0x0303, {0x1301}, {});
  // Offset 38, past the header, version and random, is the session length; 33 is one above the
  // limit.
  long_session[4 + 2 + 32] = 33;
  Bytes odd_suites = Message(0x0303, {0x1301}, {});
  // Offset 72 is the low byte of the suites length. One suite makes it 2, and 3 gives an odd count
  // that still lies within the message.
  odd_suites[4 + 2 + 32 + 1 + 32 + 1] = 3;
  Bytes not_hello = with_ext({23, {}});
  // Type 2 is a server hello.
  not_hello[0] = 2;
  struct Case {
    const char* name;
    Bytes msg;
  };
  // The overrun cases announce more bytes than follow, such as an ALPN list of 9 with 3 present.
  // The trailing byte case is the reverse: a list of 2 with 3 present, which fails because a list
  // must fill its extension.
  const Case cases[] = {
      {"bytes after the message", trailing},
      {"session id longer than 32", long_session},
      {"odd cipher suite length", odd_suites},
      {"not a client hello", not_hello},
      {"repeated extension", Message(0x0303, {0x1301}, {{23, {}}, {23, {}}})},
      {"extended_master_secret with a body", with_ext({23, {0}})},
      {"post_handshake_auth with a body", with_ext({49, {0}})},
      {"empty alpn name", with_ext({16, Alpn({{}})})},
      {"alpn list overruns", with_ext({16, {0, 9, 2, 'h', '2'}})},
      {"groups of odd length", with_ext({10, Prefixed16({0, 29, 0})})},
      {"empty groups", with_ext({10, Prefixed16({})})},
      {"versions overrun", with_ext({43, {9, 3, 4}})},
      {"key share without key", with_ext({51, Prefixed16({0, 29, 0, 0})})},
      {"key share cut short", with_ext({51, Prefixed16({0, 29, 0, 32, 1})})},
      {"server name list empty", with_ext({0, Prefixed16({})})},
      {"signature algorithms with trailing byte", with_ext({13, {0, 2, 4, 3, 9}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseClientHello(c.msg);
    EXPECT_FALSE(h);
    // The error is read only if there is one, so a hello accepted by mistake is reported and the
    // remaining cases still run.
    if (!h) {
      EXPECT_TRUE(h.error().text().starts_with("client hello: ")) << h.error().text();
    }
  }
}

TEST(ClientHello, GreaseValues) {
  // Steps through all 16 values from 0x0a0a to 0xfafa. The counter is an int because the step past
  // 0xfafa would wrap a 16-bit one to 0x0b0a and the loop would go on.
  for (int v = 0x0a0a; v <= 0xfafa; v += 0x1010) {
    EXPECT_TRUE(IsGrease(static_cast<std::uint16_t>(v))) << v;
  }
  // 0x0a1a and 0x1a0a have the right low halves but unequal bytes; 0x0a0b and 0xfafb miss the
  // pattern by one bit in the low byte.
  for (std::uint16_t v : {0x0a1a, 0x1a0a, 0x0a0b, 0x0000, 0x1301, 0xfafb}) {
    EXPECT_FALSE(IsGrease(v)) << v;
  }
}

}  // namespace
}  // namespace hushway::net
