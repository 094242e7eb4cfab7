#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>

#include "net/base/ip_endpoint.h"
#include "net/quic/connection/quic_blocked_writer_interface.h"
#include "net/quic/framing/quic_framer.h"
#include "net/quic/quic_protocol.h"

namespace net {

class DispatcherOwner;
class QuicAlarm;
class QuicConfig;
class QuicConnectionHelperInterface;
class TeskQuicPacketWriter;
struct QuicCryptoConfig;

// Hears what becomes of a server's connections.
class QuicServerSessionVisitor {
 public:
  virtual ~QuicServerSessionVisitor() = default;
  virtual void OnConnectionClosed(QuicConnectionId connection_id, QuicErrorCode error) = 0;
  virtual void OnWriteBlocked(QuicBlockedWriterInterface* blocked_writer) = 0;
  virtual void OnConnectionAddedToTimeWaitList(QuicConnectionId) {}
  virtual void OnConnectionRemovedFromTimeWaitList(QuicConnectionId) {}
};

// Takes the datagrams of a listening socket.
class ProcessPacketInterface {
 public:
  virtual ~ProcessPacketInterface() = default;
  virtual bool ProcessPacket(const IPEndPoint& server_address, const IPEndPoint& client_address,
                             const QuicEncryptedPacket& packet) = 0;
};

// Decides from the headers alone whether a datagram of an unknown connection id may open a
// connection. It never decrypts, never writes and owns no connection. Owned by the server endpoint,
// one for each listening socket, and used on the dispatch loop.
class TeskQuicDispatcher : public QuicServerSessionVisitor,
                           public ProcessPacketInterface,
                           public QuicBlockedWriterInterface {
 public:
  enum QuicPacketFate { kFateProcess = 0, kFateTimeWait = 1, kFateDrop = 2 };

  // How many unknown connection ids layer 2 remembers having reported.
  static constexpr size_t kMaxReportedIds = 4096;

  // All but the versions are borrowed.
  TeskQuicDispatcher(DispatcherOwner* endpoint, const QuicConfig& config,
                     const QuicCryptoConfig* crypto_config,
                     const QuicVersionVector& supported_versions,
                     QuicConnectionHelperInterface* helper);
  ~TeskQuicDispatcher() override;

  size_t reported_id_count() const { return reported_ids_.size(); }

  // At most once.
  void InitializeWithWriter(std::unique_ptr<TeskQuicPacketWriter> writer);

  // The result is only the framer's; dispatched() tells whether the packet was admitted.
  bool ProcessPacket(const IPEndPoint& server_address, const IPEndPoint& client_address,
                     const QuicEncryptedPacket& packet) override;
  bool dispatched() const { return dispatched_; }

  // False drops the packet.
  virtual bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header);
  void OnUnauthenticatedHeader(const QuicPacketHeader& header);
  virtual QuicPacketFate ValidityChecks(const QuicPacketHeader& header);
  bool HandlePacketForTimeWait(const QuicPacketPublicHeader& header) const {
    return !header.reset_flag;
  }

  // Also has the endpoint count the error.
  void SetLastError(QuicErrorCode error);
  QuicErrorCode last_error() const { return last_error_; }

  // Connections write and close on descriptors of their own, so these have nothing to do.
  void OnConnectionClosed(QuicConnectionId, QuicErrorCode) override {}
  void OnWriteBlocked(QuicBlockedWriterInterface*) override {}
  void OnConnectionAddedToTimeWaitList(QuicConnectionId connection_id) override;
  void OnConnectionRemovedFromTimeWaitList(QuicConnectionId connection_id) override;
  void OnCanWrite() override {}
  virtual bool HasPendingWrites() const { return false; }
  void Shutdown() {}

  const QuicConfig& config() const { return config_; }
  const QuicCryptoConfig* crypto_config() const { return crypto_config_; }

 private:
  class QuicFramerVisitor;

  struct session_dispatch_infor {
    QuicPacketNumber packet_number = 0;  // Of the packet that caused the report.
  };

  void ReportUnknownIdOnce(const QuicPacketHeader& header);

  DispatcherOwner* const endpoint_;
  const QuicConfig& config_;
  const QuicCryptoConfig* const crypto_config_;
  std::unique_ptr<QuicAlarm> delete_sessions_alarm_;
  std::unique_ptr<TeskQuicPacketWriter> writer_;
  QuicFramer framer_;
  std::unique_ptr<QuicFramerVisitor> framer_visitor_;
  QuicErrorCode last_error_ = QUIC_NO_ERROR;

  std::unordered_map<QuicConnectionId, session_dispatch_infor> session_dispatch_map_;
  // The keys of that map, oldest first.
  std::deque<QuicConnectionId> reported_ids_;

  // The packet being processed.
  IPEndPoint server_address_;
  IPEndPoint client_address_;
  const QuicEncryptedPacket* current_packet_ = nullptr;
  bool dispatched_ = false;
};

}  // namespace net
