#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/SharedOutInterface/work_mode.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/closing_streams.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_connection_helper.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "support/run_on_loop.h"

class TeskQuicSocketSystem;

// Layer 2 without layer 1: real managers, nodes, drivers and sessions on real protocol threads,
// with the packets passed from thread to thread. Hosts and links last as long as the process.
namespace test {

inline constexpr int kProtocolThreads = 4;

// Starts the pool at the first call.
base::MessageLoop* ProtocolThread(int index);

// A device or an app server, whose host id sockets can bind to.
class SocketHost {
 public:
  static SocketHost& Start(uint32_t host_id, TESK_SOCKET_WORK_MODE mode);

  SocketHost(uint32_t host_id, TESK_SOCKET_WORK_MODE mode);

  uint32_t id() const { return id_; }
  lumoSocketBase& registry() const { return *manager_->GetLumoSocketBase(); }
  LumoSocketManager& manager() const { return *manager_; }
  QuicEngine* engine() const { return engine_; }

 private:
  const uint32_t id_;
  QuicEngine* engine_;
  LumoSocketManager* manager_;
};

// One end of a connection. It does for its node what a client or server connection would. Use the
// session, node and driver inside Run; the other methods go to the loop by themselves.
class LinkEnd : private net::TeskSessionObserver {
 public:
  LinkEnd(SocketHost& host, net::Perspective perspective, uint64_t connection_id,
          base::MessageLoop* loop, const net::IPEndPoint& self);

  base::MessageLoop* loop() const { return loop_; }
  net::TeskQuicSession& session() const { return *session_; }
  lumoSocketNode* node() const { return node_; }
  TeskL2SocketDriver* driver() const { return node_->getL2SocketDriver(); }

  template <typename Function>
  auto Run(Function function) const {
    return RunOn(loop_, std::move(function));
  }

  bool IsStreamOpen(uint32_t stream_id) const;
  size_t OpenApplicationStreams() const;

  // A peer that is no socket. Write opens the stream if need be, and buffers any amount.
  void Write(uint32_t stream_id, std::string_view bytes);
  void WriteRecord(const AppSocketConnectInfo& record);
  // As a connect does, in one task: opens the record's stream, writes the record, then the bytes.
  void Announce(const AppSocketConnectInfo& record, std::string_view bytes);
  void CloseStream(uint32_t stream_id);
  // Keeps the stream's data from the node, so that it stays there for Read.
  void Intercept(uint32_t stream_id);
  // Waits for `count` bytes of a stream that no socket reads. Fewer when they never come.
  std::string Read(uint32_t stream_id, size_t count);

  // While it is held, the packets that arrive wait, so nothing is acknowledged or credited.
  void HoldInput();
  void ReleaseInput();

 private:
  friend class SocketLink;
  class Writer;

  void Open(LinkEnd* peer);
  void Drop();
  void Send(std::string packet);
  void Receive(int generation, std::string packet);

  // net::TeskSessionObserver:
  void OnNewDataStreamCreated(net::TeskQuicDataStream* stream) override;
  void OnRstStream(int id) override { node_->OnStreamClosed(id); }
  void OnCloseStream(int id) override { node_->OnStreamClosed(id); }
  void OnTryCloseStream(int id) override { closing_streams_.Add(id); }
  void OnCongestionWindowChange(uint64_t window) override {
    node_->OnCongestionWindowChange(window);
  }
  void OnSessionClosed(int error, bool from_peer) override;
  void OnHandshakeResult(bool, uint32_t) override {}
  void OnConnectionTimeoutEvt(net::QuicErrorCode) override {}
  bool OnConnectionPublicReset(const net::QuicPublicResetPacket&) override { return false; }
  void OnEvtCHLOMessageIn() override {}
  void OnPacketHopReceived(uint64_t, uint64_t) override {}
  void OnAlternativeDecrypterSuccess() override {}
  void OnUnableProcessPacket(net::QuicErrorCode, const net::QuicEncryptedPacket&) override {}
  void OnKeyExchangeTrigger(int) override {}

  SocketHost& host_;
  const net::Perspective perspective_;
  const uint64_t connection_id_;
  base::MessageLoop* const loop_;
  const net::IPEndPoint self_;
  net::TeskQuicConnectionHelper helper_;
  lumoSocketNode* node_;
  LinkEnd* peer_ = nullptr;
  std::unique_ptr<net::TeskQuicSession> session_;
  int generation_ = 0;  // Tells the packets of an earlier session apart.
  bool held_ = false;
  bool heard_peer_ = false;
  std::vector<std::string> held_packets_;
  net::ClosingStreams closing_streams_;
  std::set<uint32_t> intercepted_;
  // The session's own count never forgets a stream that the peer opened.
  std::set<uint32_t> seen_streams_;
};

struct LinkOptions {
  uint64_t connection_id = 0;  // By default the device's host id followed by the server's.
  int device_thread = 0;
  int server_thread = 1;
  // Whether each host learns the other's host id, as a device does from its configuration.
  bool host_tables = true;
};

// A connection with the default 16 KiB windows. Sockets of either host can connect to the other.
// The device opens the streams 257, 259, ... and the server 256, 258, ...
class SocketLink {
 public:
  static SocketLink& Start(SocketHost& device, SocketHost& server, LinkOptions options = {});

  SocketLink(SocketHost& device, SocketHost& server, LinkOptions options);

  uint64_t connection_id() const { return connection_id_; }
  LinkEnd& device() { return device_; }
  LinkEnd& server() { return server_; }

  // Resets both nodes and drops the sessions, as a time-out does.
  void Disconnect();
  // The same, and then new sessions on the same nodes, whose stream ids start again.
  void Reconnect();
  // Returns once both ends have handled all that was sent on the connect-record stream before.
  void Settle();

 private:
  void Open();

  const uint64_t connection_id_;
  LinkEnd device_;
  LinkEnd server_;
};

}  // namespace test
