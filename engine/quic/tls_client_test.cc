// The handshake state machine fed by a scripted server: the happy path with a compressed
// certificate (which the GnuTLS test server cannot send), and the messages it must refuse.
#include "engine/quic/tls_client.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "engine/net/client_hello.h"
#include "engine/quic/byte_writer.h"
#include "engine/quic/transport_params.h"
#include "tests/support/tls_peer.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

// The client asks for this name and the fixture's certificate is issued for it, so a certificate
// for any other name must be refused.
constexpr char kName[] = "gw.hushway.test";

// One InstallKeys call, with the secrets copied into owned buffers so that tests can read them
// after the spans passed to the call are gone.
struct Installed {
  EncryptionLevel level;
  uint16_t suite;
  Bytes server_secret;
  Bytes client_secret;
};

// Stands in for the transport under the client and records what the client hands it. Its methods
// report success in every case, so a failure seen in a test comes from the client and not from the
// host.
class RecordingHost final : public HandshakeHost {
 public:
  core::Status SendHandshake(EncryptionLevel level, std::span<const uint8_t> data) override {
    sent.push_back({level, Bytes(data.begin(), data.end())});
    return {};
  }
  core::Status InstallKeys(EncryptionLevel level, const CipherSuite& suite,
                           std::span<const uint8_t> server_secret,
                           std::span<const uint8_t> client_secret) override {
    installed.push_back({level, suite.id, Bytes(server_secret.begin(), server_secret.end()),
                         Bytes(client_secret.begin(), client_secret.end())});
    return {};
  }
  core::Status PeerTransportParams(std::span<const uint8_t> params) override {
    peer_params.assign(params.begin(), params.end());
    return {};
  }

  std::vector<std::pair<EncryptionLevel, Bytes>> sent;
  std::vector<Installed> installed;
  Bytes peer_params;
};

// Frames a handshake message as a type byte, a 3-byte length and the body. A KeyUpdate with body
// {0} becomes 18 00 00 01 00.
Bytes Message(uint8_t type, const Bytes& body) {
  ByteWriter w;
  w.U8(type);
  w.Prefixed(3, [&] { w.Bytes(body); });
  return w.Take();
}

