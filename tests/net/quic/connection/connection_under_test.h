#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "net/quic/connection/quic_connection.h"
#include "packet_parser.h"
#include "support/quic/fake_alarm.h"
#include "support/quic/fake_clock.h"

namespace test {

// A protection and the packet-number length that a packet under it carries.
struct ProtectedNumbers {
  net::QuicTag algorithm;
  net::QuicPacketNumberLength length;
};

using Strings = std::vector<std::string>;

constexpr net::QuicTime::Delta Ms(int64_t n) { return net::QuicTime::Delta::FromMilliseconds(n); }
constexpr net::QuicTime::Delta Seconds(int64_t n) { return net::QuicTime::Delta::FromSeconds(n); }

inline constexpr net::QuicStreamId kStream = 256;
inline constexpr net::IPEndPoint kSelf({127, 0, 0, 1}, 3000);
inline constexpr net::IPEndPoint kPeer({127, 0, 0, 2}, 4000);

// An ack whose entropy is right for a ConnectionUnderTest.
net::QuicAckFrame AckOf(net::QuicPacketNumber largest_observed,
                        std::initializer_list<net::QuicPacketNumber> missing = {});

// Makes every entropy bit 0, so that a test can write its acks by hand.
class ZeroRandom : public net::QuicRandom {
 public:
  void RandBytes(void* data, size_t len) override;
  uint64_t RandUint64() override { return 0; }
  void Reseed(const void*, size_t) override {}
};

// A connection whose peer, socket, session and clock are played by the test.
class ConnectionUnderTest : private net::QuicConnectionHelperInterface,
                            private net::QuicConnectionVisitorInterface,
                            private net::QuicPacketWriter,
                            private net::QuicConnection::PacketWriterFactory {
 public:
  struct SentPacket : ParsedPacket {
    std::string bytes;
    std::optional<net::QuicPacketView> view;
    net::IPEndPoint destination;
  };

  explicit ConnectionUnderTest(net::Perspective perspective = net::IS_SERVER);

  net::QuicConnection* operator->() { return connection_.get(); }
  net::QuicConnection* get() { return connection_.get(); }

  // The peer's side.
  std::string BuildPacket(net::QuicPacketNumber number,
                          const std::vector<net::OwnedQuicFrame>& frames);
  // A packet around frames written by hand.
  std::string BuildRawPacket(net::QuicPacketNumber number, std::string_view frames);
  net::QuicPacketHeader PeerHeader(net::QuicPacketNumber number) const;
  std::string Protect(net::QuicPacketNumber number, const net::QuicPacket& packet);
  void Deliver(const std::string& datagram, const net::IPEndPoint& source = kPeer);
  void Receive(net::QuicPacketNumber number,
               const std::vector<net::OwnedQuicFrame>& frames = {net::QuicPingFrame()});

  // The session's side. Continues the stream where the last call left it.
  size_t Send(std::string_view data, net::QuicStreamId id = kStream,
              net::FecProtection fec = net::MAY_FEC_PROTECT, bool carry_datagram = false);

  // The socket's side.
  void Block() { blocked_ = true; }
  void Unblock();

  // The frames of each packet sent, and the visitor's events, since the last call.
  Strings TakeSent();
  Strings TakeEvents() { return std::exchange(events_, {}); }

  void RunFor(net::QuicTime::Delta duration) { alarms_.RunFor(duration); }
  FakeAlarm& alarm(std::string_view name) { return *alarms_.Find(name); }
  net::QuicTime::Delta TimeUntil(std::string_view name) {
    return alarm(name).deadline().Subtract(clock.Now());
  }

  FakeClock clock;
  std::vector<SentPacket> sent;
  std::map<net::QuicStreamOffset, std::string> received;
  net::QuicFramer peer_framer;
  // Whether a client peer's packets name the version.
  bool peer_sends_version;
  net::QuicPacketNumberLength peer_packet_number_length = net::PACKET_6BYTE_PACKET_NUMBER;

  // The writer's answer to the next write only.
  std::optional<net::WriteResult> next_write_result;
  bool blocked_data_is_buffered = false;
  net::QuicByteCount writer_max_packet_size = net::kMaxPacketSize;
  std::function<void()> during_next_write;

  bool accept_public_reset = false;
  // What a session would take of a stream frame; every frame when unset.
  std::function<bool(const net::QuicStreamFrame&)> would_accept_stream_frame;
  bool has_open_streams = false;
  bool willing_to_write = false;
  std::function<void()> on_can_write;
  std::function<void()> on_key_exchange_trigger;
  // Both congestion-window calls in order: "time", then "bytes " and the window.
  Strings window_changes;

 private:
  void Note(std::string event) { events_.push_back(std::move(event)); }

  const net::QuicClock* GetClock() const override { return &clock; }
  net::QuicRandom* GetRandomGenerator() override { return &random_; }
  std::unique_ptr<net::QuicAlarm> CreateAlarm(
      std::string_view name, bool, net::QuicConnectionId,
      std::unique_ptr<net::QuicAlarm::Delegate> delegate) override {
    return alarms_.CreateAlarm(std::move(delegate), std::string(name));
  }

  net::QuicPacketWriter* Create(net::QuicConnection*) const override {
    return const_cast<ConnectionUnderTest*>(this);
  }
  net::WriteResult WritePacket(char* buffer, size_t length, const net::IPAddressNumber&,
                               const net::IPEndPoint& peer_address,
                               const net::QuicPacketView* view) override;
  bool IsWriteBlockedDataBuffered() const override { return blocked_data_is_buffered; }
  bool IsWriteBlocked() const override { return blocked_; }
  void SetWriteBlock() override { blocked_ = true; }
  void SetWritable() override { blocked_ = false; }
  net::QuicByteCount GetMaxPacketSize(const net::IPEndPoint&) const override {
    return writer_max_packet_size;
  }

  // As a stream does, data wholly below what arrived in order is a duplicate and is ignored.
  void OnStreamFrame(const net::QuicStreamFrame& frame) override {
    net::QuicStreamOffset in_order = 0;
    for (const auto& [offset, piece] : received) {
      if (offset > in_order) break;
      in_order = std::max(in_order, offset + piece.size());
    }
    if (frame.offset + frame.data.size() <= in_order && !frame.data.empty()) return;
    received[frame.offset] = frame.data;
  }
  bool WouldAcceptStreamFrame(const net::QuicStreamFrame& frame,
                              net::JudgedFrames* /*earlier*/) const override {
    return !would_accept_stream_frame || would_accept_stream_frame(frame);
  }
  void OnWindowUpdateFrame(const net::QuicWindowUpdateFrame&) override { Note("window"); }
  void OnBlockedFrame(const net::QuicBlockedFrame&) override { Note("blocked"); }
  void OnRstStream(const net::QuicRstStreamFrame&) override { Note("rst"); }
  void OnGoAway(const net::QuicGoAwayFrame&) override { Note("goaway"); }
  void OnConnectionClosed(net::QuicErrorCode error, bool from_peer) override;
  void OnWriteBlocked() override {}
  void OnSuccessfulVersionNegotiation(net::QuicVersion) override {}
  void OnCanWrite() override;
  void OnCongestionWindowChange(net::QuicTime) override { window_changes.push_back("time"); }
  void OnCongestionWindowChange(uint64_t window) override {
    window_changes.push_back("bytes " + std::to_string(window));
  }
  void OnConnectionMigration() override { Note("migration"); }
  bool WillingAndAbleToWrite() const override { return willing_to_write; }
  bool HasPendingHandshake() const override { return false; }
  bool HasOpenDynamicStreams() const override { return has_open_streams; }
  void OnConnectionTimeoutEvt(net::QuicErrorCode error) override;
  bool OnConnectionPublicReset(const net::QuicPublicResetPacket&) override {
    return accept_public_reset;
  }
  void OnPacketHopReceived(net::QuicPacketNumber number, net::QuicPacketNumber last) override;
  void OnAlternativeDecrypterSuccess() override { Note("alternative key"); }
  void OnUnableProcessPacket(net::QuicErrorCode error, const net::QuicEncryptedPacket&) override;
  void OnKeyExchangeTrigger(int32_t code) override;

  ZeroRandom random_;
  FakeAlarmQueue alarms_{&clock};
  PacketParser parser_;
  bool blocked_ = false;
  size_t packets_taken_ = 0;
  Strings events_;
  std::map<net::QuicStreamId, net::QuicStreamOffset> stream_offsets_;
  std::unique_ptr<net::QuicConnection> connection_;
};

}  // namespace test
