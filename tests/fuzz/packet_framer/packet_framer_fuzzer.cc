// Datagrams from a client, read by a server connection of either version with the gateway's
// session behind it, on a fake clock. Most records are sealed as the client would seal them, so
// that the frames inside reach the connection and the session.
//
// Input: one byte of settings, then records of a flags byte, a 2-byte little-endian length and the
// datagram. Settings bit 0 picks Q025 over Q024; bits 1 and 2 pick the protection: none (the null
// protection of a connection without keys), the transport key under AES-128-GCM, under SM4, or
// under AES-128-GCM in the middle of a rotation, with the new key as the alternative decrypter.
// Record flags: bit 0 seals the datagram, which is then its public header followed by the
// plaintext; bit 1 lets 40 ms pass after it; bit 2 keeps the reserve bits, which the endpoint would
// otherwise clear; bit 3 seals with the new key of the rotation.
//
// A hello is read as the server connection reads it: its host id, slave flag, resume type, reserve
// bits, versions and features, and its authentication data, checked against the placeholder keys;
// then it is answered, with acceptance or with the cause of the refusal.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/TeskQuicSubSytem/hello/capbility_reporter.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/hello/tesk_crypto_server_stream.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_connection_if.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/TeskQuicSubSytem/session/tesk_session_observer.h"
#include "fuzz/quiet_key_exchange_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/null_encrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/quic_protocol.h"
#include "support/quic/quiet_session_observer.h"
#include "support/quic/simulated_link.h"

namespace {

using net::QuicTime;

constexpr uint8_t kReserveBits = 0xC0;

// The server connection as its key manager sees it, with the options of the last hello.
class HelloServer final : public test::QuietKeyExchangeConnection<KeyExchangeServerIf> {
 public:
  explicit HelloServer(TeskConnectionOption* options) : options_(options) {}

  uint64_t connection_id() const override { return test::SimulatedLink::kConnectionId; }
  kry::DatabaseServiceIf* db() const override { return nullptr; }
  TeskConnectionOption* getTeskConnectionOption() override { return options_; }
  void TrySendAddNewKeyToRelay(uint32_t, uint32_t, const std::string&,
                               const std::string&) override {}
  void TrySendSetCurrentKeyToRelay() override {}
  void RequestL2ToReconnect(uint64_t) override {}

 private:
  TeskConnectionOption* const options_;
};

// What the server connection reads of a hello, and its answer.
void AnswerHello(net::TeskQuicSession& session, TeskQuicKeyExchangeManager& keys) {
  net::TeskCryptoServerStream* stream = session.server_crypto_stream();
  TeskConnectionOption* options = stream ? stream->GetTeskConnectionOption() : nullptr;
  if (!options) return;
  CapbilityReporter peer;
  peer.UpdateVersionCapbilityInfor(options);
  for (TESK_TAG_TYPE tag : {TESK_TAG_HOST_ID, TESK_TAG_SLAVE_HOST, TESK_CONNECTION_RESUME_REQ,
                            TESK_TAG_RESERVE_BITS, TESK_TAG_L2_LARGE_WINDOW}) {
    if (options->IsSetting(tag)) static_cast<void>(options->GetUint32(tag));
  }
  static_cast<void>(options->GetHLOTypeName());
  HelloServer server(options);
  const int32_t cause = keys.VerifyDeviceAuthInfo(&server);
  keys.AddServerAuthInfo(&server);
  stream->sendCHLOResponse(static_cast<QC_ERROR_TYPE>(cause));
}

// Reads every stream as a stream node would, and deletes the closed ones.
class Reader final : public test::QuietSessionObserver, public TeskQuicDataNotify {
 public:
  explicit Reader(net::TeskQuicSession* session) : session_(session) {}

  void OnNewDataStreamCreated(net::TeskQuicDataStream* stream) override {
    stream->registerTeskQuicDataNotify(this);
  }
  void dataArrivedCb(int id, int) override {
    net::TeskQuicDataStream* stream = session_->FindDataStream(id);
    if (!stream) return;
    char buffer[2048];
    const iovec vector{buffer, sizeof(buffer)};
    while (stream->readData(&vector, 1) > 0) {
    }
  }
  void OnCloseStream(int id) override { session_->DeleteClosedStream(id); }
  void OnEvtCHLOMessageIn() override { AnswerHello(*session_, keys_); }

