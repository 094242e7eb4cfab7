#pragma once

#include <string_view>

#include "net/quic/quic_protocol.h"

namespace net {

class QuicFramer;

// Hears what a QuicFramer finds in a packet. Where a call returns bool, false stops the parsing of
// that packet without an error. Frames and payloads are valid until ProcessPacket returns.
class QuicFramerVisitorInterface {
 public:
  virtual ~QuicFramerVisitorInterface() = default;

  virtual void OnError(QuicFramer* framer) = 0;
  // Server only. To go on, switch the framer to the version and return true.
  virtual bool OnProtocolVersionMismatch(QuicVersion received_version) = 0;
  // Before any parsing.
  virtual void OnPacket() = 0;
  virtual void OnPublicResetPacket(const QuicPublicResetPacket& packet) = 0;
  virtual void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket& packet) = 0;
  // Starts a packet that FEC rebuilt.
  virtual void OnRevivedPacket() = 0;

  virtual bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) = 0;
  // The packet number is known; nothing is decrypted yet.
  virtual bool OnUnauthenticatedHeader(const QuicPacketHeader& header) = 0;
  // An alternative decrypter that opened the packet has already become the decrypter.
  virtual void OnDecryptedPacket(EncryptionLevel level, bool by_alternative) = 0;
  // Only a packet accepted here becomes the base from which later packet numbers are inferred.
  virtual bool OnPacketHeader(const QuicPacketHeader& header) = 0;
  // The frames of a packet in an FEC group, before they are parsed.
  virtual void OnFecProtectedPayload(std::string_view payload) = 0;

  virtual bool OnStreamFrame(const QuicStreamFrame& frame) = 0;
  virtual bool OnAckFrame(const QuicAckFrame& frame) = 0;
  virtual bool OnStopWaitingFrame(const QuicStopWaitingFrame& frame) = 0;
  virtual bool OnPingFrame(const QuicPingFrame& frame) = 0;
  virtual bool OnRstStreamFrame(const QuicRstStreamFrame& frame) = 0;
  virtual bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) = 0;
  virtual bool OnGoAwayFrame(const QuicGoAwayFrame& frame) = 0;
  virtual bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) = 0;
  virtual bool OnBlockedFrame(const QuicBlockedFrame& frame) = 0;
  virtual void OnFecData(const QuicFecData& fec) = 0;

  // Also follows a frame call that returned false.
  virtual void OnPacketComplete() = 0;
};

}  // namespace net
