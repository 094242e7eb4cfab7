#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/connection/quic_packet_writer.h"
#include "net/quic/quic_alarm.h"

class QuicEngine;

namespace net {

// Sends a connection's packets on the connection's descriptor, and announces the next send hop
// well before the packet numbers reach it. Owned by the connection, on the descriptor's thread.
//
// A hop that the local store failed to keep is tried again until it is kept, and meanwhile no
// packet leaves that would take the peer past the hop that the store holds: after a restart the
// connection starts from that hop, a packet number used twice under one key would reuse its nonce,
// and a peer that expects a later hop would refuse the connection's first packets.
class TeskQuicPacketWriter : public QuicPacketWriter {
 public:
  // How often a hop that the store failed to keep is tried again, and how often that is said.
  static constexpr QuicTime::Delta kStoreRetryInterval = QuicTime::Delta::FromMilliseconds(100);
  static constexpr QuicTime::Delta kStoreFailureReportInterval = QuicTime::Delta::FromSeconds(60);

  TeskQuicPacketWriter() : TeskQuicPacketWriter(nullptr, {}, {}) {}
  TeskQuicPacketWriter(QuicEngine* engine, const IPEndPoint& self_address,
                       const IPEndPoint& peer_address);
  ~TeskQuicPacketWriter() override;

  // The writer of a connection that was built with a TeskPacketWriterFactory.
  static TeskQuicPacketWriter* Of(const QuicConnection* connection) {
    return static_cast<TeskQuicPacketWriter*>(connection->writer());
  }

  void SetConnection(QuicConnection* connection) { connection_ = connection; }
  // Needed before the first write.
  void SetSocketFd(int fd) { socket_fd_ = fd; }
  // On layer 2 a negative id, which is a restorable host's, reports no hops.
  void SetTagHostId(int host_id) { tag_host_id_ = host_id; }
  int GetTagHostId() const { return tag_host_id_; }
  // A hop that the connection starts from, which the store holds or the peer knows.
  void SetNextSendHop(uint64_t hop) { next_send_hop = stored_send_hop_ = hop; }
  uint64_t GetNextSendHop() const { return next_send_hop; }
  // Below the next send hop while the store has failed to keep that.
  uint64_t GetStoredSendHop() const { return stored_send_hop_; }
  // Set in the first byte of every packet.
  void SetReserveBits(uint8_t bits) { reserve_bits_ = bits; }
  // Only recorded: the packet size depends on the work mode and the layer.
  void SetMtu(int mtu);

  // QuicPacketWriter:
  WriteResult WritePacket(char* buffer, size_t length, const IPAddressNumber& self_address,
                          const IPEndPoint& peer_address,
                          const QuicPacketView* packet_view) override;
  bool IsWriteBlockedDataBuffered() const override;
  bool IsWriteBlocked() const override;
  void SetWriteBlock() override { write_blocked_ = true; }
  void SetWritable() override;
  QuicByteCount GetMaxPacketSize(const IPEndPoint& peer_address) const override;

  // The descriptor takes data again, or has failed with a negative `result`.
  void OnWriteComplete(int result);

  void AddReserveBitsInPublicFlag(char* buffer) const;
  void HandlePacketSendHopUpdate(QuicPacketNumber packet_number);
  // Returns the new hop.
  uint64_t IncreaseNextSendHop(QuicPacketNumber packet_number);
  void UpdateSendHopToRelay();
  void UpdateSendHopInDatabase();
  void OnSaveDBError();

 private:
  // The length, or what the proxy gives.
  int Send(const char* buffer, size_t length, const IPEndPoint& peer_address,
           const QuicPacketView* packet_view);
  bool SendsInBatches(size_t length) const;
  WriteResult ResultOfSend(int sent);
  void AfterSend(QuicPacketNumber packet_number, int sent);
  std::string LogPrefix() const;

  // The packet would pass the hop that the store holds, or move the peer's hop past it: the peer,
  // or the relay, takes the next hop from the first packet within the lead of the current one.
  bool MustWaitForStore(QuicPacketNumber packet_number) const;
  WriteResult HoldForStore();
  // Run by the retry alarm: the next deadline, or none once the hop is kept.
  QuicTime RetryStore();
  void StoredSendHop();
  void SayStoreFailure();

  QuicConnection* connection_ = nullptr;
  QuicEngine* const engine_;
  const IPEndPoint self_address_;
  const IPEndPoint peer_address_;
  bool write_blocked_ = false;
  int socket_fd_ = 0;
  int tag_host_id_ = 0;
  uint64_t next_send_hop = 0;
  uint64_t stored_send_hop_ = 0;
  // A packet waits for the store, and the writer reports itself blocked until the hop is kept.
  bool held_for_store_ = false;
  QuicTime store_failure_said_ = QuicTime::Zero();
  std::unique_ptr<QuicAlarm> store_retry_alarm_;
  uint8_t reserve_bits_ = 0;
  const int inused_mtu_ = 0;
  int configured_mtu_ = 0;
  // Bound once and weakly: every send passes it, and the proxy may keep it longer than we live.
  base::Callback<void(int)> on_write_complete_;
  base::WeakPtrFactory<TeskQuicPacketWriter> weak_factory_{this};
};

// Lives on the stack while a connection is constructed, which must own its writer.
class TeskPacketWriterFactory : public QuicConnection::PacketWriterFactory {
 public:
  TeskPacketWriterFactory(QuicEngine* engine, const IPEndPoint& self_address,
                          const IPEndPoint& peer_address)
      : engine_(engine), self_address_(self_address), peer_address_(peer_address) {}

  QuicPacketWriter* Create(QuicConnection* connection) const override;

 private:
  QuicEngine* const engine_;
  const IPEndPoint self_address_;
  const IPEndPoint peer_address_;
};

}  // namespace net
