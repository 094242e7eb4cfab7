#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bind.h"
#include "base/byte_io.h"
#include "base/memory/weak_ptr.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/relay_room_wait.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/writable_channel.h"

class L2DataUdpProcess;
class L2PacketPortIf;
class QuicEngine;
class lumoSocketNode;
class udpSequence;

// One of the two streams on which the client side sends layer-2 frames. A device or app server
// writes them; a gateway reads them and forwards them to the relay. Owned by the node, on its loop.
class L2DataReqSocket : public WritableChannel {
 public:
  L2DataReqSocket(lumoSocketNode* node, QuicEngine* engine, int stream_id);
  ~L2DataReqSocket() override;

  int Id() const { return stream_id_; }

  // Returns `length` when the packet was taken; what the stream refused of it is held and sent
  // later. While a frame is held it returns -1, and `port` hears when to try again. A packet that
  // no frame can carry is lost like a datagram.
  int write(L2PacketPortIf* port, uint64_t connection_id, int fd, const char* packet, int length);
  // Frames leave only towards the relay, so there is never anything to read.
  int read(char* /*buffer*/, int /*length*/) { return 0; }

  // On a gateway: the relay knows the host. Forwards what is waiting, and all that follows.
  void EnabledSendDataToRelay();
  // On a gateway: the frames dropped for naming a sender other than the client.
  uint64_t forged_frames() const;

  // For the node.
  void setStream(net::TeskQuicDataStream* stream);
  void onRead(net::TeskQuicDataStream* stream, int available);
  void reset();

  void dataSendCanWriteCb(uint32_t stream_id) override;

 private:
  // The bytes that the stream took.
  size_t Offer(std::span<const iovec> pieces);
  void HoldUnsent(std::span<const iovec> pieces, size_t sent);
  void SendHeldFrame();
  void DumpSentFrame(base::ByteSpan packet, uint32_t sequence) const;
  void OnRelayRoom();

  const int stream_id_;
  lumoSocketNode* const node_;
  QuicEngine* const engine_;
  std::vector<uint8_t> unsent_;  // The rest of the one frame that is held.
  L2PacketPortIf* port_ = nullptr;
  uint32_t next_sequence_ = 1;
  bool forwarding_;
  // The frames stay in the stream while the relay link cannot keep up.
  RelayRoomWait relay_wait_ = RelayRoomWait::Calling<&L2DataReqSocket::OnRelayRoom>(this);
  const std::unique_ptr<L2DataUdpProcess> process_;
  const std::unique_ptr<udpSequence> sequence_;
  base::WeakPtrFactory<L2DataReqSocket> weak_factory_{this};
};
