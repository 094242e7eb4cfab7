#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic/quic_error_codes.h"
#include "net/quic/quic_versions.h"
#include "support/device/device_keys.h"
#include "support/device/device_loop.h"
#include "support/device/device_wire.h"

namespace net {
class CryptoHandshakeMessage;
class QuicConnection;
class QuicSession;
}  // namespace net

namespace test {

class DeviceSession;

// Texts by option number that replace or join those of a correct hello; nothing leaves one out.
// Option 8 signs whichever host option 3 names, unless it is changed itself.
using HelloChanges = std::map<int, std::optional<std::string>>;

struct DeviceOptions {
  uint32_t host = 0;
  uint32_t word = 0;       // The lower half of the connection id.
  uint64_t hop = 400'000;  // The first packet has the number after it.
  net::QuicVersion version = net::QUIC_VERSION_25;
  int suite = 1;
  DeviceKeys keys = {};
  HelloChanges hello = {};
  bool windows_grow = true;  // Otherwise they stay at 16 KiB.
  // Whether it answers the gateway's key messages: an expiry, a response, the first new-key packet.
  bool follows_rotation = true;
  DeviceSocket* shared_socket = nullptr;
};

struct HelloAnswer {
  bool accepted = false;
  uint32_t cause = 0;      // Of a rejection.
  bool authentic = false;  // Option 8 is right and the magic came back.
  std::map<int, std::string> options;
  // Of the packet that completed it.
  uint8_t first_byte = 0;
  uint64_t packet_number = 0;
};

// A device as a gateway on loopback sees it, built on the QUIC library alone. It lives on the
// thread of its loop, and no call waits. It never times out, and pings when idle.
class TestDevice final : private DeviceSocket::Receiver {
 public:
  TestDevice(DeviceLoop& loop, uint16_t gateway_port, DeviceOptions options);
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;
  // Sends nothing, like a device that loses power.
  ~TestDevice();

  uint32_t host() const { return options_.host; }
  uint64_t connection_id() const { return uint64_t{options_.host} << 32 | options_.word; }
  // What the next connection will use: the hop moves on with the traffic, and the keys with a
  // completed rotation. Host, word and socket must not be changed.
  DeviceOptions& options() { return options_; }

  // Connecting.

  // Open() and SendHello(). A later call is a restart, which returns at the next hop.
  void Connect();
  // Forgets the old connection with all its data and starts a new one, without sending anything.
  void Open();
  void SendHello(const HelloChanges& changes = {});
  // To the latest hello.
  const std::optional<HelloAnswer>& answer() const { return answer_; }
  bool connected() const { return answer_ && answer_->accepted && !close_error(); }
  // Nothing while the connection is open.
  std::optional<net::QuicErrorCode> close_error() const;
  void Close(net::QuicErrorCode error = net::QUIC_PEER_GOING_AWAY);

  // Streams, of any id above 1. Writes to a closed stream or connection are dropped.

  // Queues what the windows do not admit now.
  void Write(uint32_t stream, std::string_view bytes);
  size_t Unsent(uint32_t stream) const;
  // Whether the gateway has acknowledged all that was written to the stream.
  bool Delivered(uint32_t stream) const;
  void Finish(uint32_t stream);
  void Reset(uint32_t stream);
  bool IsClosed(uint32_t stream) const;
  // What has been read and not yet taken. Stream 10 is taken by the device itself.
  std::string& Received(uint32_t stream);
  // A stalled reader acknowledges packets but opens no window.
  void SetReading(bool on);
  // Called after each datagram that brought stream data. It must not open or destroy the device.
  void SetDataHandler(std::function<void()> handler) { data_handler_ = std::move(handler); }

  // Records.

  // Frames a layer-2 packet with the stream's next sequence number. Returns the frame, which is
  // valid until the next call.
  std::string_view SendFrame(uint32_t stream, std::string_view packet);
  void SendControl(uint32_t target, uint8_t type, std::string data);
  void SendTransfer(uint8_t type, std::string payload);
  // Complete records are taken from Received(); frames come with their headers.
  void TakeFrames(uint32_t stream, const std::function<void(std::string_view)>& take);
  std::vector<std::string> TakeFrames(uint32_t stream);
  std::vector<ControlIndication> TakeControls();
  // All of this connection, oldest first.
  const std::vector<TransferMessage>& transfers_received() const { return transfers_received_; }

  // Keys.

  void RotateKeys();
  void RotateKeys(KeyRotation rotation);
  // The latest one, running or ended.
  const std::optional<KeyRotation>& rotation() const { return rotation_; }
  int completed_rotations() const { return completed_rotations_; }

  // The network.

  void SetLoss(int sent_percent, int received_percent);
  // Moves to a new socket of its own, as after a change of network, and pings from there.
  void ChangePort();
  uint16_t port() const { return socket_->port(); }
  void SendRaw(std::string_view datagram) { socket_->Send(gateway_port_, datagram); }
  // While on, sent() collects the connection's datagrams, lost ones included.
  void SetRecording(bool on) { recording_ = on; }
  std::vector<std::string>& sent() { return sent_; }
  uint64_t datagrams_received() const { return datagrams_received_; }

  // For whatever else a test wants to send or see. Valid from one Open() to the next.
  net::QuicSession& session();
  net::QuicConnection& connection();

 private:
  class Writer;
  enum class RotationStep { kIdle, kAwaitingResponse, kAwaitingNewKey };

  void OnPacketToSend(char* data, size_t length, uint64_t packet_number);
  void OnDatagram(char* data, size_t length) override;
  bool StartNumberingAt(uint64_t packet_number);
  void OnAnswer(const net::CryptoHandshakeMessage& message, uint8_t first_byte);
  void OnData();
  void OnTransfer(const TransferMessage& message);
  void OnKeyResponse(std::string_view response);
  void CompleteRotation();
  bool Loses(int percent);

  DeviceLoop& loop_;
  const uint16_t gateway_port_;
  DeviceOptions options_;
  std::unique_ptr<DeviceSocket> own_socket_;
  DeviceSocket* socket_ = nullptr;
  std::unique_ptr<DeviceSession> session_;

  // The gateway's next connection must start above this.
  uint64_t receive_hop_ = 0;
  bool numbering_known_ = false;
  uint8_t reserve_bits_ = 0;
  std::string hello_magic_;
  std::string expected_auth_data_;
  std::optional<HelloAnswer> answer_;

  std::map<uint32_t, uint32_t> last_sequence_;
  std::string frame_;
  std::vector<TransferMessage> transfers_received_;
  std::function<void()> data_handler_;

  std::optional<KeyRotation> rotation_;
  RotationStep rotation_step_ = RotationStep::kIdle;
  int completed_rotations_ = 0;

  std::minstd_rand random_;
  int sent_loss_ = 0;
  int received_loss_ = 0;
  bool recording_ = false;
  std::vector<std::string> sent_;
  uint64_t datagrams_received_ = 0;
};

}  // namespace test
