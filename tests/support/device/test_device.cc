#include "support/device/test_device.h"

#include <cstdlib>
#include <utility>

#include "base/logging.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/crypto/quic_random.h"
#include "support/device/device_session.h"

namespace test {
namespace {

constexpr uint8_t kReserveBitsMask = 0xc0;
constexpr uint8_t kPublicResetFlag = 0x02;
constexpr size_t kKeySize = 16;
constexpr size_t kNonceSize = 32;
constexpr uint32_t kFeatures = 0x5003e;

net::IPEndPoint LoopbackEndPoint(uint16_t port) { return {{127, 0, 0, 1}, port}; }

template <typename Crypter>
std::unique_ptr<Crypter> MakeCrypter(int suite, std::string key) {
  auto crypter = Crypter::Create(suite == 3 ? net::kSM4G : net::kAESG);
  key.resize(kKeySize);
  CHECK(crypter->SetKey(key) && crypter->SetNoncePrefix("Wk7m"));
  return crypter;
}

// 0x40, 0x80 and 0xc0 in turn, so that a connection can tell its predecessor's packets.
int ReserveBitsOfHop(uint64_t hop) {
  return static_cast<int>(static_cast<uint32_t>(hop) / net::kPacketNumberHopSize % 3 + 1) << 6;
}

uint32_t Number(const std::optional<std::string>& text) {
  return text ? static_cast<uint32_t>(std::strtoll(text->c_str(), nullptr, 10)) : 0;
}

template <typename Cut, typename Take>
void TakeRecords(std::string& inbox, Cut cut, const Take& take) {
  std::string_view rest = inbox;
  while (auto record = cut(rest)) take(std::move(*record));
  inbox.erase(0, inbox.size() - rest.size());
}

}  // namespace

// Owned by the connection.
class TestDevice::Writer : public net::QuicPacketWriter {
 public:
  struct Factory : net::QuicConnection::PacketWriterFactory {
    explicit Factory(TestDevice& device) : device(device) {}
    net::QuicPacketWriter* Create(net::QuicConnection*) const override {
      return std::make_unique<Writer>(device).release();
    }
    TestDevice& device;
  };

  explicit Writer(TestDevice& device) : device_(device) {}

  net::WriteResult WritePacket(char* buffer, size_t length, const net::IPAddressNumber&,
                               const net::IPEndPoint&, const net::QuicPacketView* view) override {
    device_.OnPacketToSend(buffer, length, view ? view->packet_number : 0);
    return {net::WRITE_OK, static_cast<int>(length)};
  }
  bool IsWriteBlockedDataBuffered() const override { return false; }
  bool IsWriteBlocked() const override { return false; }
  void SetWriteBlock() override {}
  void SetWritable() override {}
  net::QuicByteCount GetMaxPacketSize(const net::IPEndPoint&) const override {
    return net::kMaxPacketSize;
  }

