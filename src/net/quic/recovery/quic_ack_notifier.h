#pragma once

#include <cstdint>

#include "base/memory/ref_counted.h"
#include "net/quic/quic_time.h"

namespace net {

// Tells a producer of data when every packet that carried it is acknowledged. Made by the packet
// generator and shared by those packets; the connection's protocol thread only.
class QuicAckNotifier {
 public:
  class DelegateInterface : public base::RefCounted<DelegateInterface> {
   public:
    // Called at most once, and never when the last packet is abandoned.
    virtual void OnAckNotification(int num_retransmitted_packets, int num_retransmitted_bytes,
                                   QuicTime::Delta delta_largest_observed) = 0;

   protected:
    friend class base::RefCounted<DelegateInterface>;
    virtual ~DelegateInterface() = default;
  };

  explicit QuicAckNotifier(DelegateInterface* delegate);
  QuicAckNotifier(const QuicAckNotifier&) = delete;
  QuicAckNotifier& operator=(const QuicAckNotifier&) = delete;
  virtual ~QuicAckNotifier() = default;

  // One more packet carries the data.
  void OnSerializedPacket() { ++unacked_packets_; }

  // These two settle one packet, and return true when none is left to wait for.
  bool OnAck(QuicTime::Delta delta_largest_observed);
  bool OnPacketAbandoned();

  void OnPacketRetransmitted(int bytes);

  bool HasUnackedPackets() const { return unacked_packets_ > 0; }

 private:
  const scoped_refptr<DelegateInterface> delegate_;
  int32_t unacked_packets_ = 0;
  int32_t retransmitted_packet_count_ = 0;
  int32_t retransmitted_byte_count_ = 0;
};

}  // namespace net
