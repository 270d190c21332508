/*
 * Drives the client's TLS 1.3 handshake as a strict state machine: incoming bytes are buffered per
 * encryption level, cut into whole messages and dispatched by state to the handler for what may
 * come next. A handler checks its message before adding the raw bytes to the shared transcript and
 * moving on. Whether the transcript is hashed before or after that append decides what each
 * secret, signature and MAC covers, so the order inside the handlers matters. Keys and outgoing
 * messages leave through the host. The first error met in Receive is stored and returned by every
 * later Receive.
 */
#include "engine/quic/tls_client.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <fmt/format.h>

#include "engine/quic/byte_writer.h"
#include "engine/quic/transport_params.h"

namespace hushway::quic {
namespace {

// Frames a body as a handshake message: a type byte, a three-byte length, then the body. A 32-byte
// hash becomes 36 bytes with 00 00 20 as its length; Receive reads the same framing.
std::vector<uint8_t> Message(uint8_t type, std::span<const uint8_t> body) {
  ByteWriter w;
  w.U8(type);
  w.Prefixed(3, [&] { w.Bytes(body); });
  return w.Take();
}

const char* LevelName(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::kInitial: return "Initial";
    case EncryptionLevel::kHandshake: return "Handshake";
    case EncryptionLevel::kApplication: return "1-RTT";
  }
  return "?";
}

std::unexpected<TlsFailure> Unexpected(uint8_t type, EncryptionLevel level, std::string_view want) {
  return TlsFail(alert::kUnexpectedMessage,
                 fmt::format("tls: unexpected handshake message {} at the {} level (waiting for {})",
                             type, LevelName(level), want));
}

// For failures on this side, not the peer's: the alert is internal_error and the cause is kept as
// it came.
std::unexpected<TlsFailure> HostFailed(const core::Error& e) {
  return std::unexpected(TlsFailure{alert::kInternalError, e});
}

bool Contains(std::span<const uint16_t> list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

core::Result<std::unique_ptr<TlsClient>> TlsClient::Create(TlsClientOptions options,
                                                           HandshakeHost* host) {
  // The writer has to be built first, because the options are moved into the client just below;
  // from then on the profile is read through options_.
  auto writer = ClientHelloWriter::Create(
      {options.profile, options.server_name, options.alpn, options.transport_params});
  if (!writer) return core::Fail(writer.error());
  std::unique_ptr<TlsClient> client(new TlsClient(std::move(options), host, std::move(*writer)));
  // One share per group, in profile order, which is also the order Start hands them to the writer.
  // A single failed group fails the whole creation.
  for (uint16_t group : client->options_.profile->key_share_groups) {
    auto share = KeyShare::Generate(group);
    if (!share) return core::Fail(core::Error::Wrap("tls: ", share.error()));
    client->shares_.push_back(std::move(*share));
  }
  return client;
}

TlsStatus TlsClient::Start() {
  if (state_ != State::kStart) return TlsFail(alert::kInternalError, "tls: started twice");
  std::vector<KeyShareEntryRef> refs;
  for (const KeyShare& s : shares_) refs.push_back({s.group(), s.share()});
  state_ = State::kWaitServerHello;
  return Send(EncryptionLevel::kInitial, writer_.Write(refs));
}

TlsStatus TlsClient::Send(EncryptionLevel level, std::vector<uint8_t> message) {
  // The transcript takes exactly the bytes handed to the host, header included; both ends must
  // hash the same bytes or the Finished check fails.
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  if (auto ok = host_->SendHandshake(level, message); !ok) return HostFailed(ok.error());
  return {};
}

// Needs suite_ to be set. The raw messages are kept and hashed afresh on each call because the
// hash function is unknown until the server picks a suite, after the first hello has gone out.
std::vector<uint8_t> TlsClient::TranscriptHash() const { return Hash(*suite_, transcript_); }

TlsStatus TlsClient::Receive(EncryptionLevel level, std::span<const uint8_t> data) {
  if (failure_) return std::unexpected(*failure_);
  std::vector<uint8_t>& buf = pending_[static_cast<int>(level)];
  buf.insert(buf.end(), data.begin(), data.end());
  TlsStatus result;
  while (result && buf.size() >= 4) {
    // The length excludes the four header bytes: 00 01 02 means 258, so the message is complete
    // once 262 bytes are buffered.
    const std::size_t length = std::size_t{buf[1]} << 16 | std::size_t{buf[2]} << 8 | buf[3];
    // Judged from the header alone, so an oversized message is refused without waiting for its
    // body.
    if (length > kMaxHandshakeMessage) {
      result = TlsFail(alert::kIllegalParameter,
                       fmt::format("tls: handshake message {} of {} bytes is too large", buf[0],
                                   length));
      break;
    }
    if (buf.size() < 4 + length) break;
    // The message is copied out and erased from the buffer before it is processed. The handlers
    // rely on this: whatever is left in pending_ during a call is data that followed their
    // message.
    const std::vector<uint8_t> message(buf.begin(), buf.begin() + 4 + static_cast<long>(length));
    buf.erase(buf.begin(), buf.begin() + 4 + static_cast<long>(length));
    result = Process(level, message[0], message);
  }
  // A failure is final: the state leaves the handshake and the stored error answers later calls
  // before any data is buffered.
  if (!result) {
    state_ = State::kFailed;
    failure_ = result.error();
  }
  return result;
}

// Both the level and the type must match the state, so a message under the wrong keys is refused
// even when its type is the expected one.
TlsStatus TlsClient::Process(EncryptionLevel level, uint8_t type, std::span<const uint8_t> message) {
  const bool initial = level == EncryptionLevel::kInitial;
  const bool handshake = level == EncryptionLevel::kHandshake;
  switch (state_) {
    case State::kWaitServerHello:
      if (!initial || type != hs::kServerHello) return Unexpected(type, level, "ServerHello");
      return OnServerHello(message);
    case State::kWaitEncryptedExtensions:
      if (!handshake || type != hs::kEncryptedExtensions) {
        return Unexpected(type, level, "EncryptedExtensions");
      }
      return OnEncryptedExtensions(message);
    case State::kWaitCertificate:
      // Singled out only to give a clearer error; the general check below would refuse it with the
      // same alert.
      if (handshake && type == hs::kCertificateRequest) {
        return TlsFail(alert::kUnexpectedMessage,
                       "tls: the server asks for a client certificate, which this client does "
                       "not have");
      }
      if (!handshake || (type != hs::kCertificate && type != hs::kCompressedCertificate)) {
        return Unexpected(type, level, "Certificate");
      }
      return OnCertificate(type, message);
    case State::kWaitCertificateVerify:
      if (!handshake || type != hs::kCertificateVerify) {
        return Unexpected(type, level, "CertificateVerify");
      }
      return OnCertificateVerify(message);
    case State::kWaitFinished:
      if (!handshake || type != hs::kFinished) return Unexpected(type, level, "Finished");
      return OnFinished(message);
    case State::kComplete:
      // Tickets are of no use without resumption; anything else has no place after the handshake.
      if (level == EncryptionLevel::kApplication && type == hs::kNewSessionTicket) return {};
      return Unexpected(type, level, "nothing");
    // Data that arrives before Start ends up here. After a failure Receive returns early and does
    // not get this far.
    case State::kStart:
    case State::kFailed:
      break;
  }
  return Unexpected(type, level, "nothing");
}

TlsStatus TlsClient::CheckSuite(uint16_t suite, std::string_view message) {
  const Profile& p = *options_.profile;
  // A suite must be both listed in the profile and known to this code, since a profile may list
  // more than the key schedule can run.
  if (!Contains(p.cipher_suites, suite) || FindCipherSuite(suite) == nullptr) {
    return TlsFail(alert::kIllegalParameter,
                   fmt::format("tls: {} chose cipher suite {:#06x}, which the client did not offer",
                               message, suite));
  }
  // suite_ is still null here unless a HelloRetryRequest set it. A retry naming 0x1301 followed by
  // a ServerHello naming 0x1302 fails.
  if (suite_ != nullptr && suite_->id != suite) {
    return TlsFail(alert::kIllegalParameter,
                   "tls: the ServerHello's cipher suite differs from the HelloRetryRequest's");
  }
  return {};
}

TlsStatus TlsClient::OnServerHello(std::span<const uint8_t> message) {
  // Handlers receive the message with its four-byte header, which the transcript needs, and pass
  // only the body to the parser.
  auto sh = ParseServerHello(message.subspan(4));
  if (!sh) return std::unexpected(sh.error());
  if (sh->retry_request) return OnHelloRetryRequest(*sh, message);
  if (!sh->session_id.empty()) {
    return TlsFail(alert::kIllegalParameter, "tls: the ServerHello echoes a session id the client never sent");
  }
  if (auto ok = CheckSuite(sh->cipher_suite, "the ServerHello"); !ok) return ok;
  // Index 0 is the Initial level. The keys change after this message, so bytes left over at the
  // old level, even part of a message, are an error.
  if (!pending_[0].empty()) {
    return TlsFail(alert::kUnexpectedMessage, "tls: Initial data after the ServerHello");
  }
  // After a retry shares_ holds just the requested group, so this also refuses a ServerHello that
  // switches to another one.
  auto share = std::find_if(shares_.begin(), shares_.end(),
                            [&](const KeyShare& s) { return s.group() == sh->key_share_group; });
  if (share == shares_.end()) {
    return TlsFail(alert::kIllegalParameter,
                   fmt::format("tls: the server answered for group {:#06x}, for which the client "
                               "sent no key share",
                               sh->key_share_group));
  }
  auto shared = share->Finish(sh->key_share);
  if (!shared) return std::unexpected(TlsFailure{alert::kIllegalParameter, shared.error()});

  // The suite and the ServerHello must both be in place before TranscriptHash runs below; the
  // handshake secrets cover the transcript up to and including this message.
  suite_ = FindCipherSuite(sh->cipher_suite);
  group_ = sh->key_share_group;
  transcript_.insert(transcript_.end(), message.begin(), message.end());

  const CipherSuite& s = *suite_;
  const std::vector<uint8_t> empty_hash = Hash(s, {});
  // Without a pre-shared key the schedule starts from zeros as long as the hash, 32 bytes for
  // SHA-256 or 48 for SHA-384. Each stage's "derived" secret then salts the next extraction.
  const SecretBuffer early = HkdfExtract(s, {}, std::vector<uint8_t>(s.hash_length, 0));
  const SecretBuffer derived = HkdfExpandLabel(s, early.span(), "derived", empty_hash, s.hash_length);
  handshake_secret_ = HkdfExtract(s, derived.span(), shared->span());
  const std::vector<uint8_t> th = TranscriptHash();
  // Both traffic secrets stay in members after the keys are installed, because OnFinished derives
  // the two Finished keys from them.
  client_handshake_secret_ =
      HkdfExpandLabel(s, handshake_secret_.span(), "c hs traffic", th, s.hash_length);
  server_handshake_secret_ =
      HkdfExpandLabel(s, handshake_secret_.span(), "s hs traffic", th, s.hash_length);
  shares_.clear();  // the private keys are of no further use
  if (auto ok = host_->InstallKeys(EncryptionLevel::kHandshake, s, server_handshake_secret_.span(),
                                   client_handshake_secret_.span());
      !ok) {
    return HostFailed(ok.error());
  }
  state_ = State::kWaitEncryptedExtensions;
  return {};
}

TlsStatus TlsClient::OnHelloRetryRequest(const ServerHello& hrr, std::span<const uint8_t> message) {
  if (retried_) {
    return TlsFail(alert::kUnexpectedMessage, "tls: a second HelloRetryRequest");
  }
  if (!hrr.session_id.empty()) {
    return TlsFail(alert::kIllegalParameter,
                   "tls: the HelloRetryRequest echoes a session id the client never sent");
  }
  if (auto ok = CheckSuite(hrr.cipher_suite, "the HelloRetryRequest"); !ok) return ok;
  const uint16_t group = hrr.key_share_group;
  // The group must be one the hello named, without a share already sent, and one this code can
  // generate. If shares went out for 0x001d only, a retry for 0x001d is refused, while 0x0017
  // passes if it was listed and is supported.
  const bool offered = Contains(options_.profile->supported_groups, group);
  const bool already = std::any_of(shares_.begin(), shares_.end(),
                                   [&](const KeyShare& s) { return s.group() == group; });
  if (!offered || already || !KeyShare::Supported(group)) {
    return TlsFail(alert::kIllegalParameter,
                   fmt::format("tls: the HelloRetryRequest asks for group {:#06x}, which the "
                               "client {}",
                               group, already ? "already sent a share for" : "did not offer"));
  }
  if (!pending_[0].empty()) {
    return TlsFail(alert::kUnexpectedMessage, "tls: Initial data after the HelloRetryRequest");
  }
  auto share = KeyShare::Generate(group);
  if (!share) return HostFailed(share.error());

  // The first hello is replaced in the transcript by a message_hash of it.
  suite_ = FindCipherSuite(hrr.cipher_suite);
  // At this point the transcript holds the first ClientHello and nothing else, so this is that
  // message's hash under the suite just chosen.
  const std::vector<uint8_t> first_hash = TranscriptHash();
  transcript_ = Message(hs::kMessageHash, first_hash);
  transcript_.insert(transcript_.end(), message.begin(), message.end());

  retried_ = true;
  // The old private keys go, leaving one share for the new hello. The state stays at
  // kWaitServerHello, and retried_ turns away a second retry.
  shares_.clear();
  shares_.push_back(std::move(*share));
  const KeyShareEntryRef ref{shares_[0].group(), shares_[0].share()};
  // The server's cookie goes back in the second hello, which Send appends after the
  // HelloRetryRequest.
  return Send(EncryptionLevel::kInitial, writer_.Write({&ref, 1}, hrr.cookie));
}

TlsStatus TlsClient::OnEncryptedExtensions(std::span<const uint8_t> message) {
  auto ee = ParseEncryptedExtensions(message.subspan(4));
  if (!ee) return std::unexpected(ee.error());
  // An answer to an extension this hello did not carry is a protocol violation.
  for (const uint16_t answer : {ext::kServerName, ext::kApplicationSettingsOld,
                                ext::kApplicationSettings, ext::kEncryptedClientHello}) {
    // Checked against the extensions the writer put in this hello, since they can differ from one
    // profile to another.
    const bool sent = std::find(writer_.order().begin(), writer_.order().end(), answer) !=
                      writer_.order().end();
    if (!sent && Contains(ee->extension_types, answer)) {
      return TlsFail(alert::kUnsupportedExtension,
                     fmt::format("tls: EncryptedExtensions answers extension {:#06x}, which the "
                                 "client did not send",
                                 answer));
    }
  }
  if (!ee->alpn) {
    return TlsFail(alert::kNoApplicationProtocol, "tls: the server chose no application protocol");
  }
  if (std::find(options_.alpn.begin(), options_.alpn.end(), *ee->alpn) == options_.alpn.end()) {
    return TlsFail(alert::kIllegalParameter,
                   fmt::format("tls: the server chose protocol \"{}\", which the client did not offer",
                               *ee->alpn));
  }
  if (!ee->transport_params) {
    return TlsFail(alert::kMissingExtension, "tls: the server sent no QUIC transport parameters");
  }
  // Parsed here only to reject malformed parameters; the host gets the raw bytes. The trailing
  // true marks the failure as a transport parameter error.
  if (auto params = ParseTransportParams(*ee->transport_params); !params) {
    return std::unexpected(TlsFailure{alert::kIllegalParameter, params.error(), true});
  }
  if (auto ok = host_->PeerTransportParams(*ee->transport_params); !ok) {
    return std::unexpected(TlsFailure{alert::kIllegalParameter, ok.error(), true});
  }
  alpn_ = *ee->alpn;
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  state_ = State::kWaitCertificate;
  return {};
}

TlsStatus TlsClient::OnCertificate(uint8_t type, std::span<const uint8_t> message) {
  // Declared outside the branch because body may point into it until parsing is done.
  std::vector<uint8_t> decompressed;
  std::span<const uint8_t> body = message.subspan(4);
  if (type == hs::kCompressedCertificate) {
    auto d = DecompressCertificate(body);
    if (!d) return std::unexpected(d.error());
    decompressed = std::move(*d);
    body = decompressed;
  }
  auto cert = ParseCertificate(body);
  if (!cert) return std::unexpected(cert.error());
  // Checks the chain against the policy and server name. That the server holds the matching
  // private key is shown only by the CertificateVerify that follows.
  if (auto ok = CheckServerChain(options_.certificates, options_.server_name, cert->chain); !ok) {
    return ok;
  }
  chain_ = std::move(cert->chain);
  // The message goes in as received, so a compressed certificate is hashed in its compressed form.
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  state_ = State::kWaitCertificateVerify;
  return {};
}

TlsStatus TlsClient::OnCertificateVerify(std::span<const uint8_t> message) {
  auto cv = ParseCertificateVerify(message.subspan(4));
  if (!cv) return std::unexpected(cv.error());
  // The signature covers the transcript up to the Certificate, so the hash must be taken before
  // this message is appended. The algorithm is also held against the list the profile offered.
  if (auto ok = CheckCertificateVerify(chain_.front(), cv->algorithm, cv->signature,
                                       TranscriptHash(), options_.profile->signature_algorithms);
      !ok) {
    return ok;
  }
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  state_ = State::kWaitFinished;
  return {};
}

TlsStatus TlsClient::OnFinished(std::span<const uint8_t> message) {
  const CipherSuite& s = *suite_;
  auto verify = ParseFinished(message.subspan(4), s.hash_length);
  if (!verify) return std::unexpected(verify.error());
  const SecretBuffer server_key =
      HkdfExpandLabel(s, server_handshake_secret_.span(), "finished", {}, s.hash_length);
  // The server's MAC covers everything before its own Finished, hence the hash before the append.
  const std::vector<uint8_t> expected = Hmac(s, server_key.span(), TranscriptHash());
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  if (CRYPTO_memcmp(expected.data(), verify->data(), expected.size()) != 0) {
    return TlsFail(alert::kDecryptError, "tls: the server's Finished does not verify");
  }
  // Index 1 is the Handshake level, where the server's Finished must be the last message.
  if (!pending_[1].empty()) {
    return TlsFail(alert::kUnexpectedMessage, "tls: Handshake data after the server's Finished");
  }
  transcript_.insert(transcript_.end(), message.begin(), message.end());

  // Now includes the server's Finished. This one hash feeds both application secrets and the
  // client's MAC, so it has to be taken before Send appends the client's Finished.
  const std::vector<uint8_t> th = TranscriptHash();
  const SecretBuffer derived =
      HkdfExpandLabel(s, handshake_secret_.span(), "derived", Hash(s, {}), s.hash_length);
  const SecretBuffer master = HkdfExtract(s, derived.span(), std::vector<uint8_t>(s.hash_length, 0));
  const SecretBuffer client_app = HkdfExpandLabel(s, master.span(), "c ap traffic", th, s.hash_length);
  const SecretBuffer server_app = HkdfExpandLabel(s, master.span(), "s ap traffic", th, s.hash_length);
  const SecretBuffer client_key =
      HkdfExpandLabel(s, client_handshake_secret_.span(), "finished", {}, s.hash_length);
  std::vector<uint8_t> finished = Message(hs::kFinished, Hmac(s, client_key.span(), th));

  // The server's secret is passed first, for reading, then the client's, for writing. If the host
  // refuses the keys, no Finished is sent.
  if (auto ok = host_->InstallKeys(EncryptionLevel::kApplication, s, server_app.span(),
                                   client_app.span());
      !ok) {
    return HostFailed(ok.error());
  }
  // The client's Finished still travels at the Handshake level, although the application keys are
  // already installed.
  if (auto ok = Send(EncryptionLevel::kHandshake, std::move(finished)); !ok) return ok;
  // Assigning an empty buffer wipes the old bytes at once instead of when the client is destroyed;
  // nothing after this point derives from them.
  handshake_secret_ = SecretBuffer();
  client_handshake_secret_ = SecretBuffer();
  server_handshake_secret_ = SecretBuffer();
  state_ = State::kComplete;
  return {};
}

}  // namespace hushway::quic