// Builds a ServerHello or, with retry set, a HelloRetryRequest. The two share one message type and
// layout and differ in the random and in the key_share form. With retry set, key is ignored.
Bytes ServerHelloBody(uint16_t suite, uint16_t group, const Bytes& key, bool retry = false,
                      const Bytes& cookie = {}) {
  static constexpr uint8_t kHrr[32] = {
      0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
      0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  ByteWriter w;
  w.U16(0x0303);
  if (retry) {
    w.Bytes(kHrr);
  } else {
    // Any random other than the marker above makes this an ordinary ServerHello; a fixed one keeps
    // the message repeatable.
    w.Bytes(Bytes(32, 0x42));
  }
  w.U8(0);
  w.U16(suite);
  w.U8(0);
  w.Prefixed(2, [&] {
    w.U16(ext::kSupportedVersions);
    w.Prefixed(2, [&] { w.U16(kTls13); });
    w.U16(ext::kKeyShare);
    w.Prefixed(2, [&] {
      w.U16(group);
      // A retry names only the group, so its key_share body is 2 bytes. An ordinary X25519 answer
      // has 2 + 2 + 32 = 36.
      if (!retry) w.Prefixed(2, [&] { w.Bytes(key); });
    });
    if (!cookie.empty()) {
      w.U16(ext::kCookie);
      // The outer length belongs to the extension and the inner one to the cookie itself. Cookie
      // c0 0c 1e is written as 00 05 00 03 c0 0c 1e.
      w.Prefixed(2, [&] { w.Prefixed(2, [&] { w.Bytes(cookie); }); });
    }
  });
  return w.Take();
}

// An empty alpn leaves the ALPN extension out altogether instead of sending an empty name. Entries
// in extra are written first, with their bodies taken as given.
Bytes EncryptedExtensionsBody(std::string alpn = "h3", bool with_params = true,
                              const std::vector<std::pair<uint16_t, Bytes>>& extra = {}) {
  ByteWriter w;
  w.Prefixed(2, [&] {
    for (const auto& [type, body] : extra) {
      w.U16(type);
      w.Prefixed(2, [&] { w.Bytes(body); });
    }
    if (!alpn.empty()) {
      w.U16(ext::kAlpn);
      // Three lengths nest here: the extension, the protocol list and the name. For "h3" the bytes
      // are 00 05 00 03 02 68 33.
      w.Prefixed(2, [&] { w.Prefixed(2, [&] { w.Prefixed(1, [&] { w.Text(alpn); }); }); });
    }
    if (with_params) {
      w.U16(ext::kQuicTransportParameters);
      // CompletesWithACompressedCertificate expects the host to receive exactly these bytes, so
      // change both places together.
      w.Prefixed(2, [&] { w.Bytes(Bytes{0x04, 0x02, 0x44, 0x00, 0x20, 0x01, 0x3f}); });
    }
  });
  return w.Take();
}

// The server side of the exchange, played with libcrypto and the key schedule.
class ScriptedServer {
 public:
  // The transcript starts with the complete ClientHello, its 4-byte header included, because the
  // handshake hashes cover whole messages.
  explicit ScriptedServer(const Bytes& client_hello) {
    transcript_ = client_hello;
    auto hello = net::ParseClientHello(client_hello);
    EXPECT_TRUE(hello.has_value());
    for (const auto& ks : hello->key_shares) {
      if (ks.group == kGroupX25519) client_x25519_ = ks.key;
    }
  }

  // A ServerHello answering the client's X25519 share.
  Bytes ServerHello() {
    // A new key pair is made for each call and its private half is freed once the public key is
    // read. This server therefore never computes the shared secret; the tests pass Finished the
    // server secret that the client installed.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    Bytes pub(32);
    std::size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
    EVP_PKEY_free(key);
    // CertificateVerify and Finished look up the same 0x1301 suite for their hash, so the three
    // places must agree.
    Bytes m = Message(hs::kServerHello, ServerHelloBody(0x1301, kGroupX25519, pub));
    transcript_.insert(transcript_.end(), m.begin(), m.end());
    return m;
  }

  // Appends a message to the transcript and hands it back for sending. Calls must follow the order
  // in which the client receives the messages, since later hashes cover everything added so far.
  Bytes Add(Bytes m) {
    transcript_.insert(transcript_.end(), m.begin(), m.end());
    return m;
  }

  // Signs the transcript up to and including the certificate message, so it must be called after
  // that message is added and before Finished. The signed content is 64 spaces, the 33-character
  // context string, a zero byte and the 32-byte hash, 130 bytes in all.
  Bytes CertificateVerify(const testsupport::Identity& id) {
    const CipherSuite& s = *FindCipherSuite(0x1301);
    ByteWriter signed_content;
    signed_content.Text(std::string(64, ' '));
    signed_content.Text("TLS 1.3, server CertificateVerify");
    signed_content.U8(0);
    // The hash is taken before Add appends this message, because a signature cannot cover itself.
    signed_content.Bytes(Hash(s, transcript_));
    const Bytes content = signed_content.Take();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, id.key.get());
    std::size_t n = 0;
    // With no buffer, this call only reports the largest size the signature may need. The second
    // call sets n to the real length, which can be shorter, so the buffer is then cut to it.
    EVP_DigestSign(md, nullptr, &n, content.data(), content.size());
    Bytes sig(n);
    EVP_DigestSign(md, sig.data(), &n, content.data(), content.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    ByteWriter w;
    w.U16(0x0403);
    w.Prefixed(2, [&] { w.Bytes(sig); });
    return Add(Message(hs::kCertificateVerify, w.Take()));
  }

  // Derives the finished key from the server's handshake secret and MACs the transcript hash with
  // it. It has to come last in the flight, as the MAC covers every message before it; Add then
  // includes the Finished itself, which the client's own Finished must cover.
  Bytes Finished(const Bytes& server_secret) {
    const CipherSuite& s = *FindCipherSuite(0x1301);
    const SecretBuffer key = HkdfExpandLabel(s, server_secret, "finished", {}, s.hash_length);
    return Add(Message(hs::kFinished, Hmac(s, key.span(), Hash(s, transcript_))));
  }

  const Bytes& transcript() const { return transcript_; }

 private:
  // Holds the raw messages instead of a running hash, so that a hash can be taken at any point of
  // the exchange.
  Bytes transcript_;
  Bytes client_x25519_;
};

// Builds a Certificate body with an empty request context and a single entry. The list and the
// certificate each carry a 3-byte length.
Bytes CertificateBody(const Bytes& der) {
  ByteWriter w;
  w.U8(0);
  w.Prefixed(3, [&] {
    w.Prefixed(3, [&] { w.Bytes(der); });
    // The entry's extension block must be present even when it is empty; these two bytes are its
    // zero length.
    w.U16(0);
  });
  return w.Take();
}

// Wraps a Certificate body in the compressed form: algorithm, uncompressed length, then the packed
// bytes. The stated length has to be exact, because the receiver compares it with what comes out
// of the decoder.
Bytes CompressedCertificateBody(const Bytes& body) {
  Bytes packed(BrotliEncoderMaxCompressedSize(body.size()));
  // On entry n is the room in the buffer, and on return the bytes written, to which packed is then
  // cut.
  std::size_t n = packed.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        body.size(), body.data(), &n, packed.data());
  packed.resize(n);
  ByteWriter w;
  w.U16(kBrotli);
  w.U24(body.size());
  w.Prefixed(3, [&] { w.Bytes(packed); });
  return w.Take();
}