 private:
  net::TeskQuicSession* const session_;
  TeskQuicKeyExchangeManager keys_ = TeskQuicKeyExchangeManager::WithPlaceholderKeys();
};

size_t PacketNumberLength(uint8_t flags) {
  static constexpr size_t kLengths[] = {1, 2, 4, 6};
  return kLengths[(flags >> 4) & 3];
}

// The public header's length from its flags, as a server reads it.
size_t PublicHeaderLength(uint8_t flags) {
  static constexpr size_t kConnectionIdLengths[] = {0, 1, 4, 8};
  return 1 + kConnectionIdLengths[(flags >> 2) & 3] + ((flags & 1) ? 4 : 0) +
         PacketNumberLength(flags);
}

// The full packet number that the framer will infer from the wire, given the last one it saw.
uint64_t InferPacketNumber(uint64_t last, size_t length, uint64_t wire) {
  const uint64_t epoch_size = uint64_t{1} << (8 * length);
  const uint64_t next = last + 1;
  const uint64_t epoch = last & ~(epoch_size - 1);
  const auto distance = [next](uint64_t a) { return a > next ? a - next : next - a; };
  const uint64_t low = epoch - epoch_size + wire;
  const uint64_t high = epoch + epoch_size + wire;
  const uint64_t outer = distance(low) < distance(high) ? low : high;
  const uint64_t same = epoch + wire;
  return distance(same) < distance(outer) ? same : outer;
}

constexpr char kOldKey[] = "transport key 01";
constexpr char kNewKey[] = "transport key 02";
constexpr char kNoncePrefix[] = "Wk7m";

enum class Protection { kNone, kAes, kSm4, kAesRotating };

std::unique_ptr<net::QuicEncrypter> ClientEncrypter(Protection protection, bool new_key) {
  if (protection == Protection::kNone) return std::make_unique<net::NullEncrypter>();
  auto encrypter =
      net::QuicEncrypter::Create(protection == Protection::kSm4 ? net::kSM4G : net::kAESG);
  encrypter->SetKey(new_key && protection == Protection::kAesRotating ? kNewKey : kOldKey);
  encrypter->SetNoncePrefix(kNoncePrefix);
  return encrypter;
}

void InstallServerKeys(net::TeskQuicSession& session, Protection protection) {
  if (protection == Protection::kNone) return;
  const net::QuicTag tag = protection == Protection::kSm4 ? net::kSM4G : net::kAESG;
  session.ResetEncrypter(kOldKey, tag);
  session.ResetDecrypter(kOldKey, tag);
  if (protection == Protection::kAesRotating) session.ResetAlternativeDecrypter(kNewKey, tag);
}

// The datagram as a client would protect it; unchanged when too short.
std::string Seal(const std::string& record, uint64_t& last_number, net::QuicEncrypter& encrypter) {
  if (record.empty()) return record;
  const uint8_t flags = static_cast<uint8_t>(record[0]);
  const size_t header_length = PublicHeaderLength(flags);
  if (record.size() < header_length) return record;
  const size_t number_length = PacketNumberLength(flags);
  uint64_t wire = 0;
  for (size_t i = 0; i < number_length; ++i) {
    wire |= uint64_t{static_cast<uint8_t>(record[header_length - number_length + i])} << (8 * i);
  }
  const uint64_t number = InferPacketNumber(last_number, number_length, wire);
  if (number != 0) last_number = number;

  const std::string plaintext = record.substr(header_length);
  std::string sealed = record.substr(0, header_length);
  sealed.resize(header_length + encrypter.GetCiphertextSize(plaintext.size()));
  size_t length = 0;
  encrypter.EncryptPacket(number, sealed.substr(0, header_length), plaintext,
                          sealed.data() + header_length, &length, sealed.size() - header_length);
  return sealed;
}

base::MessageLoop& Loop() {
  static base::MessageLoop* const loop = new base::MessageLoop;
  return *loop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Loop();
  const net::QuicVersion version = (data[0] & 1) ? net::QUIC_VERSION_25 : net::QUIC_VERSION_24;
  const auto protection = static_cast<Protection>((data[0] >> 1) & 3);
  const std::unique_ptr<net::QuicEncrypter> encrypters[] = {ClientEncrypter(protection, false),
                                                            ClientEncrypter(protection, true)};
  {
    test::SimulatedLink link;
    net::TeskQuicSession session(link.CreateConnection(net::IS_SERVER, {version}),
                                 net::QuicConfig());
    session.Initialize();
    Reader reader(&session);
    session.AddObserver(&reader);
    InstallServerKeys(session, protection);

    uint64_t last_number = 0;
    size_t at = 1;
    while (at + 3 <= size) {
      const uint8_t flags = data[at];
      const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
      std::string datagram(reinterpret_cast<const char*>(data + at + 3), length);
      at += 3 + length;
      if (!(flags & 4) && !datagram.empty()) datagram[0] &= ~kReserveBits;
      if (flags & 1) datagram = Seal(datagram, last_number, *encrypters[(flags >> 3) & 1]);
      // An exact heap copy, so that a sanitizer sees a read past its end.
      const auto copy = std::make_unique_for_overwrite<char[]>(datagram.size());
      std::copy(datagram.begin(), datagram.end(), copy.get());
      session.connection()->ProcessUdpPacket(test::SimulatedLink::Address(net::IS_SERVER),
                                             test::SimulatedLink::Address(net::IS_CLIENT),
                                             net::QuicEncryptedPacket(copy.get(), datagram.size()));
      if (flags & 2) link.RunFor(QuicTime::Delta::FromMilliseconds(40));
      Loop().RunUntilIdle();
    }
    link.RunFor(QuicTime::Delta::FromSeconds(1));
    Loop().RunUntilIdle();
    session.RemoveObserver(&reader);
  }
  Loop().RunUntilIdle();
  return 0;
}
