#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "common/SharedOutInterface/control_indication.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/relay_room_wait.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/writable_channel.h"
#include "include/orvel/rw_lock.h"

namespace net {
class TeskQuicDataStream;
}
namespace L1Socket {
class CtrlIndPacketSequence;
struct PacketParseData;
}  // namespace L1Socket

class QuicEngine;
class lumoSocketNode;

// The control-indication channel. A gateway checks who sent each record and passes it to the server
// endpoint or the relay; elsewhere it goes to the handler of its type. On a gateway it also tells
// the relay's delivery when the stream has sent what it held, since relayed records wait for that.
// Owned by the node, on its loop.
class CtrlIndicationHandleDispatch : public WritableChannel {
 public:
  CtrlIndicationHandleDispatch(lumoSocketNode* node, QuicEngine* engine, uint64_t connection_id);
  CtrlIndicationHandleDispatch(const CtrlIndicationHandleDispatch&) = delete;
  CtrlIndicationHandleDispatch& operator=(const CtrlIndicationHandleDispatch&) = delete;
  ~CtrlIndicationHandleDispatch() override;

  static const char* GetTypeNameStr(int type);

  // Any thread. Replaces the type's handler, which is not owned and stays across resets.
  void RegisterIndicationHandle(TESK_CONTROL_INDICATION_TYPE type, CtrlIndicationHandle* handle);

  // Sends nothing without a stream, or with more than kMaxCtrlIndicationData bytes.
  void SendCtrlToPeer(uint32_t host_id, uint32_t target_host_id, TESK_CONTROL_INDICATION_TYPE type,
                      const void* data, size_t length);

  // For the node.
  void SetStream(net::TeskQuicDataStream* stream) { TakeStream(stream); }
  void OnRead(net::TeskQuicDataStream* stream, int available);
  void Reset();

  // For the reassembler.
  void OnPacket(const L1Socket::PacketParseData& record);
  // True when the record must wait in the stream, and all behind it with it: a record for the
  // relay while the thread's messages to the relay are past the high-water mark, until they are
  // below the low-water mark; an add-multi-host request while the connection's last one is at the
  // server endpoint, or its answer has not left the stream yet.
  bool HoldsBack(const L1Socket::PacketParseData& record);
  const char* WorkModeName() const;
  uint64_t connection_id() const;

  void dataSendCanWriteCb(uint32_t stream_id) override;

 private:
  void OnPacketOnGateWay(const L1Socket::PacketParseData& record);
  void OnPacketOnClientEndPoint(const L1Socket::PacketParseData& record);
  void OnAddMultiHostRequest(base::ByteSpan data);
  void OnRelayNotify(base::ByteSpan data);
  void ForwardToRelay(const L1Socket::PacketParseData& record);
  // False, and logged, when `host_id` is not the host at the other end.
  bool CheckSender(uint32_t host_id, uint8_t type) const;
  CtrlIndicationHandle* FindHandle(uint8_t type) const;
  void LogReceived(const L1Socket::PacketParseData& record, const char* target_label) const;

  void ResumeRelayData();
  void OnRelayRoom();
  bool WaitsForServerEndpoint() const;
  void OnAddMultiHostHandled();

  lumoSocketNode* const node_;
  QuicEngine* const engine_;
  const std::unique_ptr<L1Socket::CtrlIndPacketSequence> sequence_;
  mutable kry::RWLock handles_lock_;
  std::unordered_map<int, CtrlIndicationHandle*> handles_;
  // A connection has one add-multi-host request at the server endpoint at a time.
  bool add_multi_host_pending_ = false;
  RelayRoomWait relay_wait_ =
      RelayRoomWait::Calling<&CtrlIndicationHandleDispatch::OnRelayRoom>(this);
  base::WeakPtrFactory<CtrlIndicationHandleDispatch> weak_factory_{this};
};