// A started client together with its host. The client is given a pointer to host, so host is
// declared first: it is built before tls and destroyed after it.
struct Client {
  RecordingHost host;
  std::unique_ptr<TlsClient> tls;

  explicit Client(std::string_view profile = "chrome115", CertificatePolicy policy = {}) {
    TlsClientOptions o;
    o.profile = *FindProfile(profile, IpFamily::kV4);
    o.server_name = kName;
    o.alpn = {"h3"};
    // The profile has to be set before this line, as the transport parameters are encoded from it.
    o.transport_params = EncodeClientTransportParams(*o.profile, 30000);
    o.certificates = std::move(policy);
    auto c = TlsClient::Create(std::move(o), &host);
    EXPECT_TRUE(c.has_value());
    tls = std::move(*c);
    // Start sends the ClientHello through the host, which is why hello() can read it from sent[0]
    // as soon as the constructor returns.
    EXPECT_TRUE(tls->Start().has_value());
  }
  const Bytes& hello() const { return host.sent.at(0).second; }
};

// Member order matters: trust_ and id_ are both initialised from ca_, so ca_ must be built first
// and destroyed last.
class TlsClientTest : public ::testing::Test {
 protected:
  testsupport::TestCA ca_;
  testsupport::ScopedTrust trust_{ca_};
  testsupport::Identity id_ = ca_.Issue({kName});
};