 private:
  TestDevice& device_;
};

TestDevice::TestDevice(DeviceLoop& loop, uint16_t gateway_port, DeviceOptions options)
    : loop_(loop), gateway_port_(gateway_port), options_(std::move(options)), random_(host()) {
  if (!options_.shared_socket) own_socket_ = std::make_unique<DeviceSocket>(loop_);
  socket_ = own_socket_ ? own_socket_.get() : options_.shared_socket;
  socket_->Attach(connection_id(), this);
}

TestDevice::~TestDevice() { socket_->Detach(connection_id()); }

net::QuicSession& TestDevice::session() {
  CHECK(session_) << "the device has no connection";
  return *session_;
}

net::QuicConnection& TestDevice::connection() { return *session().connection(); }

// Connecting.

void TestDevice::Connect() {
  Open();
  SendHello();
}

void TestDevice::Open() {
  auto quic = std::make_unique<net::QuicConnection>(
      connection_id(), LoopbackEndPoint(gateway_port_), &loop_, Writer::Factory(*this),
      /*owns_writer=*/true, net::IS_CLIENT, /*is_secure=*/false,
      net::QuicVersionVector{options_.version});
  quic->SetLayer(1);
  session_ = std::make_unique<DeviceSession>(std::move(quic));
  if (options_.windows_grow) session_->EnableAutoTuneReceiveWindow();

  const std::string& key = options_.keys.transport;
  const auto never = net::QuicTime::Delta::Infinite();
  connection().SetNetworkTimeouts(never, never);
  connection().reset_send_packet_number(options_.hop);
  connection().SetEncrypter(net::ENCRYPTION_NONE,
                            MakeCrypter<net::QuicEncrypter>(options_.suite, key));
  connection().SetDecrypter(net::ENCRYPTION_NONE,
                            MakeCrypter<net::QuicDecrypter>(options_.suite, key));

  numbering_known_ = false;
  reserve_bits_ = ReserveBitsOfHop(options_.hop);
  answer_.reset();
  last_sequence_.clear();
  transfers_received_.clear();
  rotation_step_ = RotationStep::kIdle;
}

void TestDevice::SendHello(const HelloChanges& changes) {
  const std::string nonce = RandomBytes(kNonceSize);
  HelloChanges texts = changes;
  texts.insert(options_.hello.begin(), options_.hello.end());
  texts.insert({{hello_option::kResume, "0"},
                {hello_option::kHostId, std::to_string(static_cast<int32_t>(host()))},
                {hello_option::kNonce, LowerHex(nonce)},
                {hello_option::kMagic, std::to_string(loop_.GetRandomGenerator()->RandUint64())},
                {hello_option::kReserveBits, std::to_string(reserve_bits_)},
                {hello_option::kVersion, "test:v1.0.0:v1.0.0:v1.0.0"},
                {hello_option::kFeatureWordCount, "1"},
                {hello_option::kFirstFeatureWord, std::to_string(kFeatures)}});
  const uint32_t named_host = Number(texts[hello_option::kHostId]);
  texts.emplace(hello_option::kAuthData,
                HelloAuthData(options_.keys.auth, named_host, nonce, "CHLO"));

  expected_auth_data_ = HelloAuthData(options_.keys.auth, named_host, nonce, "SHLO");
  hello_magic_ = texts[hello_option::kMagic].value_or("");
  reserve_bits_ = Number(texts[hello_option::kReserveBits]) & kReserveBitsMask;
  answer_.reset();

  net::CryptoHandshakeMessage hello;
  session().config()->ToHandshakeMessage(&hello);
  hello.set_tag(net::kCHLO);
  for (const auto& [option, text] : texts) {
    if (text) hello.SetStringPiece(net::kConnectionOptionTagBase + option, *text);
  }
  session_->GetCryptoStream()->SendHandshakeMessage(hello);
}

void TestDevice::OnAnswer(const net::CryptoHandshakeMessage& message, uint8_t first_byte) {
  HelloAnswer& answer = answer_.emplace();
  for (int option = 0; option <= hello_option::kLast; ++option) {
    base::StringPiece text;
    if (message.GetStringPiece(net::kConnectionOptionTagBase + option, &text)) {
      answer.options[option] = text.as_string();
    }
  }
  const auto text = [&](int option) {
    return answer.options.contains(option) ? answer.options[option] : "";
  };
  answer.accepted = message.tag() == net::kSHLO;
  answer.cause = Number(text(hello_option::kCause));
  answer.authentic = text(hello_option::kAuthData) == expected_auth_data_ &&
                     text(hello_option::kMagic) == hello_magic_;
  answer.first_byte = first_byte;
  answer.packet_number = connection().get_last_recv_packet_number();
  if (!answer.accepted) return;

  connection().OnHandshakeComplete();
  // Only a connection with an open stream sends pings.
  session_->stream(stream_id::kStreamUp);
}

std::optional<net::QuicErrorCode> TestDevice::close_error() const {
  if (!session_ || session_->connection()->connected()) return std::nullopt;
  return session_->error();
}

void TestDevice::Close(net::QuicErrorCode error) {
  if (connection().connected()) connection().SendConnectionClose(error);
}

// Streams.

void TestDevice::Write(uint32_t stream, std::string_view bytes) {
  DeviceStream* open = session_->stream(stream);
  if (open && !open->write_side_closed() && !bytes.empty()) open->Write(bytes, /*fin=*/false);
}

size_t TestDevice::Unsent(uint32_t stream) const {
  const DeviceStream* open = session_->stream(stream);
  return open ? open->unsent() : 0;
}

bool TestDevice::Delivered(uint32_t stream) const {
  return Unsent(stream) == 0 && session_->GetRetranNumFromStream(stream) == 0;
}

void TestDevice::Finish(uint32_t stream) {
  DeviceStream* open = session_->stream(stream);
  if (open && !open->write_side_closed()) open->Write({}, /*fin=*/true);
}

void TestDevice::Reset(uint32_t stream) {
  if (DeviceStream* open = session_->stream(stream)) open->Reset(net::QUIC_STREAM_CANCELLED);
}

bool TestDevice::IsClosed(uint32_t stream) const { return session_->IsClosedStream(stream); }

std::string& TestDevice::Received(uint32_t stream) { return session_->inboxes[stream]; }

void TestDevice::SetReading(bool on) {
  session_->SetReading(on);
  if (std::exchange(session_->new_data, false)) OnData();
}

// Records.

std::string_view TestDevice::SendFrame(uint32_t stream, std::string_view packet) {
  frame_.clear();
  frame_.append(FrameHeader(++last_sequence_[stream], packet.size())).append(packet);
  Write(stream, frame_);
  return frame_;
}

void TestDevice::SendControl(uint32_t target, uint8_t type, std::string data) {
  Write(stream_id::kControl, ControlIndication{target, host(), type, std::move(data)}.Encode());
}

void TestDevice::SendTransfer(uint8_t type, std::string payload) {
  Write(stream_id::kTransfer, TransferMessage{type, std::move(payload)}.Encode());
}

void TestDevice::TakeFrames(uint32_t stream, const std::function<void(std::string_view)>& take) {
  TakeRecords(Received(stream), CutFrame, take);
}

std::vector<std::string> TestDevice::TakeFrames(uint32_t stream) {
  std::vector<std::string> frames;
  TakeFrames(stream, [&](std::string_view frame) { frames.emplace_back(frame); });
  return frames;
}

std::vector<ControlIndication> TestDevice::TakeControls() {
  std::vector<ControlIndication> controls;
  TakeRecords(Received(stream_id::kControl), CutControlIndication,
              [&](ControlIndication control) { controls.push_back(std::move(control)); });
  return controls;
}

void TestDevice::OnData() {
  TakeRecords(Received(stream_id::kTransfer), CutTransferMessage,
              [this](const TransferMessage& message) { OnTransfer(message); });
  if (data_handler_) data_handler_();
}

// Keys.

void TestDevice::RotateKeys() { RotateKeys(KeyRotation(host(), options_.suite, options_.keys)); }

void TestDevice::RotateKeys(KeyRotation rotation) {
  rotation_ = std::move(rotation);
  rotation_step_ = RotationStep::kAwaitingResponse;
  SendTransfer(transfer_type::kKeyRequest, rotation_->Request());
}

void TestDevice::OnTransfer(const TransferMessage& message) {
  transfers_received_.push_back(message);
  if (message.type == transfer_type::kKeyExpired && rotation_step_ == RotationStep::kIdle) {
    if (options_.follows_rotation) RotateKeys();
  } else if (message.type == transfer_type::kKeyResponse &&
             rotation_step_ == RotationStep::kAwaitingResponse) {
    OnKeyResponse(message.payload);
  }
}

void TestDevice::OnKeyResponse(std::string_view response) {
  rotation_step_ = RotationStep::kIdle;
  if (!rotation_->Accept(response) || !options_.follows_rotation) return;

  const std::string& key = rotation_->new_keys->transport;
  connection().SetEncrypter(net::ENCRYPTION_NONE,
                            MakeCrypter<net::QuicEncrypter>(options_.suite, key));
  connection().SetAlternativeDecrypter(net::ENCRYPTION_NONE,
                                       MakeCrypter<net::QuicDecrypter>(options_.suite, key),
                                       /*latch_once_used=*/true);
  rotation_step_ = RotationStep::kAwaitingNewKey;
  SendTransfer(transfer_type::kPing, rotation_->Ping());
}

void TestDevice::CompleteRotation() {
  if (rotation_step_ != RotationStep::kAwaitingNewKey || !options_.follows_rotation) return;
  rotation_step_ = RotationStep::kIdle;
  options_.keys = *rotation_->new_keys;
  ++completed_rotations_;
  SendTransfer(transfer_type::kKeySaved, rotation_->Ping());
}

// The network.

void TestDevice::SetLoss(int sent_percent, int received_percent) {
  sent_loss_ = sent_percent;
  received_loss_ = received_percent;
}

bool TestDevice::Loses(int percent) {
  return percent > 0 && static_cast<int>(random_() % 100) < percent;
}

void TestDevice::ChangePort() {
  socket_->Detach(connection_id());
  own_socket_ = std::make_unique<DeviceSocket>(loop_);
  socket_ = own_socket_.get();
  socket_->Attach(connection_id(), this);
  if (connected()) connection().SendPingAtOnce();
}

void TestDevice::OnPacketToSend(char* data, size_t length, uint64_t packet_number) {
  options_.hop = net::HopAheadOf(packet_number, options_.hop);
  if (answer_) data[0] = static_cast<char>(data[0] | reserve_bits_);
  if (recording_) sent_.emplace_back(data, length);
  if (!Loses(sent_loss_)) SendRaw({data, length});
}

void TestDevice::OnDatagram(char* data, size_t length) {
  ++datagrams_received_;
  const auto first_byte = static_cast<uint8_t>(data[0]);
  const uint8_t reserve_bits = first_byte & kReserveBitsMask;
  if (!session_ || Loses(received_loss_) || (first_byte & kPublicResetFlag)) return;
  if (reserve_bits != 0 && reserve_bits != reserve_bits_) return;
  data[0] = static_cast<char>(first_byte & ~kReserveBitsMask);
  if (!numbering_known_ && !StartNumberingAt(net::get_packet_number_from_header(data, length))) {
    return;
  }

  net::QuicConnection& quic = connection();
  const uint64_t last_number = quic.get_last_recv_packet_number();
  quic.ProcessUdpPacket(LoopbackEndPoint(port()), LoopbackEndPoint(gateway_port_),
                        net::QuicEncryptedPacket(data, length));
  if (quic.get_last_recv_packet_number() == last_number) return;
  numbering_known_ = true;
  receive_hop_ = net::HopAheadOf(quic.get_last_recv_packet_number(), receive_hop_);

  if (session_->new_answer) OnAnswer(*std::exchange(session_->new_answer, {}), first_byte);
  if (std::exchange(session_->new_key_seen, false)) CompleteRotation();
  if (std::exchange(session_->new_data, false)) OnData();
}

bool TestDevice::StartNumberingAt(uint64_t packet_number) {
  if (!net::IsPacketNumberHop(packet_number, receive_hop_)) return false;
  connection().reset_recv_packet_number(packet_number - packet_number % net::kPacketNumberHopSize);
  return true;
}

}  // namespace test
