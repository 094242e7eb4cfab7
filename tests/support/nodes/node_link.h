#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/SharedOutInterface/work_mode.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "support/quic/quiet_session_observer.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace test {

// A new socket system that has no threads and no sockets.
TeskQuicSocketSystem& NewSystem(TESK_SOCKET_WORK_MODE mode);
// The layer-1 registry of such a system.
lumoSocketBase& NewRegistry(TESK_SOCKET_WORK_MODE mode);

// A layer-2 frame around `packet`.
std::string Frame(std::string_view packet, uint32_t sequence = 1);

// A real session whose streams go to a node, as a connection would arrange it, and a plain peer at
// the other end of a simulated link. The thread needs a message loop.
class NodeLink : public QuietSessionObserver {
 public:
  // What the node's side may send to a peer that does not read.
  static constexpr size_t kSendWindow = 16'384;

  NodeLink(lumoSocketBase& registry, uint64_t connection_id);
  // Resets the node, if there still is one.
  ~NodeLink() override;

  net::TeskQuicSession& session() { return session_; }
  TestSession& peer() { return peer_; }
  void FailWrites();

  // Delivers what is in flight and runs the posted tasks.
  void Settle();
  // The peer writes, and the bytes arrive. Nothing arrives on a stream that the peer has closed or
  // never had; a fixed stream that has gone is fatal.
  void Arrive(net::QuicStreamId id, std::string_view bytes);
  // The same, but the node hears of all the bytes at once, unless its side has closed the stream.
  void ArriveAtOnce(net::QuicStreamId id, std::string_view bytes);
  // What the peer has been sent since the last call.
  std::string TakeSent(net::QuicStreamId id);
  size_t Unread(net::QuicStreamId id);

  void OnNewDataStreamCreated(net::TeskQuicDataStream* stream) override;
  void OnRstStream(int id) override { OnCloseStream(id); }
  void OnCloseStream(int id) override;

 private:
  lumoSocketNode* FindNode() const;
  // Whether a side's stream of that id has gone, as it is not `present`. The node's side may reset
  // any other stream, but it never closes one of the connection's fixed streams: that is fatal.
  static bool Gone(bool present, net::QuicStreamId id);

  lumoSocketBase& registry_;
  const uint64_t connection_id_;
  SimulatedLink link_;
  net::TeskQuicSession session_;
  TestSession peer_;
};

}  // namespace test