// Plays a whole handshake and checks the host's record after each stage: one hello sent, handshake
// keys after the ServerHello, then application keys and the client's Finished after the server's
// flight.
TEST_F(TlsClientTest, CompletesWithACompressedCertificate) {
  Client c;
  ASSERT_EQ(c.host.sent.size(), 1u);
  EXPECT_EQ(c.host.sent[0].first, EncryptionLevel::kInitial);
  ScriptedServer server(c.hello());
  ASSERT_TRUE(c.tls->Receive(EncryptionLevel::kInitial, server.ServerHello()).has_value());
  ASSERT_EQ(c.host.installed.size(), 1u);
  // Copied on purpose: installed grows when the application keys arrive, and a reference into the
  // vector could then dangle while the secrets are still needed below.
  const Installed hs_keys = c.host.installed[0];
  EXPECT_EQ(hs_keys.level, EncryptionLevel::kHandshake);
  EXPECT_EQ(hs_keys.server_secret.size(), 32u);

  // Everything at the Handshake level in one go, split at odd places.
  Bytes flight = server.Add(Message(hs::kEncryptedExtensions, EncryptedExtensionsBody()));
  // The transcript takes the compressed message as sent, not the Certificate inside it. Both sides
  // must hash the same form or the signature and Finished checks fail.
  const Bytes cert = server.Add(
      Message(hs::kCompressedCertificate, CompressedCertificateBody(CertificateBody(id_.CertDer()))));
  flight.insert(flight.end(), cert.begin(), cert.end());
  const Bytes cv = server.CertificateVerify(id_);
  flight.insert(flight.end(), cv.begin(), cv.end());
  const Bytes fin = server.Finished(hs_keys.server_secret);
  flight.insert(flight.end(), fin.begin(), fin.end());
  // Pieces of 333 bytes ignore message boundaries, so the client has to hold partial messages and
  // also cope with several in one piece. A flight of 1000 bytes would arrive as 333, 333, 333 and
  // 1.
  for (std::size_t at = 0; at < flight.size(); at += 333) {
    const auto piece = std::span(flight).subspan(at, std::min<std::size_t>(333, flight.size() - at));
    ASSERT_TRUE(c.tls->Receive(EncryptionLevel::kHandshake, piece).has_value());
  }
  EXPECT_TRUE(c.tls->complete());
  EXPECT_EQ(c.tls->alpn(), "h3");
  EXPECT_EQ(c.tls->peer_chain().size(), 1u);
  EXPECT_EQ(c.host.peer_params, (Bytes{0x04, 0x02, 0x44, 0x00, 0x20, 0x01, 0x3f}));
  ASSERT_EQ(c.host.installed.size(), 2u);
  EXPECT_EQ(c.host.installed[1].level, EncryptionLevel::kApplication);

  // The client's Finished proves it has the same transcript.
  ASSERT_EQ(c.host.sent.size(), 2u);
  EXPECT_EQ(c.host.sent[1].first, EncryptionLevel::kHandshake);
  // The expected value is built independently: the key comes from the client's handshake secret,
  // and the hash runs from the ClientHello through the server's Finished.
  const CipherSuite& s = *FindCipherSuite(0x1301);
  const SecretBuffer key = HkdfExpandLabel(s, hs_keys.client_secret, "finished", {}, 32);
  EXPECT_EQ(c.host.sent[1].second, Message(hs::kFinished, Hmac(s, key.span(), Hash(s, server.transcript()))));

  // Tickets afterwards are ignored; anything else is not.
  EXPECT_TRUE(c.tls->Receive(EncryptionLevel::kApplication, Message(hs::kNewSessionTicket, Bytes(20, 1))));
  // QUIC updates its keys by its own means, so a TLS KeyUpdate message is an error here.
  EXPECT_FALSE(c.tls->Receive(EncryptionLevel::kApplication, Message(hs::kKeyUpdate, {0})));
}

// Up to the server's Finished, with one thing changed; the client must stop with this alert.
struct Tamper {
  const char* name;
  uint8_t alert;
  // An empty string drops the extension, which is how the "no ALPN" case is made.
  std::string alpn = "h3";
  bool params = true;
  // The certificate still comes from the trusted test CA and signs with its own key, so the name
  // is the only thing wrong with it.
  bool wrong_name = false;
  bool bad_signature = false;
  bool bad_finished = false;
};

// Each case runs on a new client and changes one thing, so the alert shows which check stopped the
// handshake.
TEST_F(TlsClientTest, RefusesWhatDoesNotCheckOut) {
  const Tamper cases[] = {
      {.name = "no ALPN", .alert = alert::kNoApplicationProtocol, .alpn = ""},
      {.name = "ALPN never offered", .alert = alert::kIllegalParameter, .alpn = "h2"},
      {.name = "no transport parameters", .alert = alert::kMissingExtension, .params = false},
      {.name = "certificate for another name", .alert = alert::kBadCertificate, .wrong_name = true},
      {.name = "forged signature", .alert = alert::kDecryptError, .bad_signature = true},
      {.name = "wrong Finished", .alert = alert::kDecryptError, .bad_finished = true},
  };
  for (const Tamper& t : cases) {
    SCOPED_TRACE(t.name);
    Client c;
    ScriptedServer server(c.hello());
    ASSERT_TRUE(c.tls->Receive(EncryptionLevel::kInitial, server.ServerHello()).has_value());
    const Bytes secret = c.host.installed[0].server_secret;
    const testsupport::Identity id = t.wrong_name ? ca_.Issue({"other.test"}) : id_;
    std::vector<Bytes> msgs = {
        server.Add(Message(hs::kEncryptedExtensions, EncryptedExtensionsBody(t.alpn, t.params))),
        server.Add(Message(hs::kCertificate, CertificateBody(id.CertDer())))};
    Bytes cv = server.CertificateVerify(id);
    // The flip lands in the signature bytes and leaves the message's lengths alone, so parsing
    // succeeds and verification fails. Only the sent copy changes; the transcript keeps the
    // original.
    if (t.bad_signature) cv[cv.size() - 5] ^= 0x01;
    msgs.push_back(cv);
    Bytes fin = server.Finished(secret);
    // The length stays right, so the message passes ParseFinished and must fail on the comparison
    // of its value.
    if (t.bad_finished) fin.back() ^= 0x01;
    msgs.push_back(fin);
    TlsStatus result;
    for (const Bytes& m : msgs) {
      result = c.tls->Receive(EncryptionLevel::kHandshake, m);
      // Stops at the first refusal to keep that result. If every message were accepted, result
      // would still hold success and the assertion below would fail.
      if (!result) break;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().alert, t.alert) << result.error().error.text();
    EXPECT_FALSE(c.tls->complete());
    // Once failed, always failed.
    auto again = c.tls->Receive(EncryptionLevel::kHandshake, Bytes{});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().alert, t.alert);
  }
}

// A server may answer the application settings and the (GREASE) encrypted hello a browser
// offers; such answers are accepted and ignored, as the browser does. An answer to something
// the hello did not carry is refused.
TEST_F(TlsClientTest, AnswersToWhatTheHelloOfferedAreAcceptedAndOthersRefused) {
  // ParseEncryptedExtensions does not look inside either body, so the extension type is what these
  // cases vary.
  const Bytes settings = {0x00, 0x01, 0x00};
  const Bytes retry = {0x00, 0x04, 0xfe, 0x0d, 0x00, 0x00};  // a retry_configs list, not read
  // Each of the three types appears once as accepted and once as refused, so a fixed list of
  // permitted types could not pass; the answer has to depend on the profile's hello.
  struct Case {
    const char* profile;
    uint16_t type;
    bool accepted;
  } cases[] = {
      {"chrome115", ext::kApplicationSettingsOld, true},
      {"chrome115", ext::kApplicationSettings, false},
      {"chrome115", ext::kEncryptedClientHello, false},
      {"chrome146", ext::kApplicationSettings, true},
      {"chrome146", ext::kEncryptedClientHello, true},
      {"chrome146", ext::kApplicationSettingsOld, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.profile) + fmt::format(" {:#06x}", t.type));
    Client c(t.profile);
    ScriptedServer server(c.hello());
    ASSERT_TRUE(c.tls->Receive(EncryptionLevel::kInitial, server.ServerHello()).has_value());
    const Bytes& body = t.type == ext::kEncryptedClientHello ? retry : settings;
    // Only EncryptedExtensions is sent, so acceptance means that this message passed, not that the
    // handshake completed.
    auto r = c.tls->Receive(EncryptionLevel::kHandshake,
                            server.Add(Message(hs::kEncryptedExtensions,
                                               EncryptedExtensionsBody("h3", true, {{t.type, body}}))));
    EXPECT_EQ(r.has_value(), t.accepted);
    if (!r) {
      EXPECT_EQ(r.error().alert, alert::kUnsupportedExtension);
    }
  }
}

// In each case the bad message is the first thing a new client receives.
TEST_F(TlsClientTest, RefusesServerHellosThatDoNotFitTheOffer) {
  struct Case {
    const char* name;
    EncryptionLevel level;
    Bytes message;
    uint8_t alert;
  };
  const Bytes key32(32, 9);
  // The 16 MB case is just a header claiming 0xffffff = 16,777,215 bytes with no body behind it.
  // The client must refuse the claim itself, as its limit is 262,144 bytes, and not wait for the
  // data.
  const Case cases[] = {
      {"at the Handshake level", EncryptionLevel::kHandshake,
       Message(hs::kServerHello, ServerHelloBody(0x1301, kGroupX25519, key32)),
       alert::kUnexpectedMessage},
      {"suite never offered", EncryptionLevel::kInitial,
       Message(hs::kServerHello, ServerHelloBody(0x1304, kGroupX25519, key32)),
       alert::kIllegalParameter},
      {"group without a share", EncryptionLevel::kInitial,
       Message(hs::kServerHello, ServerHelloBody(0x1301, kGroupSecp256r1, Bytes(65, 4))),
       alert::kIllegalParameter},
      {"low-order X25519 key", EncryptionLevel::kInitial,
       Message(hs::kServerHello, ServerHelloBody(0x1301, kGroupX25519, Bytes(32, 0))),
       alert::kIllegalParameter},
      {"EncryptedExtensions first", EncryptionLevel::kInitial,
       Message(hs::kEncryptedExtensions, EncryptedExtensionsBody()), alert::kUnexpectedMessage},
      {"retry for the group already shared", EncryptionLevel::kInitial,
       Message(hs::kServerHello, ServerHelloBody(0x1301, kGroupX25519, {}, true)),
       alert::kIllegalParameter},
      {"retry for x448, never offered", EncryptionLevel::kInitial,
       Message(hs::kServerHello, ServerHelloBody(0x1301, 0x001e, {}, true)),
       alert::kIllegalParameter},
      {"a message of 16 MB", EncryptionLevel::kInitial, Bytes{hs::kServerHello, 0xff, 0xff, 0xff},
       alert::kIllegalParameter},
      {"data after the ServerHello", EncryptionLevel::kInitial,
       [] {
         Bytes m = Message(hs::kServerHello, ServerHelloBody(0x1301, kGroupX25519, Bytes(32, 9)));
         // One byte of a further message is enough. Keys change after the ServerHello, so nothing
         // may follow it at the Initial level.
         m.push_back(hs::kEncryptedExtensions);
         return m;
       }(),
       alert::kUnexpectedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    auto r = client.tls->Receive(c.level, c.message);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alert, c.alert) << r.error().error.text();
    // The refusal must come before any keys reach the host, even when a well-formed ServerHello
    // precedes the stray byte.
    EXPECT_TRUE(client.host.installed.empty());
  }
}

// Follows a retry from the first hello to the second and compares the two, then checks what the
// client refuses after a retry.
TEST_F(TlsClientTest, HelloRetryRequestSendsTheRequestedShareAndCookie) {
  Client c("chrome146");
  const Bytes cookie = {0xc0, 0x0c, 0x1e};
  const Bytes hrr = Message(hs::kServerHello, ServerHelloBody(0x1302, kGroupSecp384r1, {}, true, cookie));
  ASSERT_TRUE(c.tls->Receive(EncryptionLevel::kInitial, hrr).has_value());
  EXPECT_TRUE(c.tls->retried());
  ASSERT_EQ(c.host.sent.size(), 2u);
  auto first = net::ParseClientHello(c.host.sent[0].second);
  auto second = net::ParseClientHello(c.host.sent[1].second);
  ASSERT_TRUE(first && second);
  // The second hello is an amended copy of the first, so its random must not be drawn again.
  EXPECT_EQ(first->random, second->random);
  ASSERT_EQ(second->key_shares.size(), 1u);
  EXPECT_EQ(second->key_shares[0].group, kGroupSecp384r1);
  // An uncompressed P-384 point takes 1 + 48 + 48 = 97 bytes.
  EXPECT_EQ(second->key_shares[0].key.size(), 97u);
  // The cookie comes back with its own 2-byte length in front, just as the retry carried it.
  EXPECT_EQ(second->Find(ext::kCookie)->body, (Bytes{0, 3, 0xc0, 0x0c, 0x1e}));
  EXPECT_EQ(second->Find(ext::kEncryptedClientHello)->body,
            first->Find(ext::kEncryptedClientHello)->body);

  // A second retry, or a ServerHello with another suite than the retry's, is refused.
  auto again = c.tls->Receive(EncryptionLevel::kInitial, hrr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().alert, alert::kUnexpectedMessage);

  // A new client is needed because c has already failed, and a failure is final.
  Client d("chrome146");
  ASSERT_TRUE(d.tls->Receive(EncryptionLevel::kInitial, hrr).has_value());
  // The group and the share's length match what the retry asked for; the suite is 0x1301 where the
  // retry said 0x1302.
  auto other_suite = d.tls->Receive(
      EncryptionLevel::kInitial, Message(hs::kServerHello, ServerHelloBody(0x1301, kGroupSecp384r1, Bytes(97, 4))));
  ASSERT_FALSE(other_suite.has_value());
  EXPECT_EQ(other_suite.error().alert, alert::kIllegalParameter);
}

}  // namespace
}  // namespace hushway::quic
